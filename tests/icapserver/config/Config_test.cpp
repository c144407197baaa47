/*
 * Loads whole configuration files through Config and install information through AppSetup, and
 * compares either the filled records or the error. Fixtures copies the data files into a scratch
 * folder and puts in names, ids and paths that exist on this machine. Config reads the copies, and
 * DumpConfig prints the records as text to be held against an expected file treated in the same
 * way. Later tests build small files themselves, and one runs the loading steps by hand to look at
 * the tree between them.
 */
#include "icapserver/config/Config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "icapserver/config/AppSetup.h"
#include "icapserver/config/ConfigIni.h"
#include "tests/icapserver/config/ConfigTestUtil.h"
#include "tests/support/TestSupport.h"

using MoxConfig::Config;
using MoxConfig::ConfigError;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::string Address(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The count comes first so that an empty list, "#0=", differs from a list holding one empty text,
// "#1=". Two items print as "#2=a|b".
std::string List(const std::vector<std::string>& items) {
  std::string out = "#" + std::to_string(items.size()) + "=";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return out;
}

// Every record of a loaded configuration, one field a line.
std::string DumpConfig(const Config& c) {
  // The whole text is compared with the .expected files, so a change of a name, a format or the
  // order of lines here has to be made there too. No stream flags are set, so bool fields print as
  // 0 or 1.
  std::ostringstream o;
  o << "options.user=" << c.options.user << "\n"
    << "options.group=" << c.options.group << "\n"
    << "locale.dateformat=" << c.locale.dateformat << "\n"
    << "locale.timeformat=" << c.locale.timeformat << "\n"
    << "path.temppath=" << c.path.temppath << "\n"
    << "path.basespath=" << c.path.basespath << "\n";
  // The addresses are turned into texts first because List takes strings; the count then shows how
  // many were loaded.
  std::vector<std::string> addresses;
  for (const sockaddr_in& a : c.icapserver_network.listenaddress) addresses.push_back(Address(a));
  o << "icapserver.network.listenaddress" << List(addresses) << "\n"
    << "icapserver.network.timeout=" << c.icapserver_network.timeout << "\n";
  const auto& pr = c.icapserver_process;
  o << "icapserver.process.maxchildren=" << pr.maxchildren << "\n"
    << "icapserver.process.idlechildren=" << pr.idlechildren << "\n"
    << "icapserver.process.maxreqsperchild=" << pr.maxreqsperchild << "\n"
    << "icapserver.process.maxenginesperchild=" << pr.maxenginesperchild << "\n";
  const auto& pt = c.icapserver_protocol;
  o << "icapserver.protocol.answermode=" << pt.answermode << "\n"
    << "icapserver.protocol.maxsenddelaytime=" << pt.maxsenddelaytime << "\n"
    << "icapserver.protocol.previewsize=" << pt.previewsize << "\n"
    << "icapserver.protocol.maxconnections=" << pt.maxconnections << "\n"
    << "icapserver.protocol.allow204=" << pt.allow204 << "\n"
    << "icapserver.path.pidfile=" << c.icapserver_path.pidfile << "\n"
    << "icapserver.path.corepath=" << c.icapserver_path.corepath << "\n";
  const auto& st = c.icapserver_statistics;
  o << "icapserver.statistics.counterstatisticsfile=" << st.counterstatisticsfile << "\n"
    << "icapserver.statistics.avstatisticsfile=" << st.avstatisticsfile << "\n"
    << "icapserver.statistics.avstatisticsaddress=" << Address(st.avstatisticsaddress) << "\n";
  const auto& r = c.icapserver_report;
  o << "icapserver.report.reportfilename=" << r.reportfilename << "\n"
    << "icapserver.report.buffered=" << r.buffered << "\n"
    << "icapserver.report.reportlevel=" << r.reportlevel << "\n"
    << "icapserver.report.showok=" << r.showok << "\n"
    << "icapserver.report.append=" << r.append << "\n";
  // From here on the sections hold one record per group. The group name stands in brackets in
  // front of each field, and the records keep the order they have in the configuration.
  for (const auto& e : c.icapserver_engine_options) {
    const std::string p = "icapserver.engine.options[" + e.group + "].";
    o << p << "scanpacked=" << e.scanpacked << "\n"
      << p << "scanarchives=" << e.scanarchives << "\n"
      << p << "scanmailbases=" << e.scanmailbases << "\n"
      << p << "scanmailplain=" << e.scanmailplain << "\n"
      << p << "useheuristic=" << e.useheuristic << "\n"
      << p << "cure=" << e.cure << "\n"
      << p << "useavbasesset=" << e.useavbasesset << "\n"
      << p << "maxscantime=" << e.maxscantime << "\n";
  }
  for (const auto& g : c.icapserver_groups) {
    const std::string p = "icapserver.groups[" + g.group + "].";
    o << p << "priority=" << g.priority << "\n"
      << p << "clientip" << List(g.clientip) << "\n"
      << p << "url" << List(g.url) << "\n";
  }
  for (const auto& a : c.icapserver_actions) {
    const std::string p = "icapserver.actions[" + a.group + "].";
    o << p << "infectedaction=" << a.infectedaction << "\n"
      << p << "suspiciousaction=" << a.suspiciousaction << "\n"
      << p << "warningaction=" << a.warningaction << "\n"
      << p << "erroraction=" << a.erroraction << "\n"
      << p << "protectedaction=" << a.protectedaction << "\n"
      << p << "corruptedaction=" << a.corruptedaction << "\n"
      << p << "curedaction=" << a.curedaction << "\n"
      << p << "baseserroraction=" << a.baseserroraction << "\n";
  }
  for (const auto& n : c.icapserver_notify) {
    const std::string p = "icapserver.notify[" + n.group + "].";
    o << p << "notifytemplatedir=" << n.notifytemplatedir << "\n"
      << p << "notifyscript=" << n.notifyscript << "\n";
  }
  for (const auto& f : c.icapserver_filter) {
    const std::string p = "icapserver.filter[" + f.group + "].";
    o << p << "excludemimetype" << List(f.excludemimetype) << "\n"
      << p << "excludeurl" << List(f.excludeurl) << "\n"
      << p << "maxreqlength=" << f.maxreqlength << "\n";
  }
  return o.str();
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "ba" into "baa" and stops. from must not be empty, since an
// empty pattern matches at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A scratch folder with the fixtures of data/ copied in, their placeholders
// replaced: @USER@/@GROUP@ (an account that exists, not root where another
// one is available), @UID@/@GID@, @TMP@ (the folder) and @TEMPLATES@ (an
// existing template folder inside it).
class Fixtures {
 public:
  Fixtures() {
    // As root the daemon account is used so that the expected ids are not 0, which an empty user
    // name would give as well. Where there is no daemon account, the caller's own is taken.
    const passwd* user = getuid() == 0 ? getpwnam("daemon") : nullptr;
    if (user == nullptr) user = getpwuid(getuid());
    user_ = user->pw_name;
    uid_ = std::to_string(user->pw_uid);
    // The group is chosen by the group id, separately from the user, so a root user in an ordinary
    // group keeps that group.
    const group* grp = getgid() == 0 ? getgrnam("daemon") : nullptr;
    if (grp == nullptr) grp = getgrgid(getgid());
    group_ = grp->gr_name;
    gid_ = std::to_string(grp->gr_gid);
    // The loader checks that the template folder exists, so it has to be made before a fixture
    // naming it is loaded.
    templates_ = dir_.file("templates");
    mkdir(templates_.c_str(), 0700);
  }

  std::string Text(const std::string& text) const {
    std::string out = Replace(text, "@USER@", user_);
    out = Replace(out, "@GROUP@", group_);
    out = Replace(out, "@UID@", uid_);
    out = Replace(out, "@GID@", gid_);
    out = Replace(out, "@TEMPLATES@", templates_);
    return Replace(out, "@TMP@", dir_.path());
  }
  // The fixture `name` with its placeholders replaced, as a file.
  std::string File(const std::string& name) const {
    const std::string path = dir_.file(name);
    WriteFile(path, Text(ReadFile(testsupport::SourceDir() + "/tests/icapserver/config/data/" + name)));
    return path;
  }
  // The expected text goes through the same replacement as the input; otherwise its ids and paths
  // could not match what was loaded on this machine.
  std::string Expected(const std::string& name) const {
    return Text(ReadFile(testsupport::SourceDir() + "/tests/icapserver/config/data/" + name));
  }
  const std::string& path() const { return dir_.path(); }
  const std::string& templates() const { return templates_; }

 private:
  TempDir dir_;
  std::string user_, uid_, group_, gid_, templates_;
};

// Loads the files with validation on; "ok" or "code [section] key: text".
std::string LoadResult(Config& config) {
  // Whether validation runs depends on the flag the Config was built with; this merely turns the
  // outcome of Load into text.
  return configtest::Outcome([&] { config.Load(); });
}

TEST(ConfigTest, WholeFilesLoadToTheirRecords) {
  // The last case lays updater.ini over mandatory.ini and expects the records of mandatory.ini
  // alone: the extra file has to pass validation and change no record.
  struct Case {
    std::vector<std::string> files;  // later files laid over earlier ones
    const char* expected;
  } cases[] = {
      {{"mandatory.ini"}, "mandatory.expected"},
      {{"all_keys.ini"}, "all_keys.expected"},
      {{"mandatory.ini", "groups.ini"}, "groups.expected"},
      {{"mandatory.ini", "updater.ini"}, "mandatory.expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    Fixtures fx;
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back(fx.File(f));
    Config config(MoxConfig::CONFIG_INI, paths, true);
    // A failed load ends the whole test here, because comparing records that were never filled
    // would only add noise.
    ASSERT_EQ("ok", LoadResult(config));
    EXPECT_EQ(fx.Expected(c.expected), DumpConfig(config));
    // After loading, storage and tree are both released, so the records have to stand on their own
    // without pointing into the tree.
    EXPECT_EQ(nullptr, config.storage.get());
    EXPECT_EQ(nullptr, config.params);
  }
}

TEST(ConfigTest, FaultyFilesFailWithCodeSectionKeyAndText) {
  // Code 0 is a missing mandatory key, 1 an unknown key and 2 a value that cannot be used. The
  // name in brackets differs by kind: an unknown key in a group is reported under the group, as in
  // [g1], while a bad value in a group is reported under its section, as in [icapserver.actions].
  struct Case {
    std::vector<std::string> files;
    const char* error;
  } cases[] = {
      {{"mandatory.ini", "unknown_key.ini"}, "1 [icapserver.protocol] keepalive: unknown parameter found"},
      {{"mandatory.ini", "unknown_group_key.ini"}, "1 [g1] foo: unknown parameter found"},
      {{"mandatory.ini", "unknown_process_group_key.ini"}, "1 [g] foo: unknown parameter found"},
      {{"mandatory.ini", "unknown_options_key.ini"}, "1 [options] uid: unknown parameter found"},
      {{"mandatory.ini", "bad_statistics_address.ini"},
       "2 [icapserver.statistics] avstatisticsaddress: 0.0.0.0 adress is prohibited"},
      {{"mandatory.ini", "bad_number.ini"}, "2 [icapserver.process] maxchildren: this value is not number"},
      {{"mandatory.ini", "bad_enum.ini"}, "2 [icapserver.protocol] answermode: enum value is not found"},
      {{"mandatory.ini", "bad_group_enum.ini"},
       "2 [icapserver.actions] infectedaction: enum value is not found"},
      {{"mandatory.ini", "bad_user.ini"}, "2 [options] user:  no such user : vantor-no-such-user found"},
      {{"mandatory.ini", "missing_dir.ini"},
       "2 [icapserver.notify] notifytemplatedir: no such directory found"},
      {{"mandatory.ini", "bad_host.ini"}, "2 [icapserver.network] listenaddress: no such host found"},
      {{"mandatory.ini", "header_names_key.ini"}, "2 [icapserver.report:append] : bad value type in array"},
      {{"mandatory.ini", "key_names_group.ini"}, "2 [icapserver.report] big: bad value type in array"},
      {{"missing_mandatory.ini"}, "0 [icapserver.network] timeout: paramater is mandatory"},
  };
  for (const Case& c : cases) {
    // The last file of each case is the one with the fault, so its name marks a failure.
    SCOPED_TRACE(c.files.back());
    Fixtures fx;
    std::vector<std::string> paths;
    for (const std::string& f : c.files) paths.push_back(fx.File(f));
    Config config(MoxConfig::CONFIG_INI, paths, true);
    EXPECT_EQ(c.error, LoadResult(config));
    // The storage is released after a failed load too, not just after a successful one.
    EXPECT_EQ(nullptr, config.storage.get());
  }
}

TEST(ConfigTest, UnopenableAndEmptyFiles) {
  Fixtures fx;
  const std::string missing = fx.path() + "/missing.ini";
  Config none(MoxConfig::CONFIG_INI, missing.c_str(), true);
  // Code 7 carries neither section nor key, since no file content has been read at that point.
  EXPECT_EQ("7 [] : Cannot open " + missing, LoadResult(none));

  WriteFile(fx.path() + "/empty.ini", "");
  // Validation checks the schema's sections in byte order of their names.
  Config empty(MoxConfig::CONFIG_INI, (fx.path() + "/empty.ini").c_str(), true);
  // An empty file opens without error, so the failure is not code 7 but the first missing
  // mandatory key, code 0.
  EXPECT_EQ("0 [icapserver.actions] corruptedaction: paramater is mandatory", LoadResult(empty));
  // On a machine that has this account the load would get past the user, so the check runs only
  // where the account is absent.
  if (getpwnam("qvuser") == nullptr) {
    // Without validation every key reads its default, and the default
    // account must exist.
    Config unchecked(MoxConfig::CONFIG_INI, (fx.path() + "/empty.ini").c_str(), false);
    EXPECT_EQ("2 [options] user:  no such user : qvuser found", LoadResult(unchecked));
  }
}

TEST(ConfigTest, DefaultTemplateFolderMustExist) {
  struct stat info;
  // Where the default folder exists, the default would be accepted and there would be no error to
  // see, so the test is skipped.
  if (stat("/opt/mox/5.5/vantor/share/notify", &info) == 0) GTEST_SKIP() << "the default folder exists here";
  Fixtures fx;
  const std::string text =
      fx.Text(ReadFile(testsupport::SourceDir() + "/tests/icapserver/config/data/mandatory.ini"));
  const std::string path = fx.path() + "/no-notify.ini";
  // Cutting the text at the notify header makes the folder key fall back to its default.
  // Validation is on, yet the result is code 2 and not 0: the missing key passes as optional and
  // its default path then fails.
  WriteFile(path, text.substr(0, text.find("[icapserver.notify]")));
  Config config(MoxConfig::CONFIG_INI, path.c_str(), true);
  EXPECT_EQ("2 [icapserver.notify] notifytemplatedir: no such directory found", LoadResult(config));
}

TEST(ConfigTest, WithoutValidationUnknownKeysPassAndDefaultsFill) {
  Fixtures fx;
  const std::string path = fx.path() + "/loose.ini";
  // Only the account and the template folder are given, because their defaults may not exist on
  // this machine; almost everything else has to come from defaults. The unknown key "extra" would
  // be code 1 with validation on.
  WriteFile(path, fx.Text("[options]\nuser = @USER@\ngroup = @GROUP@\nextra = 1\n"
                          "[icapserver.notify]\nnotifytemplatedir = @TEMPLATES@\n"
                          "[icapserver.report]\nappend = no\nappend = yes\n"));
  Config config(MoxConfig::CONFIG_INI, path.c_str(), false);
  ASSERT_EQ("ok", LoadResult(config));
  EXPECT_EQ(3u, config.icapserver_process.maxchildren);
  EXPECT_EQ(10, config.icapserver_process.maxenginesperchild);
  EXPECT_EQ(4, config.icapserver_report.reportlevel);
  EXPECT_EQ("/var/log/mox/5.5/vantor/vantord.log", config.icapserver_report.reportfilename);
  EXPECT_EQ(5000, config.icapserver_protocol.maxconnections);
  EXPECT_EQ(Config::ANSWER_PARTIAL, config.icapserver_protocol.answermode);
  // A key given twice is a list; single-value keys read its first value.
  EXPECT_FALSE(config.icapserver_report.append);
  ASSERT_EQ(1u, config.icapserver_network.listenaddress.size());
  EXPECT_EQ("127.0.0.1:1344", Address(config.icapserver_network.listenaddress[0]));
  // The file has no groups section, but one record is still made from the defaults, with the url
  // pattern ".*".
  ASSERT_EQ(1u, config.icapserver_groups.size());
  EXPECT_EQ(std::vector<std::string>{".*"}, config.icapserver_groups[0].url);
}

TEST(ConfigTest, ConstructorsTakeOnlyTheirStorageType) {
  const std::string wrong = "9 [] : wrong number of params in constructor";
  // The form with four texts is for CONFIG_OTHER, and those with one path or a list of paths are
  // for CONFIG_INI. A mismatch throws code 9 from the constructor, before anything is loaded.
  EXPECT_EQ(wrong, configtest::Outcome([] { Config c(MoxConfig::CONFIG_INI, "a", "b", "c", "d", true); }));
  EXPECT_EQ(wrong, configtest::Outcome([] { Config c(MoxConfig::CONFIG_OTHER, "a", true); }));
  EXPECT_EQ(wrong, configtest::Outcome(
                       [] { Config c(MoxConfig::CONFIG_OTHER, std::vector<std::string>{"a"}, true); }));
  EXPECT_EQ(wrong, configtest::Outcome(
                       [] { MoxConfig::AppSetup s(MoxConfig::CONFIG_INI, "a", "b", "c", "d", false); }));

  // For CONFIG_OTHER the first text becomes the path and the other three go to texts. Building the
  // object succeeds, and the error comes with Load.
  Config other(MoxConfig::CONFIG_OTHER, "/nonexistent/a", "b", "c", "d", true);
  EXPECT_EQ(std::vector<std::string>{"/nonexistent/a"}, other.paths);
  EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), other.texts);
  EXPECT_EQ("9 [] : This type of storage in unimplemented", configtest::Outcome([&] { other.Load(); }));
  MoxConfig::AppSetup setup(MoxConfig::CONFIG_OTHER, "/nonexistent/a", "b", "c", "d", false);
  EXPECT_EQ("9 [] : This type of storage in unimplemented", configtest::Outcome([&] { setup.Load(); }));
}

TEST(ConfigTest, GroupsTakeTheirSectionsKeysBeforeValidation) {
  MoxConfig::ConfigLoader* loader = nullptr;
  Fixtures fx;
  const std::string path = fx.path() + "/g.ini";
  // Section s has a single value, a list, and groups two levels deep. Section t is named only by
  // its group header and has no keys of its own, which the mandatory check below relies on.
  WriteFile(path, "[s]\nk = 1\nl = a\nl = b\n[s:g]\nk = 2\nn = 7\n[s:g:h]\nm = 3\n[t:u]\nu = 1\n");
  Config config(MoxConfig::CONFIG_INI, path.c_str(), false);
  loader = &config;
  // Drive the frame by hand on a section of our own.
  loader->storage.reset(new MoxConfig::ConfigIni(path.c_str()));
  // The order matters: the storage has to read the file before its tree is taken, and fill_groups
  // works on the tree that params points to.
  loader->storage->Load();
  loader->params = loader->storage->GetParams();
  loader->fill_groups();
  MoxConfig::ParamsIter it = loader->GetSection("s");
  std::vector<std::string> seen;
  for (it.Begin(); !it.End(); it++) {
    // Each entry reads name:k,l,m,n. l is read at index 1 to show that a group takes over the
    // whole list; had l been missing, the default "-" would have no item 1 and the call would
    // throw code 4. Group g keeps its own k = 2 and n = 7 and gets l from s, which gives
    // "g:2,b,-,7".
    seen.push_back(it.GetGroupName() + ":" + it.GetString("k", "-") + "," + it.GetString("l", "-", 1) + "," +
                   it.GetString("m", "-") + "," + it.GetString("n", "-"));
  }
  // h takes k from the section, not from g, and does not see g's n at all.
  EXPECT_EQ((std::vector<std::string>{":1,b,-,-", "g:2,b,-,7", "g:h:1,b,3,-"}), seen);

  // Validation of a schema of our own.
  auto validate = [&] { loader->params_validate(); };
  // true marks a mandatory key and false an optional one. m and n stand only in groups, but they
  // have to be listed here because the keys of a group are checked against the schema of its
  // section.
  loader->schema["s"] = {{"k", true}, {"l", false}, {"m", false}, {"n", false}};
  loader->schema["t"] = {{"u", false}};
  loader->schema["v"] = {{"k", true}};
  // The missing section "v" is created empty and fails its mandatory key.
  EXPECT_EQ("0 [v] k: paramater is mandatory", configtest::Outcome(validate));
  // The section made by the failed check stays in the tree.
  EXPECT_TRUE(loader->params->DoesExist("v"));
  // Without its schema entry v is no longer checked, so the next run can succeed although the
  // empty section is still there.
  loader->schema.erase("v");
  EXPECT_EQ("ok", configtest::Outcome(validate));
  // A group of the mandatory key's name is no value of it.
  loader->schema["t"] = {{"u", true}};
  EXPECT_EQ("0 [t] u: paramater is mandatory", configtest::Outcome(validate));
  // u is made optional again so that the next failure can come from s alone.
  loader->schema["t"] = {{"u", false}};
  // m is now left out of the schema while group h still has it. The error names just the innermost
  // group, "h", not the path "g:h".
  loader->schema["s"] = {{"k", true}, {"l", false}, {"n", false}};
  EXPECT_EQ("1 [h] m: unknown parameter found", configtest::Outcome(validate));
}

// ---- install information ----

std::string SetupResult(MoxConfig::AppSetup& setup) {
  return configtest::Outcome([&] { setup.Load(); });
}

TEST(AppSetupTest, ReadsTheProductsDefaultConfiguration) {
  EXPECT_STREQ("/var/opt/velmora/applications.setup", MoxConfig::AppSetup::kDefaultPath);
  // Only section 3827 supplies the path, so /a under 1000 is not taken, and without that section
  // the load succeeds with an empty path. With validation on, a refused file leaves the path empty
  // even when it holds a usable defaultconfig, and keys of other sections are not checked.
  struct Case {
    const char* name;
    const char* file;
    bool validate;
    const char* result;
    const char* path;
  } cases[] = {
      {"any case, blanks, quotes",
       "[1000]\nDefaultConfig=/a\n[3827]\n  DEFAULTCONFIG   =  \"/etc/vantor/v.conf\" \n", false, "ok",
       "/etc/vantor/v.conf"},
      {"no product section", "[1000]\ndefaultconfig = /a\n", false, "ok", ""},
      {"given twice", "[3827]\ndefaultconfig = /first\ndefaultconfig = /second\n", false, "ok", "/first"},
      {"other keys ignored", "[3827]\ndefaultconfig = /x\nversion = 5\n", false, "ok", "/x"},
      {"validated extra key", "[3827]\ndefaultconfig = /x\nversion = 5\n", true,
       "1 [3827] version: unknown parameter found", ""},
      {"validated missing key", "[3827]\n", true, "0 [3827] defaultconfig: paramater is mandatory", ""},
      {"validated other products pass", "[1000]\nanything = 1\n[3827]\ndefaultconfig = /y\n", true, "ok",
       "/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.file("applications.setup"), c.file);
    // Each case gets a new folder and a new object, so a path left from an earlier case cannot
    // hide an empty result.
    MoxConfig::AppSetup setup(MoxConfig::CONFIG_INI, dir.file("applications.setup").c_str(), c.validate);
    EXPECT_EQ(c.result, SetupResult(setup));
    // The path is compared after failed loads too, to show that an error leaves no value behind.
    EXPECT_EQ(c.path, setup.defaultconfig);
  }
}

TEST(AppSetupTest, MissingFileIsCode7) {
  TempDir dir;
  // The folder is new and nothing is written to it, so this name cannot exist.
  MoxConfig::AppSetup setup(MoxConfig::CONFIG_INI, dir.file("none").c_str(), false);
  EXPECT_EQ("7 [] : Cannot open " + dir.file("none"), SetupResult(setup));
  EXPECT_EQ("", setup.defaultconfig);
}

}  // namespace
