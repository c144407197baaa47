// OtherAccounts: whether an account other than root and this process's user
// can change a folder, and so swap or plant what lies in it.
//
// The updater writes, runs and follows links in folders with root's rights
// (or the rights of the account it drops to). What another account can
// change is never trusted by name; what no other account can change is
// used as the operator set it up. One test decides that for every caller:
// the temporary base and the folders above it, and the folder holding a
// link of another account on the way to a configured folder.
//
// "This process's user" is the effective user id at the time of the test:
// after the updater has dropped its privileges, the account it dropped to.
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_OTHERACCOUNTS_H
#define UPDATER_HELPER_OTHERACCOUNTS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Who may write a folder: its status bits and, when it has an access list,
// the users and groups that list lets write (its mask applied).
struct FolderAccess {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  bool groupWrites = false;         // the folder's group may write it
  std::vector<uid_t> userWriters;   // named users of its access list that may write it
  std::vector<gid_t> groupWriters;  // named groups of its access list that may write it
  bool unknownWriters = false;      // it has an access list that could not be read
};

// The members of the groups of this system.
class GroupMembers {
 public:
  virtual ~GroupMembers() = default;
  // True when an account other than root and `self` is a member of the
  // group `group` (listed in the group database, or the group is its
  // primary group), or when that cannot be told.
  virtual bool HasOtherMember(gid_t group, uid_t self) const = 0;
};

// The account databases of the system (the group and user databases, as
// the name service gives them). Each question reads them anew: the answer
// is asked once per folder looked at.
class SystemGroupMembers : public GroupMembers {
 public:
  bool HasOtherMember(gid_t group, uid_t self) const override;
};

enum class OtherChanger {
  kNone,    // no account other than root and `self` can change the folder
  kOwner,   // it belongs to another account
  kWriter,  // another account may write it (others, its group, its access list)
};

// Who other than root and `self` can change the folder described by
// `access`: its owner when that is another account; else an account that
// may write it, as one of the others, a member of a group that may write it
// or a user its access list names. With `stickyKeepsOut` the sticky bit
// keeps those writers away (they cannot rename or remove an entry of root
// or `self` in it); without, it does not (the owner of an entry may always
// replace it where it can write). Pure: the group members come from
// `groups`.
OtherChanger WhoElseCanChange(const FolderAccess& access, uid_t self, bool stickyKeepsOut,
                              const GroupMembers& groups);

// Reads who may write the folder (or link) open as `fd` (any descriptor,
// O_PATH included): its status and its access list. False with errno when
// its status cannot be read; an access list that cannot be read leaves
// `unknownWriters` set (who it lets write cannot be told).
bool ReadFolderAccess(int fd, FolderAccess& access);

// Why an account other than root and this process's user can change the
// folder open as `fd`, for a message naming it `text`: "'<text>' is owned
// by another account (uid N)" or "'<text>' can be written by another
// account and is not sticky"; "" when none can. A folder whose status
// cannot be read counts as one that another account can change, with the
// system's text of the error.
std::string WhyAnotherAccountCanChange(int fd, const std::string& text, bool stickyKeepsOut);

#endif  // UPDATER_HELPER_OTHERACCOUNTS_H
