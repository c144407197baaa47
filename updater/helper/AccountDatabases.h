// AccountDatabases: the members of the groups of this system, as its
// account databases tell them (the group, user and group shadow files,
// and the name service's other sources), for the account rule of
// OtherAccounts.h (GroupMembers.h).
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_ACCOUNTDATABASES_H
#define UPDATER_HELPER_ACCOUNTDATABASES_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "updater/helper/GroupMembers.h"

// The files of the account databases that SystemGroupMembers reads itself.
struct AccountFiles {
  std::string group = "/etc/group";
  std::string shadowGroup = "/etc/gshadow";
  std::string user = "/etc/passwd";
  std::string nameServices = "/etc/nsswitch.conf";  // whether the group file answers first
};

// The account databases of the system, read once by each object: each of
// the three files and each name service list when first needed (the
// group shadow file perhaps earlier, by KeepShadowGroups), the name
// service's entry of a group once per group asked about, unless the group
// file has the group and the name service asks that file first (its
// entry is then the file's, already read). Answers come from what was
// read, however many folders and groups are asked about, and each is
// kept. Not for use by several threads at once. A group has another
// member when an account other than root and `self` gets it, by any way
// the system gives one:
// - every entry of the group database with its id lists the accounts that
//   get it at login (the system reads every entry, a second one with the
//   same id or name included): read from the group file itself, line by
//   line, and from the name service (the entry of the id, and every entry
//   that the name service lists, for its sources beside the file, unless
//   none of them can answer: NameServiceListsOnlyTheFiles of
//   NameServiceConfig.h);
// - the group shadow file lists members and administrators of each group
//   name, who may take the group (or make themselves members) with newgrp,
//   sg and gpasswd;
// - the user database gives each account its primary group: read from the
//   user file itself and from the name service's list (alike).
// A name listed that no account has counts too: who it stands for cannot
// be told. A group or user file that cannot be opened or read to its end
// leaves the members unknown (the name service's lists cannot tell an
// error from their end, so the files are read directly). A group shadow
// file that does not exist lists no one; one that cannot be read leaves
// the members unknown, root's run that may not read it included (root
// without the capabilities that override file modes, where the file is
// 0000); a run that drops from root to an account reads it before, as
// root. Only where an account's own run (not root, not dropped from root)
// may not read it (only root and the shadow group may) it adds nothing to
// what the group database says: the system's tools (groupadd, gpasswd,
// usermod) write each member of a group in both files, so the group
// file's entries show who the shadow file lists as a member. Its
// administrators, who are no members until they add themselves, are not
// seen by such a run.
class SystemGroupMembers : public GroupMembers {
 public:
  SystemGroupMembers();
  explicit SystemGroupMembers(const AccountFiles& files);
  ~SystemGroupMembers() override;
  SystemGroupMembers(const SystemGroupMembers&) = delete;
  SystemGroupMembers& operator=(const SystemGroupMembers&) = delete;

  GroupVerdict OtherMember(gid_t group, uid_t self) const override;
  // Reads the group shadow file now, if it was not read yet.
  void ReadShadowGroups() const;
  // From now on, when the group or user database is first read, `say`
  // gets a line for each source that the name service's configuration
  // names for it and that this program cannot load (a module of another
  // architecture only, as a 64-bit one beside this 32-bit program): what
  // that source holds (memberships, primary groups) is not seen.
  void SayUnreadSources(void (*say)(const std::string& line)) const;

  // The process's own, for every folder it asks about: the databases are
  // read once per run.
  static const SystemGroupMembers& OfThisRun();

 private:
  class Databases;
  AccountFiles files_;
  std::unique_ptr<Databases> read_;  // what was read so far
};

// Reads the group shadow file for the run's databases
// (SystemGroupMembers::OfThisRun) while this process still may: as root,
// before it drops its privileges to an account, which may not.
void KeepShadowGroups();

// The account database files, as SystemGroupMembers reads them.
enum class AccountFile { kGroup, kUser, kShadowGroup };

// The entries of `text`, the text of a database file of kind `kind`, as
// SystemGroupMembers reads them (`own`: by its own parsers, which follow
// the rules of the name service's, unless the text is one they leave to
// those) or as the name service's parsers read them (fgetgrent_r and its
// kin): a line per entry of the fields that count, "name:gid:members" of
// a group, "name:uid:gid" of a user, "name:administrators:members" of the
// group shadow file (lists with commas). Its own parsers cut the lists up
// as SystemGroupMembers does, when a group is asked about. For comparing
// the two.
std::string ReadAccountEntries(AccountFile kind, const std::string& text, bool own);

#endif  // UPDATER_HELPER_ACCOUNTDATABASES_H
