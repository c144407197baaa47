/*
 * Scans one process-wide list linearly; Add overwrites a matching entry before it would append, so
 * Find's first match is the only one.
 */
#include "updater/helper/HostNameCache.h"

HostNameCache& HostNameCache::Instance() {
  static HostNameCache cache;
  return cache;
}

bool HostNameCache::Find(const char* name, uint32_t& address) const {
  if (!name || !*name) return false;
  for (const auto& entry : entries_) {
    if (entry.first == name) {
      address = entry.second;
      return true;
    }
  }
  // A miss leaves `address` as the caller had it, so check the result first.
  return false;
}

bool HostNameCache::Add(const char* name, uint32_t address) {
  if (!name || !*name) return false;
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = address;
      return true;
    }
  }
  entries_.push_back(std::make_pair(std::string(name), address));
  return true;
}
