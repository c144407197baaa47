#include "updater/helper/OtherAccounts.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool IsOther(uid_t user, uid_t self) { return user != 0 && user != self; }

// The user id of the account named `name`; false when there is none or the
// database cannot be read.
bool UserIdOf(const char* name, uid_t& user) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || !found) return false;
    user = found->pw_uid;
    return true;
  }
}

// True when a member listed for `group` in the group database is another
// account, or when the database cannot be read. A listed name that no
// account has counts too: who it stands for cannot be told.
bool HasOtherListedMember(gid_t group, uid_t self) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int error = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0) return true;
    if (!found) return false;  // no entry: no listed member
    for (char** member = found->gr_mem; member && *member; ++member) {
      uid_t user = 0;
      if (!UserIdOf(*member, user) || IsOther(user, self)) return true;
    }
    return false;
  }
}

// True when `group` is the primary group of another account.
bool IsPrimaryGroupOfAnother(gid_t group, uid_t self) {
  bool other = false;
  setpwent();
  while (struct passwd* entry = getpwent()) {
    if (entry->pw_gid == group && IsOther(entry->pw_uid, self)) {
      other = true;
      break;
    }
  }
  endpwent();
  return other;
}

// The access list of a folder as the kernel stores it in its extended
// attribute: a version, then entries of tag, permission and id.
const char kAccessListName[] = "system.posix_acl_access";
const uint32_t kAccessListVersion = 2;
enum : uint16_t {
  kListUser = 0x02,
  kListGroupOwner = 0x04,
  kListGroup = 0x08,
  kListMask = 0x10,
};
const uint16_t kListWrite = 0x02;

uint16_t Little16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t Little32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Reads the access list of the folder open as `fd` into `list`: its size,
// 0 when it has none, -1 when it cannot be read. An O_PATH descriptor has
// no attributes of its own; the folder is reached through /proc then.
ssize_t ReadAccessList(int fd, std::vector<unsigned char>& list) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t size = -1;
  // An attribute holds at most 64 KiB.
  for (size_t room = 4096; room <= 65536; room *= 4) {
    list.resize(room);
    size = fgetxattr(fd, kAccessListName, list.data(), list.size());
    if (size < 0 && errno == EBADF) size = getxattr(path.c_str(), kAccessListName, list.data(), list.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return 0;
  return size;
}

// Fills the writers of `access` from the access list `list` of `size`
// bytes; false when it is not a list this code knows.
bool ApplyAccessList(const unsigned char* list, size_t size, FolderAccess& access) {
  if (size < 4 || (size - 4) % 8 != 0 || Little32(list) != kAccessListVersion) return false;
  uint16_t mask = 07;
  bool groupOwnerWrites = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  for (size_t at = 4; at < size; at += 8) {
    const uint16_t tag = Little16(list + at);
    const bool writes = (Little16(list + at + 2) & kListWrite) != 0;
    const uint32_t id = Little32(list + at + 4);
    if (tag == kListMask) mask = Little16(list + at + 2);
    if (tag == kListGroupOwner) groupOwnerWrites = writes;
    if (tag == kListUser && writes) users.push_back(static_cast<uid_t>(id));
    if (tag == kListGroup && writes) groups.push_back(static_cast<gid_t>(id));
  }
  const bool maskWrites = (mask & kListWrite) != 0;
  access.groupWrites = groupOwnerWrites && maskWrites;
  if (maskWrites) {
    access.userWriters = users;
    access.groupWriters = groups;
  }
  return true;
}

}  // namespace

bool SystemGroupMembers::HasOtherMember(gid_t group, uid_t self) const {
  return HasOtherListedMember(group, self) || IsPrimaryGroupOfAnother(group, self);
}

OtherChanger WhoElseCanChange(const FolderAccess& access, uid_t self, bool stickyKeepsOut,
                              const GroupMembers& groups) {
  if (IsOther(access.owner, self)) return OtherChanger::kOwner;
  if (stickyKeepsOut && (access.mode & S_ISVTX) != 0) return OtherChanger::kNone;
  if ((access.mode & S_IWOTH) != 0 || access.unknownWriters) return OtherChanger::kWriter;
  for (uid_t user : access.userWriters) {
    if (IsOther(user, self)) return OtherChanger::kWriter;
  }
  // The databases are read last, and only for a group that may write.
  if (access.groupWrites && groups.HasOtherMember(access.group, self)) return OtherChanger::kWriter;
  for (gid_t group : access.groupWriters) {
    if (groups.HasOtherMember(group, self)) return OtherChanger::kWriter;
  }
  return OtherChanger::kNone;
}

bool ReadFolderAccess(int fd, FolderAccess& access) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  access = FolderAccess();
  access.owner = info.st_uid;
  access.group = info.st_gid;
  access.mode = info.st_mode;
  // Without an access list the group bits are the group's; with one they
  // are its mask, and the list says who else may write.
  access.groupWrites = (info.st_mode & S_IWGRP) != 0;
  if (!access.groupWrites || S_ISLNK(info.st_mode)) return true;
  std::vector<unsigned char> list;
  const ssize_t size = ReadAccessList(fd, list);
  if (size < 0 || (size > 0 && !ApplyAccessList(list.data(), static_cast<size_t>(size), access)))
    access.unknownWriters = true;
  return true;
}

std::string WhyAnotherAccountCanChange(int fd, const std::string& text, bool stickyKeepsOut) {
  FolderAccess access;
  if (!ReadFolderAccess(fd, access)) return std::strerror(errno);
  const uid_t self = geteuid();
  switch (WhoElseCanChange(access, self, stickyKeepsOut, SystemGroupMembers())) {
    case OtherChanger::kOwner:
      return "'" + text + "' is owned by another account (uid " + std::to_string(access.owner) + ")";
    case OtherChanger::kWriter:
      return (access.mode & S_ISVTX) == 0
                 ? "'" + text + "' can be written by another account and is not sticky"
                 : "'" + text + "' can be written by another account";
    case OtherChanger::kNone:
      break;
  }
  return "";
}
