// OtherAccounts: whether an account other than root and this process's user
// can change a folder, and so swap or plant what lies in it.
//
// The updater writes, runs and follows links in folders with root's rights
// (or the rights of the account it drops to). What another account can
// change is never trusted by name; what no other account can change is
// used as the operator set it up. One test decides that for every caller:
// the temporary base and every folder on the way to it, the folder holding
// a link of another account on the way to a configured folder, and the
// folder of the transaction journal.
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
  // group `group` (listed in any of its entries of the group database or
  // in the shadow group file, or the group is its primary group), or when
  // that cannot be told.
  virtual bool HasOtherMember(gid_t group, uid_t self) const = 0;
};

// The files of the account databases that SystemGroupMembers reads itself.
struct AccountFiles {
  std::string group = "/etc/group";
  std::string shadowGroup = "/etc/gshadow";
  std::string user = "/etc/passwd";
};

// The account databases of the system. Each question reads them anew: the
// answer is asked once per folder looked at. A group has another member
// when an account other than root and `self` gets it, by any way the
// system gives one:
// - every entry of the group database with its id lists the accounts that
//   get it at login (the system reads every entry, a second one with the
//   same id or name included): read from the group file itself, line by
//   line, and from the name service (the entry of the id, and every entry
//   that the name service lists, for its sources beside the file);
// - the group shadow file lists members and administrators of each group
//   name, who may take the group (or make themselves members) with newgrp,
//   sg and gpasswd;
// - the user database gives each account its primary group: read from the
//   user file itself and from the name service's list.
// A name listed that no account has counts too: who it stands for cannot
// be told. So does a database file that cannot be opened or read to its
// end (the name service's lists cannot tell an error from their end, so
// the files are read directly). A group shadow file that does not exist
// lists no one; one that this process may not read (an account's run) is
// answered from the copy KeepShadowGroups took, and counts as another
// member when there is none.
class SystemGroupMembers : public GroupMembers {
 public:
  SystemGroupMembers() = default;
  explicit SystemGroupMembers(const AccountFiles& files) : files_(files) {}
  bool HasOtherMember(gid_t group, uid_t self) const override;

 private:
  AccountFiles files_;
};

// Reads the group shadow file while this process still may (as root,
// before it drops its privileges to an account) and keeps what it lists
// for SystemGroupMembers, for the questions asked after the drop. Nothing
// is kept when it cannot be read whole.
void KeepShadowGroups();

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
// `unknownWriters` set (who it lets write cannot be told). A folder's list
// is read through a descriptor of its own opened from `fd` (an O_PATH
// descriptor carries no attributes), so it needs no /proc; /proc is asked
// only where the folder cannot be opened for reading.
bool ReadFolderAccess(int fd, FolderAccess& access);

// Why an account other than root and this process's user can change the
// folder open as `fd`, for a message naming it `text`: "'<text>' is owned
// by another account (uid N)" or "'<text>' can be written by another
// account and is not sticky"; "" when none can. A folder whose status
// cannot be read counts as one that another account can change, with the
// system's text of the error.
std::string WhyAnotherAccountCanChange(int fd, const std::string& text, bool stickyKeepsOut);

#endif  // UPDATER_HELPER_OTHERACCOUNTS_H
