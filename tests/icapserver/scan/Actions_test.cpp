// Actions with their notifier: the action of each verdict per client group,
// the pages of the template folder, and the notification command run by
// the notifier process for outside text that tries to reach a shell.
#include "icapserver/scan/Actions.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/scan/Notify.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/support/TestSupport.h"

namespace IcapServer {
namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Feeds verdicts to Actions and checks the access, status and page that come back, then runs real
// shell scripts as notification commands and checks what they received. The fixture fills the
// global Config and Log first; a test may then set a script, and Start() makes the Actions, which
// the tests expect to keep the configuration it was made under. Do() passes one verdict with a
// PageObject, which records what it is told. Replies arrive later, so Drain() must run before a
// test reads the files or reply counters of a finished script.
class PageObject : public ObjectStream {
 public:
  PageObject(const std::string& url, const std::string& ip) : url_(url), ip_(ip) {}
  const std::string& getFileName() override { return file_; }
  bool isChangable() override { return true; }
  // A null reply is stored as an empty page, since a std::string cannot be built from null; the
  // tests therefore see "no page" and "empty page" as the same thing.
  void setAvStatus(AvObjectStatus s, const char* reply) override {
    status = s;
    page = reply ? reply : "";
  }
  const std::string& getUrl() override { return url_; }
  const std::string& getIP() override { return ip_; }
  const std::string& getMethod() override { return method_; }
  void setNoCache() override { no_cache = true; }

  // Starts at AV_STATUS_NONE so that a test can tell an object that was never given a status from
  // one that was passed or blocked.
  AvObjectStatus status = AV_STATUS_NONE;
  std::string page;
  bool no_cache = false;

 private:
  // The getters return references, so even the fixed values live in members; a temporary would be
  // gone before the caller read it.
  std::string file_ = "/tmp/body", url_, ip_, method_ = "RESPMOD";
};

// Gives full paths in the order of readdir, which is not sorted, so callers compare counts or
// expect a single name. A folder that cannot be opened gives an empty list, just as one without a
// match does.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return names;
}

// Undoes one level of %XX encoding: "%3B" becomes ";", while a "%" without two hex digits after it
// stays as it is. Decoded text is not looked at again, so "%2541" gives "%41" and not "A".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%24" the "%" is at 0 and 0 + 2 < 3 holds, while in
    // "%2" it fails and the "%" is copied.
    if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the third character of the group.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class ActionsTest : public ::testing::Test {
 protected:
  // Log and Config are globals that the tested code reads, so both are set before any test calls
  // Start().
  void SetUp() override {
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->path.basespath = dir_.file("no-bases");
    Config->locale.dateformat = "D";
    Config->locale.timeformat = "T";
    pages_ = dir_.file("pages");
    mkdir(pages_.c_str(), 0700);
    mkdir(dir_.file("empty").c_str(), 0700);
    // Each template begins with its own file name, so the page a test receives shows which
    // template was picked, and the fields after it show how the macros were filled.
    for (const char* name : {"object_infected", "object_cured", "object_suspicious", "object_protected",
                             "object_error", "object_corrupted"})
      WriteFile(pages_ + "/" + name, std::string(name) + "|%ACTION%|%VERDICT%|%URL%");
    // Exactly two pieces of 512 bytes.
    WriteFile(pages_ + "/object_warning", std::string(1016, 'w') + "%ACTION%");
    // The bar after the last macro makes an empty virus list visible: the page then ends in "||".
    WriteFile(pages_ + "/bases_error", "bases|%VERDICT%|%ACTION%|%VIRUS_LIST%|");

    // The section without a group name serves the empty group and names that match no section. The
    // strict one changes two actions only and keeps the defaults of the structure for the others.
    MoxConfig::Config::section_icapserver_actions_s defaults, strict;
    strict.group = "strict";
    strict.curedaction = MoxConfig::Config::ACTION_DENY;
    strict.baseserroraction = MoxConfig::Config::ACTION_SKIP;
    Config->icapserver_actions = {defaults, strict};
    // The group decides both page and command: the unnamed one never gets a script from
    // SetScript(), "notify" has pages and can get a script, and "nopage" can get a script but has
    // no template to open.
    MoxConfig::Config::section_icapserver_notify_s plain, notify, nopage;
    plain.notifytemplatedir = pages_;
    notify.group = "notify";
    notify.notifytemplatedir = pages_;
    nopage.group = "nopage";
    nopage.notifytemplatedir = dir_.file("empty");
    Config->icapserver_notify = {plain, notify, nopage};
    // The counters are static and outlive a test, so they start from zero here for the exact
    // counts expected later.
    NotifyImp::replies_ok = NotifyImp::replies_failed = 0;
  }
  void TearDown() override {
    // The Actions go first, which stops their notifier, and FinishStopped() then deals with the
    // stopped ones while Config and Log still exist.
    actions_.reset();
    NotifyImp::FinishStopped();
    // The limit is static too: a test that lowered it must not shorten the scripts of the next
    // one.
    NotifyImp::script_time_limit = 60;
    Config.reset();
    Log.reset();
  }

  // The script of the notifying groups and its command line.
  void SetScript(const std::string& body, const std::string& arguments, const std::string& name = "notify.sh") {
    // Must be called before Start(), as the tests expect a running notifier to keep the script it
    // was started with.
    const std::string script = dir_.file(name);
    WriteFile(script, body);
    // The owner's execute bit is set because the file is to be run as a command of its own.
    chmod(script.c_str(), 0700);
    // Sections are taken by reference, so the global configuration itself changes. The command
    // line is the script's path, a space and the arguments, with no trailing space when there are
    // none.
    for (auto& section : Config->icapserver_notify)
      if (!section.group.empty()) section.notifyscript = script + (arguments.empty() ? "" : " " + arguments);
  }

  // The new Actions are built before the old pointer is released, so two exist for a moment; the
  // old ones live on if a test holds another reference.
  void Start() { actions_.reset(new Actions()); }

  boost::shared_ptr<PageObject> Object(const std::string& url, const std::string& ip = "10.0.0.1") {
    return boost::shared_ptr<PageObject>(new PageObject(url, ip));
  }

  Actions::access Do(const boost::shared_ptr<PageObject>& object, MoxScanRes verdict, const std::string& group,
                     std::vector<std::string> infected = {}) {
    // Only the verdict and the names are filled in; the other fields keep what MoxCheckResult
    // starts with. Start() must have run, as actions_ is null before.
    MoxCheckResult result;
    result.verdict = verdict;
    result.infected_names = infected;
    return actions_->DoResult(object, result, group);
  }

  // The child's poll loop: collects replies until no request waits for
  // one; false when some still wait after `seconds`.
  bool Drain(int seconds) {
    // The steady clock is used so that a change of the system's date neither cuts the wait short
    // nor stretches it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<struct pollfd> fds;
      // The callback has no captures and gets the vector through its context pointer. The list is
      // built anew in each round, because connections go away as their replies are read.
      actions_->ExportPoll(&fds, [](void* context, struct pollfd entry) {
        static_cast<std::vector<struct pollfd>*>(context)->push_back(entry);
      });
      if (fds.empty()) return true;
      // The wait ends after 200 ms even without a reply, so the loop gets back to its deadline.
      // Process() runs whatever poll returned.
      poll(fds.data(), fds.size(), 200);
      actions_->Process();
    }
    return false;
  }

  // Waits (bounded) until `count` files starting with prefix exist.
  bool WaitFiles(const std::string& prefix, size_t count, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // More files than `count` also end the wait, so a test that needs an exact number counts again
    // afterwards. The files come from other processes, hence the repeated look.
    while (FilesStartingWith(dir_.path(), prefix).size() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  icaptest::TestLog log_;
  testsupport::TempDir dir_;
  std::string pages_;
  boost::shared_ptr<Actions> actions_;
};

// The table sets verdict against group: a cured object passes as changed by default but is blocked
// under "strict", and an unknown group is treated as the unnamed one. Only the OK and DELETED rows
// leave the object cacheable. The URL has angle brackets to show that the page receives them
// escaped.
TEST_F(ActionsTest, EachVerdictTakesItsGroupsAction) {
  Start();
  const std::string url = "http://a.test/<x>";
  const std::string shown = "http://a.test/&lt;x&gt;";
  const struct {
    MoxScanRes verdict;
    const char* group;
    Actions::access access;
    AvObjectStatus status;
    bool no_cache;
    std::string page;
  } cases[] = {
      {MOX_RES_OK, "strict", Actions::SKIP, AV_STATUS_PASSED, false, ""},
      {MOX_RES_DELETED, "", Actions::SKIP, AV_STATUS_PASSED, false, ""},
      {MOX_RES_INFECTED, "", Actions::DENY, AV_STATUS_DELETED, true, "object_infected|DENY|INFECTED|" + shown},
      {MOX_RES_NOT_CURED, "no-such-group", Actions::DENY, AV_STATUS_DELETED, true,
       "object_infected|DENY|INFECTED|" + shown},
      {MOX_RES_CURED, "", Actions::SKIP, AV_STATUS_CHANGED, true, ""},
      {MOX_RES_CURED, "strict", Actions::DENY, AV_STATUS_DELETED, true, "object_cured|DENY|CURED|" + shown},
      {MOX_RES_SUSPICION, "", Actions::DENY, AV_STATUS_DELETED, true, "object_suspicious|DENY|SUSPICION|" + shown},
      {MOX_RES_WARNING, "", Actions::DENY, AV_STATUS_DELETED, true, std::string(1016, 'w') + "DENY"},
      {MOX_RES_PROTECTED, "", Actions::SKIP, AV_STATUS_PASSED, true, ""},
      {MOX_RES_CORRUPTED, "", Actions::SKIP, AV_STATUS_PASSED, true, ""},
      {MOX_RES_ERROR, "", Actions::SKIP, AV_STATUS_PASSED, true, ""},
  };
  // A fresh object per row keeps the status and page of one verdict from hiding a missing call in
  // the next. In the warning row the template is 1016 + 8 = 1024 bytes, so its macro ends exactly
  // at the end of the second piece.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.verdict) + " " + c.group);
    boost::shared_ptr<PageObject> object = Object(url);
    EXPECT_EQ(c.access, Do(object, c.verdict, c.group));
    EXPECT_EQ(c.status, object->status);
    EXPECT_EQ(c.no_cache, object->no_cache);
    EXPECT_EQ(c.page, object->page);
  }
  // SetScript() was not called here, so no group has a command and the log must say so.
  EXPECT_TRUE(log_.Contains("No notify scipt found"));

  // These verdicts have no action: both must throw the same error. The object has no status by
  // then but is already marked as not to be cached, so that mark has to be set before the action
  // is looked up.
  for (MoxScanRes verdict : {MOX_RES_NO_ACTION, static_cast<MoxScanRes>(11)}) {
    boost::shared_ptr<PageObject> object = Object(url);
    try {
      Do(object, verdict, "");
      // Reached only when Do() returned instead of throwing.
      ADD_FAILURE() << "no error for verdict " << verdict;
    } catch (const Error& error) {
      EXPECT_EQ(30, error.code);
      EXPECT_STREQ("Cannot found action for result OK", error.what());
    }
    EXPECT_TRUE(object->no_cache);
    EXPECT_EQ(AV_STATUS_NONE, object->status);
  }
}

// When bases are missing the group's own action decides: "strict" lets the object through without
// a page. With "nopage" the template cannot be opened, and the object must still be blocked, only
// with an empty page.
TEST_F(ActionsTest, BasesErrorAndMissingTemplates) {
  Start();
  const struct {
    const char* group;
    Actions::access access;
    AvObjectStatus status;
    const char* page;
  } cases[] = {
      {"", Actions::DENY, AV_STATUS_DELETED, "bases|OK|DENY||"},
      {"strict", Actions::SKIP, AV_STATUS_PASSED, ""},
      {"nopage", Actions::DENY, AV_STATUS_DELETED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    boost::shared_ptr<PageObject> object = Object("http://b.test/");
    EXPECT_EQ(c.access, actions_->DoBasesError(object, c.group));
    EXPECT_EQ(c.status, object->status);
    // Holds for all three rows, the passed one included: an answer given without bases must not be
    // kept in a cache.
    EXPECT_TRUE(object->no_cache);
    EXPECT_EQ(c.page, object->page);
  }
  EXPECT_TRUE(log_.Contains("Cannot open template file " + dir_.file("empty") + "/bases_error"));
  EXPECT_TRUE(log_.Contains("User reply is empty"));
}

// The sample block pages shipped in etc/notify: every verdict whose action
// can be deny, and missing bases, get a whole page with every macro filled.
TEST_F(ActionsTest, SamplePagesCoverEveryVerdictThatCanBeDenied) {
  MoxConfig::Config::section_icapserver_actions_s deny_all;
  // The loop goes over pointers to the fields, so that writing through them changes deny_all
  // itself.
  for (int32_t* action : {&deny_all.infectedaction, &deny_all.curedaction, &deny_all.suspiciousaction,
                          &deny_all.warningaction, &deny_all.protectedaction, &deny_all.erroraction,
                          &deny_all.corruptedaction, &deny_all.baseserroraction})
    *action = MoxConfig::Config::ACTION_DENY;
  Config->icapserver_actions = {deny_all};
  MoxConfig::Config::section_icapserver_notify_s samples;
  samples.notifytemplatedir = testsupport::SourceDir() + "/etc/notify";
  Config->icapserver_notify = {samples};
  Start();
  // Matches a macro left in the page, such as "%VIRUS_LIST%", but not a plain percent sign as in
  // "100%".
  const std::regex unfilled("%[A-Z_]+%");
  auto check = [&](const std::string& page) {
    EXPECT_EQ(0u, page.find("<html>")) << page;
    EXPECT_NE(std::string::npos, page.find("</html>")) << page;
    EXPECT_NE(std::string::npos, page.find("http://sample.test/page")) << page;
    EXPECT_FALSE(std::regex_search(page, unfilled)) << page;
  };
  // MOX_RES_NOT_CURED has no action field of its own in the list above, and missing bases are no
  // verdict, so they go through DoBasesError() below.
  for (MoxScanRes verdict : {MOX_RES_INFECTED, MOX_RES_CURED, MOX_RES_NOT_CURED, MOX_RES_WARNING,
                             MOX_RES_SUSPICION, MOX_RES_PROTECTED, MOX_RES_CORRUPTED, MOX_RES_ERROR}) {
    SCOPED_TRACE(verdict);
    boost::shared_ptr<PageObject> object = Object("http://sample.test/page");
    EXPECT_EQ(Actions::DENY, Do(object, verdict, "", {"EICAR-Test-File"}));
    EXPECT_EQ(AV_STATUS_DELETED, object->status);
    check(object->page);
  }
  boost::shared_ptr<PageObject> object = Object("http://sample.test/page");
  EXPECT_EQ(Actions::DENY, actions_->DoBasesError(object, ""));
  check(object->page);
  EXPECT_FALSE(log_.Contains("Cannot open template file"));
}

// Outside text reaches the command's arguments as it is and the script's
// body %XX-encoded, and never a shell; the script's own reading and
// writing leaves the notifier's replies intact.
TEST_F(ActionsTest, NotificationKeepsOutsideTextAwayFromAShell) {
  // Appears only if some shell evaluates the outside text: the URL and the address both carry
  // commands that would create it.
  const std::string marker = dir_.file("M");
  // The script reads its input to the end and writes to both outputs, then saves its arguments one
  // per line and the macros filled into its body. The shell's pid in the file names keeps the runs
  // apart.
  SetScript("#!/bin/sh\n"
            "cat\n"
            "echo noise; echo noise >&2\n"
            "printf '%s\\n' \"$@\" > \"" + dir_.path() + "/args.$$\"\n"
            "printf '%s\\n' 'U=%URL%' 'I=%CLIENT_ADDR%' 'V=%VIRUS_LIST%' > \"" + dir_.path() + "/body.$$\"\n",
            "%URL% \"%CLIENT_ADDR%\" 'lit %ACTION%' plain");
  Start();
  // Holds command substitution in both forms, quotes, separators, spaces and a literal %URL%. The
  // macro in the command line is unquoted, yet the whole text has to arrive as one argument.
  const std::string url = "http://c.test/?a=$(touch " + marker + ")&b=`touch " + marker + "`;c=\"q\"'s' %URL% x";
  const std::string ip = "10.0.0.9;touch " + marker + "&`touch " + marker + "`";
  boost::shared_ptr<PageObject> object = Object(url, ip);
  EXPECT_EQ(Actions::DENY, Do(object, MOX_RES_INFECTED, "notify", {"worm.A"}));
  EXPECT_EQ(AV_STATUS_DELETED, object->status);
  EXPECT_NE(std::string::npos, object->page.find("object_infected|DENY|INFECTED|"));
  ASSERT_TRUE(Drain(30));
  EXPECT_EQ(1u, NotifyImp::replies_ok) << log_.Text();
  EXPECT_EQ(0u, NotifyImp::replies_failed);

  const std::vector<std::string> args = FilesStartingWith(dir_.path(), "args.");
  ASSERT_EQ(1u, args.size());
  // Four lines mean four arguments: quotes in the configured command line group words and are
  // dropped, and a macro's value is neither split at its spaces nor expanded again.
  EXPECT_EQ(url + "\n" + ip + "\nlit DENY\nplain\n", ReadFile(args[0]));
  const std::vector<std::string> bodies = FilesStartingWith(dir_.path(), "body.");
  ASSERT_EQ(1u, bodies.size());
  const std::vector<std::string> lines = testsupport::ReadLines(bodies[0]);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("V=worm.A", lines[2]);
  // Only the two lines with outside text are checked for characters that mean something to a
  // shell; decoding them once below must give the original back, so nothing was dropped either.
  for (const std::string& line : {lines[0], lines[1]})
    EXPECT_EQ(std::string::npos, line.find_first_of("$`;&\"' ()")) << line;
  EXPECT_EQ("U=" + url, PercentDecode(lines[0]));
  EXPECT_EQ("I=" + ip, PercentDecode(lines[1]));
  EXPECT_FALSE(FileExists(marker));
  // The script copy is gone after the run.
  EXPECT_TRUE(FilesStartingWith(actions_->notify()->imp().folder(), "ks").empty());

  // A group whose template is missing still blocks with an empty page and notifies.
  boost::shared_ptr<PageObject> second = Object("http://d.test/");
  EXPECT_EQ(Actions::DENY, Do(second, MOX_RES_INFECTED, "nopage"));
  EXPECT_EQ(AV_STATUS_DELETED, second->status);
  EXPECT_EQ("", second->page);
  ASSERT_TRUE(Drain(30));
  EXPECT_EQ(2u, NotifyImp::replies_ok);
  // Files and counters add up over the test: one from the first run and one from this.
  EXPECT_EQ(2u, FilesStartingWith(dir_.path(), "args.").size());
  EXPECT_FALSE(FileExists(marker));
}

// Every script waits for the release file, so each accepted connection stays busy while the burst
// is sent and the last two requests find none free.
TEST_F(ActionsTest, BurstOfDenialsStaysWithinTheConnectionBound) {
  const std::string release = dir_.file("release");
  SetScript("#!/bin/sh\n: > \"" + dir_.path() + "/ran.$$\"\n"
            "while [ ! -e \"" + release + "\" ]; do sleep 0.05; done\n",
            "");
  Start();
  const size_t burst = NotifyImp::kMaxConnections + 2;
  for (size_t i = 0; i < burst; ++i) {
    boost::shared_ptr<PageObject> object = Object("http://e.test/" + std::to_string(i));
    EXPECT_EQ(Actions::DENY, Do(object, MOX_RES_INFECTED, "notify"));
    EXPECT_EQ(AV_STATUS_DELETED, object->status);  // refused or not, the block stands
  }
  EXPECT_TRUE(log_.Contains("System error on notification send err_no=3"));
  // All accepted scripts must have started before the release.
  ASSERT_TRUE(WaitFiles("ran.", NotifyImp::kMaxConnections, 30));
  WriteFile(release, "");
  ASSERT_TRUE(Drain(30));
  // Exactly the bound, not the burst: a refused notification is dropped and not kept to be run
  // later.
  EXPECT_EQ(NotifyImp::kMaxConnections, FilesStartingWith(dir_.path(), "ran.").size());
  EXPECT_EQ(NotifyImp::kMaxConnections, NotifyImp::replies_ok);

  // Connections are free again after their replies.
  EXPECT_EQ(Actions::DENY, Do(Object("http://e.test/after"), MOX_RES_INFECTED, "notify"));
  ASSERT_TRUE(Drain(30));
  EXPECT_EQ(NotifyImp::kMaxConnections + 1, FilesStartingWith(dir_.path(), "ran.").size());
}

TEST_F(ActionsTest, HangingScriptIsKilledAtTheTimeLimit) {
  // Long enough for the shell to write its pid on a loaded machine (the
  // i386 tree runs under qemu-i386 where the host cannot run 32-bit programs), well below the script's sleep.
  NotifyImp::script_time_limit = 5;
  // The script writes its pid under another name and renames the file, so the pid is complete once
  // the file exists. The exec keeps that pid for the sleep, which makes it the process to look
  // for.
  const std::string pid_file = dir_.file("pid");
  // Without "#!" the script runs under /bin/sh.
  SetScript("echo $$ > \"" + pid_file + ".tmp\"; mv \"" + pid_file + ".tmp\" \"" + pid_file +
                "\"\nexec sleep 60\n",
            "");
  Start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Actions::DENY, Do(Object("http://f.test/"), MOX_RES_INFECTED, "notify"));
  // The wait of 40 seconds is shorter than the script's sleep of 60, so a reply within it can only
  // come from a script that was ended early.
  ASSERT_TRUE(Drain(40));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  // A killed script still counts as answered: the reply arrived.
  EXPECT_EQ(1u, NotifyImp::replies_ok);
  ASSERT_TRUE(FileExists(pid_file));
  const pid_t pid = static_cast<pid_t>(atoi(ReadFile(pid_file).c_str()));
  // atoi gives 0 for text that is no number, and kill with pid 0 would address the test's own
  // process group.
  ASSERT_GT(pid, 1);
  // Gone: no such process, or (its number taken again) not the script.
  std::string command;
  // Signal 0 only asks whether the process exists. The kernel separates the arguments in cmdline
  // by zero bytes, so reading up to the first gives the command's name; a process that went in
  // between leaves it empty.
  if (kill(pid, 0) == 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::getline(in, command, '\0');
  }
  EXPECT_NE("sleep", command);
  EXPECT_TRUE(log_.Contains("killed after 5 seconds"));
}

// A cleaner of temporary files removes the notifier's folder and another
// user puts a link at its name: nothing is run or made there, and the stop
// removes nothing through the link.
TEST_F(ActionsTest, ALinkAtTheNotifierFoldersNameIsNeverFollowed) {
  SetScript("#!/bin/sh\n: > \"" + dir_.path() + "/ran.$$\"\n", "");
  Start();
  // Taken while the notifier runs, since the name is needed again after the notifier is gone.
  const std::string folder = actions_->notify()->imp().folder();
  const std::string victim = dir_.file("victim");
  ASSERT_EQ(0, mkdir(victim.c_str(), 0700));
  // The name starts with "ks" like the notifier's own script copies, so a clean-up working through
  // the link would take it along.
  WriteFile(victim + "/ks-kept", "kept");
  testsupport::RemoveTree(folder);
  ASSERT_EQ(0, symlink(victim.c_str(), folder.c_str()));

  EXPECT_EQ(Actions::DENY, Do(Object("http://g.test/"), MOX_RES_INFECTED, "notify"));
  ASSERT_TRUE(Drain(30));
  EXPECT_TRUE(FilesStartingWith(dir_.path(), "ran.").empty()) << "a script ran through the link";
  // One unchanged entry shows both that no copy was written through the link and that nothing was
  // removed.
  EXPECT_EQ(std::vector<std::string>{victim + "/ks-kept"}, FilesStartingWith(victim, "ks"));

  actions_.reset();
  NotifyImp::FinishStopped();
  EXPECT_EQ(std::vector<std::string>{victim + "/ks-kept"}, FilesStartingWith(victim, "ks"));
  struct stat info;
  // lstat looks at the link itself, where stat would follow it to the victim folder. The link has
  // to survive the stop, so the test removes it.
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  unlink(folder.c_str());
}

// A restart keeps the notifier of the configuration before while its
// children finish: both serve side by side, each with the script of its
// own configuration, and the current one goes on serving once the older
// one has stopped (and removed its private folder).
TEST_F(ActionsTest, ANotifierOfTheConfigurationBeforeServesBesideTheCurrentOne) {
  const std::string log = dir_.file("notified");
  // Both scripts append to one file, and the tag tells which notifier ran. They have different
  // file names, so the second SetScript() does not overwrite the first script.
  const auto script = [&](const std::string& tag) {
    return "#!/bin/sh\nprintf '%s %s\\n' " + tag + " \"$1\" >> \"" + log + "\"\n";
  };
  SetScript(script("old"), "%URL%", "old.sh");
  Start();
  // This second reference keeps the older Actions alive when Start() replaces actions_.
  boost::shared_ptr<Actions> before = actions_;
  SetScript(script("new"), "%URL%", "new.sh");
  Start();
  boost::shared_ptr<Actions> current = actions_;
  const std::string old_folder = before->notify()->imp().folder();
  const std::string new_folder = current->notify()->imp().folder();
  EXPECT_NE(old_folder, new_folder);
  for (const std::string& folder : {old_folder, new_folder}) {
    struct stat info;
    ASSERT_EQ(0, stat(folder.c_str(), &info)) << folder;
    // The mask leaves the permission bits only: the folder must be open to its owner and nobody
    // else.
    EXPECT_EQ(0700u, info.st_mode & 0777) << folder;
  }

  const struct {
    Actions* actions;
    const char* url;
  } sends[] = {{before.get(), "http://a.test/"}, {current.get(), "http://b.test/"}, {before.get(), "http://c.test/"}};
  for (const auto& send : sends) {
    // The deleter does nothing, because `before` and `current` own the objects and actions_ only
    // borrows one for Do() and Drain().
    actions_.reset(send.actions, [](Actions*) {});
    EXPECT_EQ(Actions::DENY, Do(Object(send.url), MOX_RES_INFECTED, "notify", {"worm.A"})) << send.url;
    // Draining after each send makes the order of the lines in the shared file certain.
    ASSERT_TRUE(Drain(30)) << send.url;
  }
  EXPECT_EQ(3u, NotifyImp::replies_ok) << log_.Text();
  EXPECT_EQ(0u, NotifyImp::replies_failed);
  EXPECT_EQ("old http://a.test/\nnew http://b.test/\nold http://c.test/\n", ReadFile(log));

  // The older one stops: its folder goes, and the current one serves on.
  actions_ = current;
  // Drops the last owner. actions_ was pointed back at the current one first, as it still borrowed
  // this object.
  before.reset();
  NotifyImp::FinishStopped();
  EXPECT_FALSE(FileExists(old_folder));
  EXPECT_EQ(Actions::DENY, Do(Object("http://d.test/"), MOX_RES_INFECTED, "notify", {"worm.A"}));
  ASSERT_TRUE(Drain(30));
  EXPECT_EQ(4u, NotifyImp::replies_ok) << log_.Text();
  EXPECT_EQ(0u, NotifyImp::replies_failed);
  EXPECT_EQ("old http://a.test/\nnew http://b.test/\nold http://c.test/\nnew http://d.test/\n", ReadFile(log));
  // Both references have to go before the current notifier stops.
  actions_.reset();
  current.reset();
  NotifyImp::FinishStopped();
  EXPECT_FALSE(FileExists(new_folder));
}

// A notifier stopped while its script runs (its generation ends, in the
// manager's turn): the stop returns at once, without waiting for the
// script; the private folder, which holds the script's copy, stays while
// the script runs, however often it is looked at; once the script has
// ended (whole, not killed), a look removes the folder.
TEST_F(ActionsTest, AStoppedNotifierKeepsItsFolderWhileItsScriptRunsAndNobodyWaits) {
  // Well above the time the script needs, so the limit does not end it before the release.
  NotifyImp::script_time_limit = 30;
  const std::string release = dir_.file("release");
  SetScript("#!/bin/sh\n: > \"" + dir_.path() +
                "/ran.$$\"\n"
                "while [ ! -e \"" +
                release +
                "\" ]; do sleep 0.05; done\n"
                ": > \"" +
                dir_.path() + "/done.$$\"\n",
            "");
  Start();
  const std::string folder = actions_->notify()->imp().folder();
  EXPECT_EQ(Actions::DENY, Do(Object("http://h.test/"), MOX_RES_INFECTED, "notify"));
  // The stop below has to meet a script that is already running.
  ASSERT_TRUE(WaitFiles("ran.", 1, 30));

  const auto stopping = std::chrono::steady_clock::now();
  // The only reference, so the whole stop happens inside this call and the time around it measures
  // it.
  actions_.reset();
  const double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  EXPECT_LT(stop_seconds, 2.0) << "the stop waited for the script";
  EXPECT_EQ(1u, NotifyImp::StoppedCount());
  // Ten looks over about half a second: none may remove the folder or forget the notifier while
  // the script waits.
  for (int look = 0; look < 10; ++look) {
    NotifyImp::CollectStopped();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(FileExists(folder)) << "the folder went while the script ran";
  EXPECT_EQ(1u, NotifyImp::StoppedCount());

  WriteFile(release, "");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The looks have to go on after the release, as it is a look that removes the folder once the
  // script has ended.
  while (NotifyImp::StoppedCount() != 0 && std::chrono::steady_clock::now() < end) {
    NotifyImp::CollectStopped();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0u, NotifyImp::StoppedCount());
  EXPECT_FALSE(FileExists(folder));
  // This file is written after the script's waiting loop, so it proves that the script got past
  // it.
  EXPECT_EQ(1u, FilesStartingWith(dir_.path(), "done.").size()) << "the script did not run to its end";
  EXPECT_FALSE(log_.Contains("killed after")) << log_.Text();
}

}  // namespace
}  // namespace IcapServer
