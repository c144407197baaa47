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

#include <memory>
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
  // Ids that this process's user namespace does not map: the kernel shows
  // them as its overflow ids (an access list's as -1), which stand for no
  // account the databases know, so who they are cannot be told. Outside a
  // user namespace (every id mapped) none is.
  bool ownerUnmapped = false;   // its owner
  bool groupUnmapped = false;   // its group
  bool writerUnmapped = false;  // a user or group its access list lets write (left out of the lists)
};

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
// kept. Not for use by several threads at once. A group has another member when an account
// other than root and `self` gets it, by any way the system gives one:
// - every entry of the group database with its id lists the accounts that
//   get it at login (the system reads every entry, a second one with the
//   same id or name included): read from the group file itself, line by
//   line, and from the name service (the entry of the id, and every entry
//   that the name service lists, for its sources beside the file, unless
//   none of them can answer: NameServiceListsOnlyTheFiles);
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

// Whether the name service, configured by `configuration` (the text of
// its configuration file), looks a group up by id in the group file first
// and answers with the file's entry where it has one: every group line
// (its name in any case) names "files" as its first source, with no
// action after it (one that goes on after a success, or merges the next
// source's entry, makes the answer another's). Without a group line, or
// with one the name service cannot read: false (not known).
bool GroupFileAnswersFirst(const std::string& configuration);

// Whether the name service, configured by `configuration` (the text of
// its configuration file), lists the entries of `database` ("passwd",
// "group") from the files alone: every line of the database (its name in
// any case) names "files" first, and every other source it names is one
// that `loads` says the name service cannot load (a source that is not
// there answers nothing, whatever the actions around it). Without a line
// of the database: false (not known).
bool NameServiceListsOnlyTheFiles(const std::string& configuration, const std::string& database,
                                  bool (*loads)(const std::string& source));

// The sources that the name service, configured by `configuration` (the
// text of its configuration file), names for `database` and that `loads`
// says it cannot load, each once, in their order: it reads nothing from
// them.
std::vector<std::string> NameServiceSourcesNotLoaded(const std::string& configuration,
                                                     const std::string& database,
                                                     bool (*loads)(const std::string& source));

// Whether the name service can load the module of its source `source`:
// "files" is built in; any other is a library of the system's, which the
// name service loads as this does when first asked.
bool NameServiceSourceLoads(const std::string& source);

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

enum class OtherChanger {
  kNone,     // no account other than root and `self` can change the folder
  kOwner,    // it belongs to another account
  kWriter,   // another account may write it (others, its group, its access list)
  kUnknown,  // who may write it cannot be told (an access list or database unread)
};

// Who other than root and `self` can change the folder described by
// `access`: kUnknown when its owner is an id the user namespace does not
// map; its owner when that is another account; else an account that
// may write it, as one of the others, a member of a group that may write it
// or a user its access list names (an id that is not mapped, among those
// that may write it, leaves it kUnknown). With `stickyKeepsOut` the sticky bit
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
// is owned by another account (uid N)", "'<text>': its owner is not
// mapped into this run's user namespace (...)", "'<text>' can be written by
// another account and is not sticky: <which and how>" or "'<text>' is not
// sticky and <why who may write it cannot be told>" (without "not sticky"
// where it is); "" when none can. The group members come from the run's databases
// (SystemGroupMembers::OfThisRun). A folder whose status cannot be read
// counts as one that another account can change, with the system's text
// of the error.
std::string WhyAnotherAccountCanChange(int fd, const std::string& text, bool stickyKeepsOut);

#endif  // UPDATER_HELPER_OTHERACCOUNTS_H
