// GroupMembers: who other than root and a given account is a member of a
// group of this system. The account rule of OtherAccounts.h asks it of the
// group that may write a folder; the account databases of this system
// (SystemGroupMembers, AccountDatabases.h) answer it, and so may a test's
// own table.
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_GROUPMEMBERS_H
#define UPDATER_HELPER_GROUPMEMBERS_H

#include <sys/types.h>

#include <string>

// What the account databases tell of the members of a group other than
// root and a given account.
struct GroupVerdict {
  enum Kind {
    kNone,     // no other account is a member
    kOther,    // another account is (or may be) one: `why` names it
    kUnknown,  // who is a member cannot be told: `why` says why
  };
  Kind kind = kNone;
  std::string why;  // "group 'staff' (gid 50) lists the account 'bob'", ...
};

// The members of the groups of this system.
class GroupMembers {
 public:
  virtual ~GroupMembers() = default;
  // Whether an account other than root and `self` is a member of the
  // group `group` (listed in any of its entries of the group database or
  // in the group shadow file, or the group is its primary group), and
  // which; kUnknown when that cannot be told.
  virtual GroupVerdict OtherMember(gid_t group, uid_t self) const = 0;
};

// Whether `user` is another account: neither root nor `self`.
inline bool IsOther(uid_t user, uid_t self) { return user != 0 && user != self; }

// `text` in single quotes, as a verdict's text names a group, an account,
// a file or a folder.
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

#endif  // UPDATER_HELPER_GROUPMEMBERS_H
