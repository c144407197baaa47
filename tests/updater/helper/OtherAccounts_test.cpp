#include "updater/helper/OtherAccounts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "updater/helper/AccountDatabases.h"
#include "updater/helper/NameServiceConfig.h"
#include "updater/helper/NameServiceModules.h"
#include "updater/helper/UserNamespaceMaps.h"

namespace otheraccountstest {

// Groups as lists of member user ids (listed or primary, the same here);
// the members of a group that is not listed cannot be told.
class FakeGroups : public GroupMembers {
 public:
  explicit FakeGroups(std::map<gid_t, std::vector<uid_t> > members) : members_(std::move(members)) {}
  GroupVerdict OtherMember(gid_t group, uid_t self) const override {
    GroupVerdict verdict;
    const auto found = members_.find(group);
    if (found == members_.end()) {
      verdict.kind = GroupVerdict::kUnknown;
      verdict.why = "group " + std::to_string(group) + " is unknown";
      return verdict;
    }
    for (uid_t user : found->second) {
      if (user != 0 && user != self) {
        verdict.kind = GroupVerdict::kOther;
        verdict.why = "group " + std::to_string(group) + " has uid " + std::to_string(user);
        return verdict;
      }
    }
    return verdict;
  }

 private:
  std::map<gid_t, std::vector<uid_t> > members_;
};

const uid_t kAccount = 1000;  // an account the updater may drop to
const uid_t kOther = 65534;
const gid_t kRootGroup = 0;       // root alone
const gid_t kStaff = 50;          // no member at all
const gid_t kShared = 100;        // root, the account and another
const gid_t kAccountsOwn = 1000;  // the account's private group
const gid_t kUnknownGroup = 7;    // its members cannot be told

FolderAccess Access(uid_t owner, gid_t group, mode_t mode) {
  FolderAccess access;
  access.owner = owner;
  access.group = group;
  access.mode = S_IFDIR | mode;
  access.groupWrites = (mode & S_IWGRP) != 0;
  return access;
}

// Who other than root and the running account can change a folder, for
// root and for an account the updater dropped to: only another owner, a
// write bit of others, a group with another member or a writer that an
// access list names count; the sticky bit keeps writers away from what
// root and the running account own, never from a link's own owner. Each
// answer says which account may write and how; an access list that cannot
// be read, or a group whose members cannot be told, leaves it unknown, and
// says so, unless another writer is found.
TEST(OtherAccountsTest, OnlyWhatAnotherAccountCanWriteCounts) {
  const FakeGroups groups(
      {{kRootGroup, {0}}, {kStaff, {}}, {kShared, {0, kAccount, kOther}}, {kAccountsOwn, {kAccount}}});
  FolderAccess listed = Access(0, kRootGroup, 0775);  // the group bits are an access list's mask
  listed.groupWrites = false;
  FolderAccess listedUser = listed;
  listedUser.userWriters = {kOther};
  FolderAccess listedSelf = listed;
  listedSelf.userWriters = {0, kAccount};
  FolderAccess listedShared = listed;
  listedShared.groupWriters = {kStaff, kShared};
  FolderAccess listedStaff = listed;
  listedStaff.groupWriters = {kStaff};
  FolderAccess unknown = Access(0, kRootGroup, 0775);
  unknown.unknownWriters = true;
  FolderAccess unknownSticky = Access(0, kRootGroup, 01775);
  unknownSticky.unknownWriters = true;
  FolderAccess unknownAndShared = Access(0, kRootGroup, 0775);
  unknownAndShared.unknownWriters = true;
  unknownAndShared.groupWriters = {kUnknownGroup, kShared};
  FolderAccess listedUnknown = listed;
  listedUnknown.groupWriters = {kStaff, kUnknownGroup};
  // Ids that a user namespace does not map, as the kernel shows them.
  FolderAccess unmappedOwner = Access(kOther, kRootGroup, 01777);
  unmappedOwner.ownerUnmapped = true;
  FolderAccess unmappedGroup = Access(0, kOther, 02775);
  unmappedGroup.groupUnmapped = true;
  FolderAccess unmappedGroupSticky = unmappedGroup;
  unmappedGroupSticky.mode |= S_ISVTX;
  FolderAccess unmappedGroupReadOnly = Access(0, kOther, 0755);
  unmappedGroupReadOnly.groupUnmapped = true;
  FolderAccess unmappedAndShared = unmappedGroup;
  unmappedAndShared.groupWriters = {kShared};
  FolderAccess listedUnmapped = listed;
  listedUnmapped.writerUnmapped = true;
  const struct {
    const char* name;
    FolderAccess access;
    uid_t self;
    bool stickyKeepsOut;
    OtherChanger expected;
    const char* why;  // for kWriter and kUnknown
  } cases[] = {
      {"root's 0755", Access(0, kRootGroup, 0755), 0, true, OtherChanger::kNone, ""},
      {"root's 0775, root's group", Access(0, kRootGroup, 0775), 0, true, OtherChanger::kNone, ""},
      {"root's 2775, a group without members", Access(0, kStaff, 02775), 0, true, OtherChanger::kNone, ""},
      {"root's 2770, a group without members", Access(0, kStaff, 02770), 0, false, OtherChanger::kNone, ""},
      {"root's 0775, a group with another member", Access(0, kShared, 0775), 0, true, OtherChanger::kWriter,
       "its group may write it: group 100 has uid 1000"},
      {"root's 0755, a group with another member that cannot write", Access(0, kShared, 0755), 0, true,
       OtherChanger::kNone, ""},
      {"root's 0777", Access(0, kRootGroup, 0777), 0, true, OtherChanger::kWriter,
       "every account may write it"},
      {"root's 0757, the group kept out", Access(0, kStaff, 0757), 0, true, OtherChanger::kWriter,
       "every account may write it"},
      {"root's 1777", Access(0, kRootGroup, 01777), 0, true, OtherChanger::kNone, ""},
      {"root's 1777, for a link's owner", Access(0, kRootGroup, 01777), 0, false, OtherChanger::kWriter,
       "every account may write it"},
      {"root's 1775, a group with another member", Access(0, kShared, 01775), 0, true, OtherChanger::kNone,
       ""},
      {"root's 1775, a group with another member, for a link's owner", Access(0, kShared, 01775), 0, false,
       OtherChanger::kWriter, "its group may write it: group 100 has uid 1000"},
      {"another account's 0755", Access(kOther, kStaff, 0755), 0, true, OtherChanger::kOwner, ""},
      {"another account's 1777", Access(kOther, kRootGroup, 01777), 0, true, OtherChanger::kOwner, ""},
      {"the running account's 0775, its private group", Access(kAccount, kAccountsOwn, 0775), kAccount, true,
       OtherChanger::kNone, ""},
      {"the account's 0775 when root runs", Access(kAccount, kAccountsOwn, 0775), 0, true,
       OtherChanger::kOwner, ""},
      {"root's 0775, the private group of the running account", Access(0, kAccountsOwn, 0775), kAccount, true,
       OtherChanger::kNone, ""},
      {"root's 0775, the private group of an account when root runs", Access(0, kAccountsOwn, 0775), 0, true,
       OtherChanger::kWriter, "its group may write it: group 1000 has uid 1000"},
      {"root's 0775, root's group, when the account runs", Access(0, kRootGroup, 0775), kAccount, true,
       OtherChanger::kNone, ""},
      {"an access list letting another account write", listedUser, 0, true, OtherChanger::kWriter,
       "its access list lets the account of uid 65534 write it"},
      {"an access list letting root and the running account write", listedSelf, kAccount, true,
       OtherChanger::kNone, ""},
      {"an access list letting a group with another member write", listedShared, 0, true,
       OtherChanger::kWriter, "its access list lets group 100 write it: group 100 has uid 1000"},
      {"an access list letting a group without members write", listedStaff, 0, true, OtherChanger::kNone, ""},
      {"an access list that cannot be read", unknown, 0, true, OtherChanger::kUnknown,
       "its access list cannot be read"},
      {"an access list that cannot be read, sticky", unknownSticky, 0, true, OtherChanger::kNone, ""},
      {"a group whose members cannot be told, its own", Access(0, kUnknownGroup, 0775), 0, true,
       OtherChanger::kUnknown, "its group may write it: group 7 is unknown"},
      {"a group whose members cannot be told, of the access list", listedUnknown, 0, true,
       OtherChanger::kUnknown, "its access list lets group 7 write it: group 7 is unknown"},
      {"what cannot be told, then a group with another member", unknownAndShared, 0, true,
       OtherChanger::kWriter, "its access list lets group 100 write it: group 100 has uid 1000"},
      {"an owner that is not mapped, sticky", unmappedOwner, 0, true, OtherChanger::kUnknown,
       "its owner shows as uid 65534, the overflow id of this run's user namespace, as does every owner "
       "that the namespace does not map: whose it is cannot be told"},
      {"a group that is not mapped", unmappedGroup, 0, true, OtherChanger::kUnknown,
       "its group may write it: its group shows as gid 65534, the overflow id of this run's user namespace, "
       "as does every group that the namespace does not map: who is in it cannot be told"},
      {"a group that is not mapped, sticky", unmappedGroupSticky, 0, true, OtherChanger::kNone, ""},
      {"a group that is not mapped and cannot write", unmappedGroupReadOnly, 0, true, OtherChanger::kNone,
       ""},
      {"a group that is not mapped, then a group with another member", unmappedAndShared, 0, true,
       OtherChanger::kWriter, "its access list lets group 100 write it: group 100 has uid 1000"},
      {"an access list letting an id that is not mapped write", listedUnmapped, 0, true,
       OtherChanger::kUnknown,
       "its access list lets an id write it that is not mapped into this run's user namespace: who that is "
       "cannot be told"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = "(unchanged)";
    EXPECT_EQ(static_cast<int>(c.expected),
              static_cast<int>(WhoElseCanChange(c.access, c.self, c.stickyKeepsOut, groups, &why)));
    EXPECT_EQ(c.why, why);
  }
}

// An access list as the kernel keeps it: a version, then entries of tag,
// permission and id, little-endian.
std::string AccessList(const std::vector<std::vector<uint32_t> >& entries) {
  std::string list("\x02\x00\x00\x00", 4);
  for (const std::vector<uint32_t>& entry : entries) {
    const uint32_t values[] = {entry[0] | entry[1] << 16, entry[2]};
    for (uint32_t value : values)
      for (int shift = 0; shift < 32; shift += 8) list += static_cast<char>((value >> shift) & 0xff);
  }
  return list;
}

const uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOtherTag = 0x20;
const uint32_t kNoId = 0xffffffffu;

// A folder's access list is read through any descriptor of it (O_PATH
// too): the users and groups it lets write, its mask applied, and whether
// its own group may; without a list, the mode bits say.
TEST(OtherAccountsTest, AccessListsNameTheirWriters) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("f");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, chmod(folder.c_str(), 0775));
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FolderAccess access;
  ASSERT_TRUE(ReadFolderAccess(fd, access));
  EXPECT_TRUE(access.groupWrites);
  EXPECT_TRUE(access.userWriters.empty());
  EXPECT_FALSE(access.unknownWriters);
  const struct {
    const char* name;
    std::string list;
    bool groupWrites;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
  } cases[] = {
      {"a user and a group that may write",
       AccessList({{kUserObj, 7, kNoId},
                   {kUser, 5, 65533},
                   {kUser, 7, 65534},
                   {kGroupObj, 5, kNoId},
                   {kGroup, 6, 50},
                   {kMask, 7, kNoId},
                   {kOtherTag, 5, kNoId}}),
       false,
       {65534},
       {50}},
      {"a mask that lets nobody write",
       AccessList({{kUserObj, 7, kNoId},
                   {kUser, 7, 65534},
                   {kGroupObj, 7, kNoId},
                   {kGroup, 7, 50},
                   {kMask, 5, kNoId},
                   {kOtherTag, 5, kNoId}}),
       false,
       {},
       {}},
      {"its own group",
       AccessList({{kUserObj, 7, kNoId},
                   {kUser, 5, 65534},
                   {kGroupObj, 7, kNoId},
                   {kMask, 7, kNoId},
                   {kOtherTag, 5, kNoId}}),
       true,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (setxattr(folder.c_str(), "system.posix_acl_access", c.list.data(), c.list.size(), 0) != 0) {
      close(fd);
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    ASSERT_TRUE(ReadFolderAccess(fd, access));
    EXPECT_EQ(c.groupWrites, access.groupWrites);
    EXPECT_EQ(c.users, access.userWriters);
    EXPECT_EQ(c.groups, access.groupWriters);
    EXPECT_FALSE(access.unknownWriters);
  }
  close(fd);
}

// The system's databases: a group counts as having another member when
// they list one, or when it is another account's primary group, and never
// for root or the running account alone.
TEST(OtherAccountsTest, TheSystemsGroupsCountListedAndPrimaryMembers) {
  if (geteuid() != 0) GTEST_SKIP() << "groups are made as root";
  testsupport::ScratchAccounts accounts;
  const gid_t empty = accounts.AddGroup();
  const gid_t rootOnly = accounts.AddGroup({"root"});
  const gid_t listed = accounts.AddGroup({"nobody"});
  const gid_t primary = accounts.AddGroup();
  const uid_t member = accounts.AddAccount(primary);
  const uid_t own = accounts.AddPrivateAccount();
  ASSERT_EQ("", accounts.why());
  const SystemGroupMembers groups;
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(empty, 0).kind);
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(rootOnly, 0).kind);
  EXPECT_EQ(GroupVerdict::kOther, groups.OtherMember(listed, 0).kind);
  EXPECT_EQ(GroupVerdict::kOther, groups.OtherMember(primary, 0).kind);
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(primary, member).kind) << "the running account itself";
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(own, own).kind);
  EXPECT_EQ(GroupVerdict::kOther, groups.OtherMember(own, 0).kind);
}

// The database files as SystemGroupMembers reads them: every entry with
// the group's id, a second one of its name too, the shadow group file's
// members and administrators of each of those names, and the primary
// groups of the user file count, each named in the answer; a password
// that lets a non-member in (the shadow file's entry's, else the group
// file's; not one empty or locked) leaves the members unknown, unless
// another member is named; a group or user
// file that cannot be read leaves the members unknown, and so does a
// shadow file that cannot be read for another reason than the rights of
// the process; a missing shadow file lists no one. The files are the
// test's own (the name service still answers for ids no entry of the
// system has, and resolves "nobody").
TEST(OtherAccountsTest, EveryEntryOfTheDatabaseFilesCounts) {
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody here";
  const std::string isNobody = "the account 'nobody' (uid " + std::to_string(nobody->pw_uid) + ")";
  testsupport::TempDir dir;
  const gid_t kGroup = 3999901;
  const uid_t kAccountOfIt = 3999950;
  const std::string group = "g:x:3999901:\nother:x:3999902:nobody\n";
  const std::string shadow = "g:!::\nother:!::nobody\n";
  const std::string user = "root:x:0:0::/root:/bin/sh\n";
  const std::string kMissing = "(missing)", kFolder = "(folder)";
  const struct {
    const char* name;
    std::string group, shadow, user;
    uid_t self;
    GroupVerdict::Kind kind;
    std::string why;  // the start of the answer's text
  } cases[] = {
      {"no member", group, shadow, user, 0, GroupVerdict::kNone, ""},
      {"its line lists root", "g:x:3999901:root\n", shadow, user, 0, GroupVerdict::kNone, ""},
      {"its line lists another account", "g:x:3999901:root,nobody\n", shadow, user, 0, GroupVerdict::kOther,
       "group 'g' (gid 3999901) lists " + isNobody},
      {"its line lists a name no account has", "g:x:3999901:no-such-account-here\n", shadow, user, 0,
       GroupVerdict::kOther,
       "group 'g' (gid 3999901) lists 'no-such-account-here', a name that no account has"},
      {"a second line with its id", group + "g2:x:3999901:nobody\n", shadow, user, 0, GroupVerdict::kOther,
       "group 'g2' (gid 3999901) lists " + isNobody},
      {"a second line of its name", group + "g:x:3999901:nobody\n", shadow, user, 0, GroupVerdict::kOther,
       "group 'g' (gid 3999901) lists " + isNobody},
      {"the shadow file lists a member", group, "g:!::nobody\n", user, 0, GroupVerdict::kOther,
       "the group shadow file lists " + isNobody + " for group 'g' (gid 3999901)"},
      {"the shadow file lists an administrator", group, "g:!:nobody:\n", user, 0, GroupVerdict::kOther,
       "the group shadow file lists " + isNobody + " for group 'g' (gid 3999901)"},
      {"the shadow file lists a member of the second name", group + "g2:x:3999901:\n", "g2:!::nobody\n", user,
       0, GroupVerdict::kOther, "the group shadow file lists " + isNobody + " for group 'g2' (gid 3999901)"},
      {"the shadow file lists root", group, "g:!:root:root\n", user, 0, GroupVerdict::kNone, ""},
      {"a password in the shadow file", group, "g:$6$s$h::\n", user, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: group 'g' (gid 3999901) has a password in the group shadow "
       "file '"},
      {"a password in the group file, the shadow file without its entry", "g:$6$s$h:3999901:\n",
       "other:!::\n", user, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: group 'g' (gid 3999901) has a password in the group file '"},
      {"a password in the group file, no shadow file", "g:$6$s$h:3999901:\n", kMissing, user, 0,
       GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: group 'g' (gid 3999901) has a password in the group file '"},
      {"a password of a second line with its id", group + "g2:$6$s$h:3999901:\n", shadow, user, 0,
       GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: group 'g2' (gid 3999901) has a password in the group file '"},
      {"the group file's password replaced by the shadow file's locked one", "g:$6$s$h:3999901:\n", shadow,
       user, 0, GroupVerdict::kNone, ""},
      {"a locked password", group, "g:!$6$s$h::\n", user, 0, GroupVerdict::kNone, ""},
      {"an empty password", group, "g:::\n", user, 0, GroupVerdict::kNone, ""},
      {"another account's primary group with a password", group, "g:$6$s$h::\n",
       user + "a:x:3999950:3999901::/:/bin/false\n", 0, GroupVerdict::kOther,
       "group 'g' (gid 3999901) is the primary group of the account 'a' (uid 3999950)"},
      {"no shadow file", group, kMissing, user, 0, GroupVerdict::kNone, ""},
      {"a shadow file that cannot be read", group, kFolder, user, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: the group shadow file '"},
      {"another account's primary group", group, shadow, user + "a:x:3999950:3999901::/:/bin/false\n", 0,
       GroupVerdict::kOther, "group 'g' (gid 3999901) is the primary group of the account 'a' (uid 3999950)"},
      {"the running account's primary group", group, shadow, user + "a:x:3999950:3999901::/:/bin/false\n",
       kAccountOfIt, GroupVerdict::kNone, ""},
      {"no group file", kMissing, shadow, user, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: the group file '"},
      {"a group file that cannot be read", kFolder, shadow, user, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: the group file '"},
      {"no user file", group, shadow, kMissing, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: the user file '"},
      {"a user file that cannot be read", group, shadow, kFolder, 0, GroupVerdict::kUnknown,
       "who is in group 3999901 cannot be told: the user file '"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFiles files;
    std::string* paths[] = {&files.group, &files.shadowGroup, &files.user};
    const std::string* texts[] = {&c.group, &c.shadow, &c.user};
    for (int i = 0; i < 3; ++i) {
      *paths[i] = dir.file(std::to_string(made++));
      if (*texts[i] == kFolder)
        ASSERT_EQ(0, mkdir(paths[i]->c_str(), 0700));
      else if (*texts[i] != kMissing)
        testsupport::WriteFile(*paths[i], *texts[i]);
    }
    const GroupVerdict verdict = SystemGroupMembers(files).OtherMember(kGroup, c.self);
    EXPECT_EQ(c.kind, verdict.kind) << verdict.why;
    EXPECT_EQ(c.why, verdict.why.substr(0, c.why.size()));
    if (c.why.empty()) {
      EXPECT_EQ("", verdict.why);
    }
  }
}

// What one object read answers every later question: with its files gone
// after the first question, the second, of another group, is answered
// from them as they were (a group with a member, the primary group of an
// account), not as files that cannot be read.
TEST(OtherAccountsTest, EachDatabaseIsReadOnce) {
  testsupport::TempDir dir;
  AccountFiles files;
  files.group = dir.file("group");
  files.shadowGroup = dir.file("gshadow");
  files.user = dir.file("passwd");
  testsupport::WriteFile(files.group, "g:x:3999901:\nh:x:3999902:a\ni:x:3999903:\n");
  testsupport::WriteFile(files.shadowGroup, "g:!::\nh:!::\ni:!::\n");
  testsupport::WriteFile(files.user, "root:x:0:0::/root:/bin/sh\na:x:3999950:3999903::/:/bin/false\n");
  const SystemGroupMembers groups(files);
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(3999901, 0).kind);
  for (const std::string& file : {files.group, files.shadowGroup, files.user}) {
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
  }
  EXPECT_EQ("group 'h' (gid 3999902) lists the account 'a' (uid 3999950)",
            groups.OtherMember(3999902, 0).why);
  EXPECT_EQ("group 'i' (gid 3999903) is the primary group of the account 'a' (uid 3999950)",
            groups.OtherMember(3999903, 0).why);
  EXPECT_EQ(GroupVerdict::kNone, groups.OtherMember(3999903, 3999950).kind);
  EXPECT_EQ(GroupVerdict::kUnknown, SystemGroupMembers(files).OtherMember(3999901, 0).kind)
      << "a new object reads the files as they are now";
}

// A group of the group file is not looked up by id again where the name
// service's configuration has the file answer first, and only there: not
// where another source may answer first, after a success of the file or
// merged with it, nor where the configuration says nothing of groups.
TEST(OtherAccountsTest, AGroupOfTheFileIsLookedUpOnlyWhereAnotherSourceMayAnswer) {
  const struct {
    const char* name;
    std::string conf;
    bool fileFirst;
  } cases[] = {
      {"the file alone", "group: files\n", true},
      {"the file first", "passwd: sss files\ngroup:\tfiles systemd # local first\n", true},
      {"no space after the colon", "group:files\n", true},
      {"a space before the colon", "  group :  files sss\n", true},
      {"another source first", "group: sss files\n", false},
      {"the next source's entry merged", "group: files [SUCCESS=merge] sss\n", false},
      {"an action right after the file", "group: files[SUCCESS=continue] sss\n", false},
      {"a source whose name begins like the file's", "group: filesx\n", false},
      {"another database only", "group_compat: files\ngroup: compat\n", false},
      {"a second group line with another source first", "group: files\ngroup: sss files\n", false},
      {"a commented-out line", "#group: files\n", false},
      {"a group line without sources", "group:\n", false},
      {"no group line", "passwd: files\n", false},
      {"no configuration", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fileFirst, GroupFileAnswersFirst(c.conf));
  }
}

// The name service's list of a database is passed over only where it can
// add nothing to the file: every line of the database names the file
// first, and no other source it names can be loaded ("absent" here); the
// sources that cannot be loaded are those the run says it does not read.
TEST(OtherAccountsTest, TheNameServiceListIsPassedOverOnlyWhereItRepeatsTheFiles) {
  const auto loads = [](const std::string& source) { return source != "absent" && source != "gone"; };
  const struct {
    const char* name;
    std::string conf;
    bool onlyFiles;
  } cases[] = {
      {"the file alone", "group: files\n", true},
      {"sources that cannot be loaded after it", "group:\tfiles absent gone # local\n", true},
      {"actions between them", "group: files [NOTFOUND=return] absent [UNAVAIL=continue]\n", true},
      {"the file twice", "group: files files\n", true},
      {"the name in capitals", "GROUP: files\n", true},
      {"another database with other sources", "passwd: sss\ngroup: files\n", true},
      {"a source that loads after it", "group: files sss\n", false},
      {"one that loads among absent ones", "group: files absent sss gone\n", false},
      {"another source first", "group: absent files\n", false},
      {"an action first", "group: [NOTFOUND=return] files\n", false},
      {"an action not closed", "group: files [NOTFOUND=return absent\n", false},
      {"a second line with a source that loads", "group: files\nGroup: files sss\n", false},
      {"a line without sources", "group:\n", false},
      {"a commented-out line", "#group: files\n", false},
      {"no line of the database", "passwd: files\n", false},
      {"no configuration", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.onlyFiles, NameServiceListsOnlyTheFiles(c.conf, "group", +loads));
  }
  // The sources that are not read, which the run names: each once.
  EXPECT_EQ(std::vector<std::string>({"absent", "gone"}),
            NameServiceSourcesNotLoaded("passwd: sss nis\ngroup: files absent [NOTFOUND=return] sss gone\n"
                                        "Group: absent\n",
                                        "group", +loads));
  EXPECT_EQ(std::vector<std::string>(), NameServiceSourcesNotLoaded("group: files sss\n", "group", +loads));
  // The modules as the name service loads them: the file's is built in,
  // the system ships the compat module beside it.
  EXPECT_TRUE(NameServiceSourceLoads("files"));
  EXPECT_TRUE(NameServiceSourceLoads("compat"));
  EXPECT_FALSE(NameServiceSourceLoads("vantor-no-such-source"));
  EXPECT_TRUE(NameServiceSourceLoads("../vantor")) << "a name that is no module's is taken as one that loads";
}

// The database files are parsed as the name service's own parsers parse
// them, line by line: white space before a line, empty lines and
// comments; fields cut short, numbers with white space or a sign before
// them, out of range, empty or followed by other characters (such a line
// is passed over); list elements with white space around them, empty
// ones, a colon within the last list, a carriage return at a line's end;
// a last line without its newline; a long list; and texts that the
// system's parsers read whole (compat entries, a NUL byte).
TEST(OtherAccountsTest, DatabaseFilesAreParsedAsTheNameServiceParsesThem) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += (i ? "," : "") + std::string("m") + std::to_string(i);
  const std::string lines =
      "  # a comment\n\n   \n\t#another\n"
      "g:x:10:a,b,c\n  g2:x:11: a , b,,c ,\n g3:x:12\ng4:x:\ng5:x:abc:a\ng6:x:13x:a\ng7:x: 14:a\n"
      "g8:x:+15:a\ng9:x:-1:a\ng10:x:4294967295:a\ng11:x:4294967296:a\ng12\ng13::16:a:b\n"
      "g14:x:17:a\r\ng15:x:0018:a\n:x:19:a\ng16:x:20:\tb, \n"
      "u:x:1:2:gecos:/home:/bin/sh\nu2:x:3:4\nu3:x:5\nu4:x::4:\n u5:x:6:7::\nu6:x:8:9:a:b:c:d\n"
      "u7:x:10:-2::\nu8:x:11 :12\n"
      "s:!:a,b:c,d\ns2:!::\ns3:!\ns4\ns5:!: a , ,b : c\ns6:!:a:b:c\ns7::a\ns8:!:,:,\n"
      "s9:!: , : ,:\ns10:!:,: ,\t\ns11:!::\t:\n"
      "big:x:21:" +
      many + "\nlast:x:22:z";
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"entries of every kind", lines},
      {"compat entries", lines + "\n+\n-bob\n+@netgroup:x:23:\n"},
      {"a NUL byte", lines + "\nnul:x:24:a" + std::string(1, '\0') + "b,c\n"},
      {"empty", ""},
  };
  for (const auto& t : texts) {
    for (const AccountFile kind : {AccountFile::kGroup, AccountFile::kUser, AccountFile::kShadowGroup}) {
      SCOPED_TRACE(std::string(t.name) + ", file kind " + std::to_string(static_cast<int>(kind)));
      const std::string own = ReadAccountEntries(kind, t.text, true);
      EXPECT_EQ(ReadAccountEntries(kind, t.text, false), own);
      if (!t.text.empty()) {
        EXPECT_NE("", own) << "nothing read";
      }
    }
  }
}

// Takes the capabilities that let root read and search any file (whatever
// its mode) from this process, as a service unit may run it; false when
// they cannot be taken.
bool DropFileModeOverrides() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const uint32_t bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// An account's own run (not root, not dropped from root) may not read the
// group shadow file (0640 root:shadow on the system; 0600 root here): it
// judges a group by the group and user files, where the system's tools
// list every member too. A group of its own that no entry lists another
// account in, and that is no other account's primary group, has no other
// member, whatever the unreadable file holds; one whose entry lists
// another account, or another account's primary group, has. A copy read
// as root before the drop (KeepShadowGroups) counts as the file. A shadow
// file that fails for another reason leaves the members unknown, and so
// does one that root may not read (0000, root without the capabilities
// that override file modes), whether root asks or reads it before the
// drop; one that such a root may read (0600, its own) still answers. In a
// child that takes an account's ids, or stays root.
TEST(OtherAccountsTest, AnAccountsOwnRunJudgesAGroupByWhatItCanRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the account's ids are taken from root";
  if (!getpwnam("nobody")) GTEST_SKIP() << "no account nobody here";
  testsupport::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const uid_t kAccount = 3999950;
  const gid_t kOwn = 3999950;
  const std::string user = "root:x:0:0::/root:/bin/sh\nalice:x:3999950:3999950::/:/bin/sh\n";
  const std::string rootAlone = "root:x:0:0::/root:/bin/sh\n";  // for root's runs: no other primary group
  const std::string group = "alice:x:3999950:\n";
  const std::string shadowListing = "alice:!:nobody:nobody\n";
  const std::string kFolder = "(folder)";
  // Who reads the shadow file: the account (after the ids are taken),
  // root before it takes them, root that stays root; each of root's
  // without the capabilities that override file modes too.
  enum Reader { kTheAccount, kKeptAsRoot, kKeptBlind, kRoot, kRootBlind };
  const struct {
    const char* name;
    std::string group, shadow, user;
    Reader reader;
    mode_t shadowMode;
    GroupVerdict::Kind kind;
  } cases[] = {
      {"its own group, the shadow file unreadable", group, shadowListing, user, kTheAccount, 0600,
       GroupVerdict::kNone},
      {"its own group's entry lists another account", "alice:x:3999950:nobody\n", shadowListing, user,
       kTheAccount, 0600, GroupVerdict::kOther},
      {"a second entry of its id lists another account", group + "team:x:3999950:nobody\n", "alice:!::\n",
       user, kTheAccount, 0600, GroupVerdict::kOther},
      {"another account's primary group", group, "alice:!::\n", user + "bob:x:3999951:3999950::/:/bin/sh\n",
       kTheAccount, 0600, GroupVerdict::kOther},
      {"the shadow file read as root lists another account", group, shadowListing, user, kKeptAsRoot, 0600,
       GroupVerdict::kOther},
      {"the shadow file read as root lists no one", group, "alice:!::\n", user, kKeptAsRoot, 0600,
       GroupVerdict::kNone},
      {"a shadow file that fails otherwise", group, kFolder, user, kTheAccount, 0600, GroupVerdict::kUnknown},
      {"root that may not read the shadow file", group, "alice:!::\n", rootAlone, kRootBlind, 0000,
       GroupVerdict::kUnknown},
      {"root that may not read it before the drop", group, "alice:!::\n", user, kKeptBlind, 0000,
       GroupVerdict::kUnknown},
      {"root that may read it without the capabilities", group, "alice:!::\n", rootAlone, kRootBlind, 0600,
       GroupVerdict::kNone},
      {"root that may read it without them lists another account", group, shadowListing, rootAlone,
       kRootBlind, 0600, GroupVerdict::kOther},
      {"root with its capabilities, the shadow file 0000", group, shadowListing, rootAlone, kRoot, 0000,
       GroupVerdict::kOther},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFiles files;
    files.group = dir.file(std::to_string(made++));
    files.shadowGroup = dir.file(std::to_string(made++));
    files.user = dir.file(std::to_string(made++));
    testsupport::WriteFile(files.group, c.group);
    testsupport::WriteFile(files.user, c.user);
    ASSERT_EQ(0, chmod(files.group.c_str(), 0644));
    ASSERT_EQ(0, chmod(files.user.c_str(), 0644));
    if (c.shadow == kFolder) {
      ASSERT_EQ(0, mkdir(files.shadowGroup.c_str(), 0755));
    } else {
      testsupport::WriteFile(files.shadowGroup, c.shadow);
      ASSERT_EQ(0, chmod(files.shadowGroup.c_str(), c.shadowMode));
    }
    const std::string answer = testsupport::InChild([&]() -> std::string {
      const SystemGroupMembers groups(files);
      if ((c.reader == kKeptBlind || c.reader == kRootBlind) && !DropFileModeOverrides())
        return std::string("cannot drop the capabilities: ") + std::strerror(errno);
      if (c.reader == kRoot || c.reader == kRootBlind) {
        const bool readable = access(files.shadowGroup.c_str(), R_OK) == 0;
        if (readable != (c.reader == kRoot || c.shadowMode != 0))
          return std::string("the shadow file is ") + (readable ? "" : "not ") + "readable";
        const GroupVerdict verdict = groups.OtherMember(kOwn, 0);
        return std::to_string(static_cast<int>(verdict.kind)) + " " + verdict.why;
      }
      if (c.reader != kTheAccount) groups.ReadShadowGroups();
      if (setgroups(0, nullptr) != 0 || setgid(kOwn) != 0 || setuid(kAccount) != 0)
        return std::string("cannot take the account's ids: ") + std::strerror(errno);
      if (access(files.shadowGroup.c_str(), R_OK) == 0 && c.shadow != kFolder)
        return "the shadow file is readable";
      const GroupVerdict verdict = groups.OtherMember(kOwn, kAccount);
      return std::to_string(static_cast<int>(verdict.kind)) + " " + verdict.why;
    });
    EXPECT_EQ(std::to_string(static_cast<int>(c.kind)), answer.substr(0, answer.find(' '))) << answer;
    if (c.kind == GroupVerdict::kUnknown && c.shadow != kFolder) {
      EXPECT_EQ("who is in group 3999950 cannot be told: the group shadow file '" + files.shadowGroup +
                    "' cannot be read: " + std::strerror(EACCES),
                answer.substr(answer.find(' ') + 1));
    }
  }
}

// Without /proc (a chroot) a folder's access list is still read through an
// O_PATH descriptor of it: a 0775 folder without a list is written by its
// group alone, and the users a list names are found. A private mount
// namespace with an empty /proc, in a child.
TEST(OtherAccountsTest, AFoldersAccessListIsReadWithoutProc) {
  if (geteuid() != 0) GTEST_SKIP() << "/proc is covered as root";
  testsupport::TempDir dir;
  const std::string folder = dir.file("f");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, chmod(folder.c_str(), 0775));
  const std::string list = AccessList({{kUserObj, 7, kNoId},
                                       {kUser, 7, 65534},
                                       {kGroupObj, 5, kNoId},
                                       {kMask, 7, kNoId},
                                       {kOtherTag, 5, kNoId}});
  const std::string answer = testsupport::InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return std::string("SKIP: mount: ") + std::strerror(errno);
    std::string failures;
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    FolderAccess access;
    if (fd < 0 || !ReadFolderAccess(fd, access)) return "cannot be read";
    if (access.unknownWriters || !access.groupWrites) failures += "without a list: not its group alone\n";
    if (setxattr(folder.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
      close(fd);
      return failures.empty() ? std::string("SKIP: no access lists here: ") + std::strerror(errno) : failures;
    }
    if (!ReadFolderAccess(fd, access) || access.unknownWriters || access.groupWrites ||
        access.userWriters != std::vector<uid_t>{65534})
      failures += "with a list: its writers were not found\n";
    close(fd);
    return failures;
  });
  if (answer.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << answer.substr(6);
  EXPECT_EQ("", answer);
}

}  // namespace otheraccountstest
