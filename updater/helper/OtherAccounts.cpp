#include "updater/helper/OtherAccounts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "updater/helper/AccountDatabases.h"
#include "updater/helper/UserNamespaceMaps.h"

namespace {

// What an owner or group (`what`) that shows as the overflow id in a user
// namespace is, for a message that names the id.
std::string OverflowId(const std::string& what) {
  return ", the overflow id of this run's user namespace, as does every " + what +
         " that the namespace does not map";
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
// no attributes of its own: a folder is opened again through it for
// reading (opening a folder has no effect of its own, and the descriptor
// is of the same folder, whatever its names lead to now); only one that
// cannot be opened so is reached by its /proc name.
ssize_t ReadAccessList(int fd, std::vector<unsigned char>& list) {
  int own = -1;
  std::string path;
  if (fgetxattr(fd, kAccessListName, nullptr, 0) < 0 && errno == EBADF) {
    own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) path = "/proc/self/fd/" + std::to_string(fd);
  }
  const int reader = own >= 0 ? own : fd;
  ssize_t size = -1;
  // An attribute holds at most 64 KiB.
  for (size_t room = 4096; room <= 65536; room *= 4) {
    list.resize(room);
    size = path.empty() ? fgetxattr(reader, kAccessListName, list.data(), list.size())
                        : getxattr(path.c_str(), kAccessListName, list.data(), list.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  const int error = errno;
  if (own >= 0) close(own);
  errno = error;
  if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return 0;
  return size;
}

// Fills the writers of `access` from the access list `list` of `size`
// bytes; false when it is not a list this code knows. A writer the user
// namespace does not map is left out and marked (writerUnmapped).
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
    const UserNamespaceMap& userMap = UserNamespaceMap::OfThisProcess(false);
    const UserNamespaceMap& groupMap = UserNamespaceMap::OfThisProcess(true);
    for (uid_t user : users) {
      if (userMap.ListIdUnmapped(user))
        access.writerUnmapped = true;
      else
        access.userWriters.push_back(user);
    }
    for (gid_t group : groups) {
      if (groupMap.ListIdUnmapped(group))
        access.writerUnmapped = true;
      else
        access.groupWriters.push_back(group);
    }
  }
  return true;
}

}  // namespace

OtherChanger WhoElseCanChange(const FolderAccess& access, uid_t self, bool stickyKeepsOut,
                              const GroupMembers& groups, std::string* why) {
  std::string said;
  if (!why) why = &said;
  why->clear();
  if (access.ownerUnmapped) {
    *why = "its owner shows as uid " + std::to_string(access.owner) + OverflowId("owner") +
           ": whose it is cannot be told";
    return OtherChanger::kUnknown;
  }
  if (IsOther(access.owner, self)) return OtherChanger::kOwner;
  if (stickyKeepsOut && (access.mode & S_ISVTX) != 0) return OtherChanger::kNone;
  if ((access.mode & S_IWOTH) != 0) {
    *why = "every account may write it";
    return OtherChanger::kWriter;
  }
  for (uid_t user : access.userWriters) {
    if (IsOther(user, self)) {
      *why = "its access list lets the account of uid " + std::to_string(user) + " write it";
      return OtherChanger::kWriter;
    }
  }
  // The databases are read last, and only for a group that may write. A
  // group that has another member is named before one whose members
  // cannot be told.
  std::string unknown = access.unknownWriters ? "its access list cannot be read"
                        : access.writerUnmapped
                            ? "its access list lets an id write it that is not mapped into this run's user "
                              "namespace: who that is cannot be told"
                            : "";
  auto ask = [&](gid_t group, const std::string& how) {
    const GroupVerdict verdict = groups.OtherMember(group, self);
    if (verdict.kind == GroupVerdict::kOther) *why = how + ": " + verdict.why;
    if (verdict.kind == GroupVerdict::kUnknown && unknown.empty()) unknown = how + ": " + verdict.why;
    return verdict.kind == GroupVerdict::kOther;
  };
  if (access.groupWrites && access.groupUnmapped) {
    if (unknown.empty())
      unknown = "its group may write it: its group shows as gid " + std::to_string(access.group) +
                OverflowId("group") + ": who is in it cannot be told";
  } else if (access.groupWrites && ask(access.group, "its group may write it")) {
    return OtherChanger::kWriter;
  }
  for (gid_t group : access.groupWriters) {
    if (ask(group, "its access list lets group " + std::to_string(group) + " write it"))
      return OtherChanger::kWriter;
  }
  if (unknown.empty()) return OtherChanger::kNone;
  *why = unknown;
  return OtherChanger::kUnknown;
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
  access.ownerUnmapped = UserNamespaceMap::OfThisProcess(false).StatusIdUnknown(info.st_uid);
  access.groupUnmapped = UserNamespaceMap::OfThisProcess(true).StatusIdUnknown(info.st_gid);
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
  std::string why;
  const bool notSticky = (access.mode & S_ISVTX) == 0;
  switch (WhoElseCanChange(access, self, stickyKeepsOut, SystemGroupMembers::OfThisRun(), &why)) {
    case OtherChanger::kOwner:
      return Quoted(text) + " is owned by another account (uid " + std::to_string(access.owner) + ")";
    case OtherChanger::kWriter:
      return Quoted(text) + " can be written by another account" + (notSticky ? " and is not sticky" : "") +
             ": " + why;
    case OtherChanger::kUnknown:
      return Quoted(text) + (notSticky && !access.ownerUnmapped ? " is not sticky and " : ": ") + why;
    case OtherChanger::kNone:
      break;
  }
  return "";
}
