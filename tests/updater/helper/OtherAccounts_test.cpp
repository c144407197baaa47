#include "updater/helper/OtherAccounts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace otheraccountstest {

// Groups as lists of member user ids (listed or primary, the same here).
class FakeGroups : public GroupMembers {
 public:
  explicit FakeGroups(std::map<gid_t, std::vector<uid_t> > members) : members_(std::move(members)) {}
  bool HasOtherMember(gid_t group, uid_t self) const override {
    const auto found = members_.find(group);
    if (found == members_.end()) return false;
    for (uid_t user : found->second) {
      if (user != 0 && user != self) return true;
    }
    return false;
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
// root and the running account own, never from a link's own owner.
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
  const struct {
    const char* name;
    FolderAccess access;
    uid_t self;
    bool stickyKeepsOut;
    OtherChanger expected;
  } cases[] = {
      {"root's 0755", Access(0, kRootGroup, 0755), 0, true, OtherChanger::kNone},
      {"root's 0775, root's group", Access(0, kRootGroup, 0775), 0, true, OtherChanger::kNone},
      {"root's 2775, a group without members", Access(0, kStaff, 02775), 0, true, OtherChanger::kNone},
      {"root's 2770, a group without members", Access(0, kStaff, 02770), 0, false, OtherChanger::kNone},
      {"root's 0775, a group with another member", Access(0, kShared, 0775), 0, true, OtherChanger::kWriter},
      {"root's 0755, a group with another member that cannot write", Access(0, kShared, 0755), 0, true,
       OtherChanger::kNone},
      {"root's 0777", Access(0, kRootGroup, 0777), 0, true, OtherChanger::kWriter},
      {"root's 0757, the group kept out", Access(0, kStaff, 0757), 0, true, OtherChanger::kWriter},
      {"root's 1777", Access(0, kRootGroup, 01777), 0, true, OtherChanger::kNone},
      {"root's 1777, for a link's owner", Access(0, kRootGroup, 01777), 0, false, OtherChanger::kWriter},
      {"root's 1775, a group with another member", Access(0, kShared, 01775), 0, true, OtherChanger::kNone},
      {"root's 1775, a group with another member, for a link's owner", Access(0, kShared, 01775), 0, false,
       OtherChanger::kWriter},
      {"another account's 0755", Access(kOther, kStaff, 0755), 0, true, OtherChanger::kOwner},
      {"another account's 1777", Access(kOther, kRootGroup, 01777), 0, true, OtherChanger::kOwner},
      {"the running account's 0775, its private group", Access(kAccount, kAccountsOwn, 0775), kAccount, true,
       OtherChanger::kNone},
      {"the account's 0775 when root runs", Access(kAccount, kAccountsOwn, 0775), 0, true,
       OtherChanger::kOwner},
      {"root's 0775, the private group of the running account", Access(0, kAccountsOwn, 0775), kAccount, true,
       OtherChanger::kNone},
      {"root's 0775, the private group of an account when root runs", Access(0, kAccountsOwn, 0775), 0, true,
       OtherChanger::kWriter},
      {"root's 0775, root's group, when the account runs", Access(0, kRootGroup, 0775), kAccount, true,
       OtherChanger::kNone},
      {"an access list letting another account write", listedUser, 0, true, OtherChanger::kWriter},
      {"an access list letting root and the running account write", listedSelf, kAccount, true,
       OtherChanger::kNone},
      {"an access list letting a group with another member write", listedShared, 0, true,
       OtherChanger::kWriter},
      {"an access list letting a group without members write", listedStaff, 0, true, OtherChanger::kNone},
      {"an access list that cannot be read", unknown, 0, true, OtherChanger::kWriter},
      {"an access list that cannot be read, sticky", unknownSticky, 0, true, OtherChanger::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.expected),
              static_cast<int>(WhoElseCanChange(c.access, c.self, c.stickyKeepsOut, groups)));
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
  EXPECT_FALSE(groups.HasOtherMember(empty, 0));
  EXPECT_FALSE(groups.HasOtherMember(rootOnly, 0));
  EXPECT_TRUE(groups.HasOtherMember(listed, 0));
  EXPECT_TRUE(groups.HasOtherMember(primary, 0));
  EXPECT_FALSE(groups.HasOtherMember(primary, member)) << "the running account itself";
  EXPECT_FALSE(groups.HasOtherMember(own, own));
  EXPECT_TRUE(groups.HasOtherMember(own, 0));
}

// The database files as SystemGroupMembers reads them: every entry with
// the group's id, a second one of its name too, the shadow group file's
// members and administrators of each of those names, and the primary
// groups of the user file count; a file that cannot be read counts as
// another member, a missing shadow file as none. The files are the test's
// own (the name service still answers for ids no entry of the system has,
// and resolves "nobody").
TEST(OtherAccountsTest, EveryEntryOfTheDatabaseFilesCounts) {
  if (!getpwnam("nobody")) GTEST_SKIP() << "no account nobody here";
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
    bool other;
  } cases[] = {
      {"no member", group, shadow, user, 0, false},
      {"its line lists root", "g:x:3999901:root\n", shadow, user, 0, false},
      {"its line lists another account", "g:x:3999901:root,nobody\n", shadow, user, 0, true},
      {"its line lists a name no account has", "g:x:3999901:no-such-account-here\n", shadow, user, 0, true},
      {"a second line with its id", group + "g2:x:3999901:nobody\n", shadow, user, 0, true},
      {"a second line of its name", group + "g:x:3999901:nobody\n", shadow, user, 0, true},
      {"the shadow file lists a member", group, "g:!::nobody\n", user, 0, true},
      {"the shadow file lists an administrator", group, "g:!:nobody:\n", user, 0, true},
      {"the shadow file lists a member of the second name", group + "g2:x:3999901:\n", "g2:!::nobody\n", user,
       0, true},
      {"the shadow file lists root", group, "g:!:root:root\n", user, 0, false},
      {"no shadow file", group, kMissing, user, 0, false},
      {"a shadow file that cannot be read", group, kFolder, user, 0, true},
      {"another account's primary group", group, shadow, user + "a:x:3999950:3999901::/:/bin/false\n", 0,
       true},
      {"the running account's primary group", group, shadow, user + "a:x:3999950:3999901::/:/bin/false\n",
       kAccountOfIt, false},
      {"no group file", kMissing, shadow, user, 0, true},
      {"a group file that cannot be read", kFolder, shadow, user, 0, true},
      {"no user file", group, shadow, kMissing, 0, true},
      {"a user file that cannot be read", group, shadow, kFolder, 0, true},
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
    EXPECT_EQ(c.other, SystemGroupMembers(files).HasOtherMember(kGroup, c.self));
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
