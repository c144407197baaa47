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

#include "updater/helper/GroupMembers.h"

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
  // Ids that may stand for one this process's user namespace does not
  // map (UserNamespaceMaps.h): the kernel shows such an id as the
  // namespace's overflow id (in an access list as -1), which a map that
  // covers the overflow id gives to an id of its own too, so who they are
  // cannot be told. Outside a user namespace (every id mapped) none is.
  bool ownerUnmapped = false;   // its owner shows as the overflow id
  bool groupUnmapped = false;   // its group shows as the overflow id
  bool writerUnmapped = false;  // a user or group its access list lets write (left out of the lists)
};

enum class OtherChanger {
  kNone,     // no account other than root and `self` can change the folder
  kOwner,    // it belongs to another account
  kWriter,   // another account may write it (others, its group, its access list)
  kUnknown,  // who may write it cannot be told (an access list or database unread)
};

// Who other than root and `self` can change the folder described by
// `access`: kUnknown when its owner may be an id the user namespace does
// not map (ownerUnmapped); its owner when that is another account; else an account that
// may write it, as one of the others, a member of a group that may write it
// or a user its access list names (an id that may not be mapped, among
// those that may write it, leaves it kUnknown). With `stickyKeepsOut` the sticky bit
// keeps those writers away (they cannot rename or remove an entry of root
// or `self` in it); without, it does not (the owner of an entry may always
// replace it where it can write). `why`, when given, gets for kWriter which
// account may write it and how ("its group may write it: group 'staff'
// (gid 50) lists the account 'bob'"), for kUnknown why that cannot be told.
// Pure: the group members come from `groups`.
OtherChanger WhoElseCanChange(const FolderAccess& access, uid_t self, bool stickyKeepsOut,
                              const GroupMembers& groups, std::string* why = nullptr);

// Reads who may write the folder (or link) open as `fd` (any descriptor,
// O_PATH included): its status and its access list. False with errno when
// its status cannot be read; an access list that cannot be read leaves
// `unknownWriters` set (who it lets write cannot be told). A folder's list
// is read through a descriptor of its own opened from `fd` (an O_PATH
// descriptor carries no attributes), so it needs no /proc; /proc is asked
// only where the folder cannot be opened for reading.
bool ReadFolderAccess(int fd, FolderAccess& access);

// Why an account other than root and this process's user can change the
// folder open as `fd`, or may, for a message naming it `text`: "'<text>'
// is owned by another account (uid N)", "'<text>': its owner shows as uid
// N, the overflow id of this run's user namespace, ...", "'<text>' can be written by
// another account and is not sticky: <which and how>" or "'<text>' is not
// sticky and <why who may write it cannot be told>" (without "not sticky"
// where it is); "" when none can. The group members come from the run's databases
// (SystemGroupMembers::OfThisRun, AccountDatabases.h). A folder whose status cannot be read
// counts as one that another account can change, with the system's text
// of the error.
std::string WhyAnotherAccountCanChange(int fd, const std::string& text, bool stickyKeepsOut);

#endif  // UPDATER_HELPER_OTHERACCOUNTS_H
