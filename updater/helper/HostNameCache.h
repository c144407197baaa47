// HostNameCache: the process-wide cache of resolved host names.
//
// An ordered list of {name, IPv4 address in network byte order}, created on
// first use and kept until the process exits; it is never emptied or expired.
// Names compare byte-wise and case-sensitively. The updater runs on one
// thread, so the cache has no lock. Only ResolveHostName uses it.
#ifndef UPDATER_HELPER_HOSTNAMECACHE_H
#define UPDATER_HELPER_HOSTNAMECACHE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class HostNameCache {
 public:
  static HostNameCache& Instance();

  HostNameCache(const HostNameCache&) = delete;
  HostNameCache& operator=(const HostNameCache&) = delete;

  // False for a NULL or empty name or a name not in the cache.
  bool Find(const char* name, uint32_t& address) const;
  // False for a NULL or empty name; otherwise stores the address (replacing
  // the address of an entry with that name) and returns true.
  bool Add(const char* name, uint32_t address);

 private:
  HostNameCache() {}

  std::vector<std::pair<std::string, uint32_t> > entries_;
};

#endif  // UPDATER_HELPER_HOSTNAMECACHE_H
