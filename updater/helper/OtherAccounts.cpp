#include "updater/helper/OtherAccounts.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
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

// True when the account named `name` is another account, or when who it
// stands for cannot be told.
bool IsOtherName(const char* name, uid_t self) {
  uid_t user = 0;
  return !UserIdOf(name, user) || IsOther(user, self);
}

bool AnyOtherName(char** names, uid_t self) {
  for (char** name = names; name && *name; ++name) {
    if (IsOtherName(*name, self)) return true;
  }
  return false;
}

// The largest entry read from a database: no real entry comes near it.
const size_t kMaxEntry = 1u << 24;

enum class Listing {
  kWhole,    // read to its end
  kStopped,  // the caller found what it looked for
  kMissing,  // there is no such file
  kFailed,   // it cannot be opened or read to its end (`error` says why)
};

// Reads the database file `path` entry by entry with `next` (fgetgrent_r
// and its kin, the parsers the name service itself uses for these files)
// and calls `each` for every entry until it returns true.
template <typename Entry, typename Each>
Listing ListFile(const std::string& path, int (*next)(FILE*, Entry*, char*, size_t, Entry**),
                 const Each& each, int& error) {
  error = 0;
  FILE* stream = std::fopen(path.c_str(), "re");
  if (!stream) {
    error = errno;
    return error == ENOENT ? Listing::kMissing : Listing::kFailed;
  }
  std::vector<char> buffer(4096);
  Listing listing = Listing::kWhole;
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    const int result = next(stream, &entry, buffer.data(), buffer.size(), &found);
    // The parser goes back to the entry's start when it does not fit.
    if (result == ERANGE && buffer.size() < kMaxEntry) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (result == ENOENT && !std::ferror(stream)) break;
    if (result != 0 || !found) {
      error = result != 0 && result != ENOENT ? result : EIO;
      listing = Listing::kFailed;
      break;
    }
    if (each(*found)) {
      listing = Listing::kStopped;
      break;
    }
  }
  std::fclose(stream);
  return listing;
}

// Calls `each` for every entry the name service lists with `next` (getgrent_r
// and its kin) until it returns true; true when one did. Its lists end
// alike on an error and at their end, so they only add to what the files
// say.
template <typename Entry, typename Each>
bool ListNameService(void (*open)(), int (*next)(Entry*, char*, size_t, Entry**), void (*close)(),
                     const Each& each) {
  std::vector<char> buffer(4096);
  bool stopped = false;
  open();
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    const int result = next(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < kMaxEntry) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (result != 0 || !found) break;
    if (each(*found)) {
      stopped = true;
      break;
    }
  }
  close();
  return stopped;
}

// True when an entry of the group database with the id `group` lists
// another account, or when the group file cannot be read whole. `names`
// gets the names of the entries with that id.
bool ListedInGroupEntries(const std::string& file, gid_t group, uid_t self, std::vector<std::string>& names) {
  auto entryListsOther = [&](const struct group& entry) {
    if (entry.gr_gid != group) return false;
    if (entry.gr_name && std::find(names.begin(), names.end(), entry.gr_name) == names.end())
      names.push_back(entry.gr_name);
    return AnyOtherName(entry.gr_mem, self);
  };
  int error = 0;
  if (ListFile<struct group>(file, fgetgrent_r, entryListsOther, error) != Listing::kWhole) return true;
  // The name service's entry of the id, from any of its sources.
  std::vector<char> buffer(4096);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int result = getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < kMaxEntry) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (result != 0) return true;
    if (found && entryListsOther(*found)) return true;
    break;
  }
  return ListNameService<struct group>(setgrent, getgrent_r, endgrent, entryListsOther);
}

// The group shadow file as KeepShadowGroups read it: for each group name,
// its administrators and members.
struct KeptShadowGroups {
  bool kept = false;
  std::string file;
  std::vector<std::pair<std::string, std::vector<std::string> > > groups;
};

KeptShadowGroups& Kept() {
  static KeptShadowGroups* kept = new KeptShadowGroups;
  return *kept;
}

void AddNames(char** names, std::vector<std::string>& to) {
  for (char** name = names; name && *name; ++name) to.push_back(*name);
}

// True when the group shadow file lists another account as a member or an
// administrator of a group named `names`, or when it cannot be read (and
// no copy of it was kept).
bool ListedInShadowGroups(const std::string& file, const std::vector<std::string>& names, uid_t self) {
  auto named = [&names](const char* name) {
    return name && std::find(names.begin(), names.end(), name) != names.end();
  };
  int error = 0;
  const Listing listing = ListFile<struct sgrp>(
      file, fgetsgent_r,
      [&](const struct sgrp& entry) {
        return named(entry.sg_namp) && (AnyOtherName(entry.sg_mem, self) || AnyOtherName(entry.sg_adm, self));
      },
      error);
  if (listing == Listing::kWhole || listing == Listing::kMissing) return false;
  if (listing == Listing::kStopped) return true;
  const KeptShadowGroups& kept = Kept();
  if ((error != EACCES && error != EPERM) || !kept.kept || kept.file != file) return true;
  for (const auto& entry : kept.groups) {
    if (!named(entry.first.c_str())) continue;
    for (const std::string& member : entry.second) {
      if (IsOtherName(member.c_str(), self)) return true;
    }
  }
  return false;
}

// True when `group` is the primary group of another account, or when the
// user file cannot be read whole.
bool IsPrimaryGroupOfAnother(const std::string& file, gid_t group, uid_t self) {
  auto primaryOfOther = [&](const struct passwd& entry) {
    return entry.pw_gid == group && IsOther(entry.pw_uid, self);
  };
  int error = 0;
  if (ListFile<struct passwd>(file, fgetpwent_r, primaryOfOther, error) != Listing::kWhole) return true;
  return ListNameService<struct passwd>(setpwent, getpwent_r, endpwent, primaryOfOther);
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
  std::vector<std::string> names;
  return ListedInGroupEntries(files_.group, group, self, names) ||
         ListedInShadowGroups(files_.shadowGroup, names, self) ||
         IsPrimaryGroupOfAnother(files_.user, group, self);
}

void KeepShadowGroups() {
  KeptShadowGroups& kept = Kept();
  kept = KeptShadowGroups();
  KeptShadowGroups read;
  read.file = AccountFiles().shadowGroup;
  int error = 0;
  const Listing listing = ListFile<struct sgrp>(
      read.file, fgetsgent_r,
      [&read](const struct sgrp& entry) {
        std::vector<std::string> listed;
        AddNames(entry.sg_mem, listed);
        AddNames(entry.sg_adm, listed);
        read.groups.emplace_back(entry.sg_namp ? entry.sg_namp : "", listed);
        return false;
      },
      error);
  if (listing != Listing::kWhole) return;
  read.kept = true;
  kept = read;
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
