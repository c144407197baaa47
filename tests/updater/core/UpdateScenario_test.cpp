// The whole update operation against generated sources served by nginx and
// pyftpdlib on loopback (and, for the mirror, as a folder): one table of
// scenarios, each run against both servers with fresh installed and work
// folders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "tests/updater/core/UpdateHost.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/update_transaction.h"
#include "updater/helper/updaterStaff.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

// File name to MD5 of every regular file under `folder` (sub-folders
// flattened), by the md5sum program.
std::map<std::string, std::string> Digests(const std::string& folder) {
  std::map<std::string, std::string> digests;
  // If the folder does not exist, cd fails and find is not run, so the map comes back empty. Tests
  // use this to show that nothing was installed.
  FILE* pipe = popen(("cd '" + folder + "' 2>/dev/null && find . -type f -exec md5sum {} +").c_str(), "r");
  if (!pipe) return digests;
  char line[4096];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    // A line holds 32 hex digits, two separator characters and then the path, which starts at
    // offset 34. Anything shorter than 35 has no path.
    if (text.size() < 35) continue;
    std::string path = text.substr(34);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // "./sub/a.avc" is stored as "a.avc". Two files of one name in different sub-folders share a
    // key, and the one read last stays.
    digests[path.substr(path.rfind('/') + 1)] = text.substr(0, 32);
  }
  pclose(pipe);
  return digests;
}

// What an installation of a source holds: its indexes and its bases.
// The index files of a folder without their packed forms.
std::map<std::string, std::string> IndexDigests(const std::string& folder) {
  std::map<std::string, std::string> digests;
  for (const auto& index : Digests(folder)) {
    // An installed set holds its indexes unpacked, so the packed copies on the source have to be
    // left out for the two maps to be equal.
    if (index.first.find(".qvz") == std::string::npos) digests.insert(index);
  }
  return digests;
}

// Builds the map that Digests gives for a correct installation, where indexes and bases lie
// together under one root. The differences a source offers are not part of it.
std::map<std::string, std::string> SourceDigests(const std::string& source) {
  std::map<std::string, std::string> digests = IndexDigests(source + "/index");
  for (const auto& base : Digests(source + "/bases")) digests.insert(base);
  return digests;
}

// Requests that begin with `prefix`.
int Count(const std::vector<std::string>& requests, const std::string& prefix) {
  int count = 0;
  // The match is tied to the start of the path, so "/bases/a.avc" does not count
  // "/diffs/bases/a.avc." requests. A longer name with the same start does count.
  for (const std::string& request : requests) count += request.compare(0, prefix.size(), prefix) == 0;
  return count;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The map is sorted by name, so equal maps give equal text. Comparing text instead of maps lets a
// failed check show the lines that differ.
std::string Listing(const std::map<std::string, std::string>& digests) {
  std::string text;
  for (const auto& item : digests) text += item.first + " " + item.second + "\n";
  return text;
}

// Keeps everything under one temporary folder: SetUp generates the sources and starts both servers
// on srv, Publish copies one source there, and Run updates the installed folder from it. Run
// leaves its events, requests and results in the last... members, which the next Run overwrites.
class UpdateScenarioTest : public ::testing::Test {
 protected:
  // A skip here returns before anything is started, and the test body is then not run.
  void SetUp() override {
    if (!HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    if (RunCommand("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      GTEST_SKIP() << "pyftpdlib is not installed";
    }
    root_ = dir_.path();
    // These folders must exist before the servers start, since srv is what they serve and the
    // other two are their own working folders.
    RunCommand("mkdir -p '" + root_ + "/srv' '" + root_ + "/nginx' '" + root_ + "/ftpd'");
    // Each source offers packed indexes and differences from the versions
    // before it. v1: a, b, c. v2: a changed, b kept, c gone, d new. v3: a
    // and c changed, nothing added or removed. v4: a changed once more.
    const std::string a1 = FileBytes(3000, 1), a3 = a1.substr(0, 2000) + FileBytes(1200, 4);
    // a3 is the first 2000 bytes of a1 and 1200 new ones, and a4 the first 2500 bytes of a3 and
    // 1000 new ones. Each version thus shares a long start with the one before, which gives
    // differences something to build on.
    const std::string a4 = a3.substr(0, 2500) + FileBytes(1000, 6), c3 = FileBytes(100, 3) + "changed";
    // No earlier sources are named, so v1 has packed indexes but no differences. It must be made
    // first, because later versions take their differences from its bases.
    MakeVersion("v1", "14122026 0800",
                {{"a.avc", a1}, {"b.avc", FileBytes(700, 2)}, {"c.avc", FileBytes(100, 3)}}, Previous({}));
    MakeVersion("v2", "14122026 0900",
                {{"a.avc", a3}, {"b.avc", FileBytes(700, 2)}, {"d.avc", FileBytes(900, 5)}},
                Previous({"v1"}));
    MakeVersion("v3", "14122026 0900", {{"a.avc", a3}, {"b.avc", FileBytes(700, 2)}, {"c.avc", c3}},
                Previous({"v1"}));
    // Two steps from v1 to v4's a; v1's c takes one.
    MakeVersion("v4", "14122026 1000", {{"a.avc", a4}, {"b.avc", FileBytes(700, 2)}, {"c.avc", c3}},
                Previous({"v1", "v3"}));
    // The differences of a lead from v1 to v3 and back again.
    MakeVersion("cycle", "14122026 1000", {{"a.avc", a4}, {"b.avc", FileBytes(700, 2)}, {"c.avc", c3}},
                Previous({"v1", "v3", "v1"}));
    MakeVersion("brokendiff", "14122026 0900", {{"a.avc", a3}, {"b.avc", FileBytes(700, 2)}, {"c.avc", c3}},
                [this](UpdateSourceOptions& options) {
                  // Previous returns a function, which is applied at once to set the packing and
                  // the folders. The damage is added on top of that.
                  Previous({"v1"})(options);
                  options.corruptDifference = {"a.avc"};
                });
    MakeVersion("brokenpacked", "14122026 0800",
                {{"a.avc", a1}, {"b.avc", FileBytes(700, 2)}, {"c.avc", FileBytes(100, 3)}},
                [this](UpdateSourceOptions& options) {
                  // This call turns packing on. Without it there would be no packed bases.xml to
                  // damage.
                  Previous({})(options);
                  options.corruptPacked = {"bases.xml"};
                });
    nginxPort_ = testsupport::FreeLoopbackPort();
    // A server that does not start is a fatal failure, which keeps the test body from running
    // against nothing.
    ASSERT_TRUE(StartNginx(nginx_, root_ + "/nginx", root_ + "/srv", nginxPort_))
        << ReadFile(root_ + "/nginx/error.log");
    ftpPort_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartFtp(ftpd_, root_ + "/ftpd", root_ + "/srv", ftpPort_));
  }

  // Packed indexes and differences from the bases of the given sources.
  std::function<void(UpdateSourceOptions&)> Previous(const std::vector<std::string>& names) {
    std::vector<std::string> folders;
    // The order of the names is the order of the chain: v1 then v3 gives two steps for a file that
    // changed twice. The folders must already have been generated.
    for (const std::string& name : names) folders.push_back(root_ + "/" + name + "/bases");
    // The list is captured by value, because the function is used after this call has returned.
    return [folders](UpdateSourceOptions& options) {
      options.packIndexes = true;
      options.previousFolders = folders;
    };
  }

  // A generated source `name` (unsigned: its files are proven by MD5 and
  // size) from the given files.
  std::string MakeVersion(const std::string& name, const std::string& date,
                          const std::vector<std::pair<std::string, std::string> >& files,
                          const std::function<void(UpdateSourceOptions&)>& adjust = nullptr) {
    const std::string input = root_ + "/in-" + name;
    // The name "hostile" is generated several times in one test. Clearing the input keeps files of
    // the earlier round out of the new source.
    testsupport::RemoveTree(input);
    RunCommand("mkdir -p '" + input + "'");
    for (const auto& file : files) WriteFile(input + "/" + file.first, file.second);
    UpdateSourceOptions options;
    options.inputFolder = input;
    options.outputFolder = root_ + "/" + name;
    options.date = date;
    // Runs after the defaults are set, so a caller can change any of them.
    if (adjust) adjust(options);
    std::string error;
    // A fatal check cannot be used in a function that returns a value, so a failure is recorded
    // and the caller goes on.
    EXPECT_TRUE(MakeUpdateSource(options, error)) << error;
    return options.outputFolder;
  }

  // Serves the source `name` at `path` of both servers ("" for the root).
  void Publish(const std::string& name, const std::string& path = "") {
    // Publishing at the root clears what was served before, sub-folders included. A test that
    // needs both has to publish the root first and "broken/" after it.
    const std::string target = root_ + "/srv/" + path;
    if (path.empty()) {
      // Empties the folder instead of removing it, since the running servers have it as their
      // root. Names that begin with "mirror-" are kept.
      RunCommand("find '" + target + "' -mindepth 1 -maxdepth 1 ! -name 'mirror-*' -exec rm -rf {} +");
    } else {
      testsupport::RemoveTree(target);
    }
    // The "/." copies the contents of the source and not the folder itself, so its index and bases
    // folders lie directly under the target.
    RunCommand("mkdir -p '" + target + "' && cp -R '" + root_ + "/" + name + "/.' '" + target + "'");
  }

  // Both servers have the same root folder, so one path leads to the same file through either of
  // them.
  std::string Url(bool ftp, const std::string& path = "") const {
    return (ftp ? "ftp://127.0.0.1:" + std::to_string(ftpPort_)
                : "http://127.0.0.1:" + std::to_string(nginxPort_)) +
           "/" + path;
  }
  std::string Installed() const { return root_ + "/installed/"; }
  std::string Work() const { return root_ + "/work"; }
  std::string AccessLog() const { return root_ + "/nginx/access.log"; }

  // One run of the update operation from `urls`.
  int Run(const std::vector<std::string>& urls, RecordingLog& log,
          const std::function<void(UpdateHost&)>& adjust = nullptr) {
    // The host exists for this one run, so two runs share nothing but the folders on disk and the
    // servers.
    UpdateHost host(&log);
    host.Configure(Installed(), Work(), urls);
    host.callbacks.answers[kRequestMissingFile] = 1;  // as the front end answers
    // Runs after the configuration and the default answer, so a test can override both.
    if (adjust) adjust(host);
    const int result = host.Update();
    // The journal belongs to the host and goes with it, so its records are copied out before the
    // return. The pointer stays null until the host creates the journal.
    lastEvents_ = host.journal ? host.journal->events : std::vector<std::string>();
    lastRequests_ = host.callbacks.requests;
    lastRetranslationResults_ = host.journal ? host.journal->retranslationResults : std::vector<int>();
    return result;
  }

  // The nginx requests logged since `from` bytes of its access log.
  std::vector<std::string> Requests(size_t from) const {
    std::vector<std::string> requests;
    const std::string text = FileExists(AccessLog()) ? ReadFile(AccessLog()) : std::string();
    // Starting at a byte offset leaves out requests of earlier runs. The offset has to come from
    // LogSize before the run.
    size_t start = from;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The last line may still lack its newline, and then it ends with the text.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      // The match is five characters long, so the path begins at get + 5 and ends at the next
      // blank. A line with "GET /index/master.xml.qvz HTTP/1.1" yields "/index/master.xml.qvz".
      const size_t get = line.find("\"GET ");
      if (get != std::string::npos)
        requests.push_back(line.substr(get + 5, line.find(' ', get + 5) - get - 5));
      start = end + 1;
    }
    return requests;
  }
  size_t LogSize() const { return FileExists(AccessLog()) ? ReadFile(AccessLog()).size() : 0; }

  // nginx writes its access log line after the answer: wait until it holds
  // at least `count` requests past `from`.
  std::vector<std::string> WaitForRequests(size_t from, size_t count) const {
    // Waits at most 200 times 10 ms, about two seconds, and then returns what there is. Too few
    // requests therefore show up in the caller's checks and not as a hang.
    for (int i = 0; i < 200 && Requests(from).size() < count; ++i) usleep(10000);
    return Requests(from);
  }

  // Declared first and so destroyed last: the folder outlives the two server objects whose files
  // lie in it.
  testsupport::TempDir dir_;
  std::string root_;
  PeerProcess nginx_, ftpd_;
  int nginxPort_ = 0, ftpPort_ = 0;
  std::vector<std::string> lastEvents_;
  std::vector<int> lastRequests_;
  std::vector<int> lastRetranslationResults_;
  // Data files carry no signature records; indexes are let through by the
  // check, their entries are proven by MD5 and size.
  ScopedSignatureCheck signatures_{kSignVerified};
};

TEST_F(UpdateScenarioTest, ScenarioTable) {
  // arrange runs first and may do updates of its own, then host adjusts the run under test, and
  // check looks at the outcome. A null host leaves the standard settings. expectInstalled is
  // compared after failed runs too, which proves that they changed nothing.
  struct Row {
    const char* what;
    // Prepares the installed set and the served sources; returns the URLs
    // of the run.
    std::function<std::vector<std::string>(bool ftp)> arrange;
    std::function<void(UpdateHost&)> host;
    int result;
    const char* expectInstalled;  // the source the installed set must equal afterwards
    std::function<void(bool ftp, RecordingLog& log, size_t logStart)> check;
  };
  // Brings the installed set to a version by a real update with its own log. A fatal check leaves
  // only this lambda, so the loop below asks for fatal failures after arrange.
  auto install = [&](const std::string& version, bool ftp) {
    Publish(version);
    RecordingLog log;
    ASSERT_EQ(0, Run({Url(ftp)}, log)) << log.All();
    ASSERT_EQ(SourceDigests(root_ + "/" + version), Digests(Installed()));
  };
  // The port is picked after both servers have started and nothing is started on it, so a
  // connection to it is refused.
  const std::string deadUrl = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/";

  const Row rows[] = {
      {"first run installs the source",
       [&](bool ftp) {
         Publish("v1");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "v1",
       [&](bool, RecordingLog& log, size_t) {
         EXPECT_TRUE(log.Has("Primary index file added to transaction")) << log.All();
         EXPECT_FALSE(FileExists(Work() + "/tmp/updateTemp"));  // removed after success
       }},
      {"second run finds everything up to date",
       [&](bool ftp) {
         install("v1", ftp);
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdFilesUpToDate, "v1",
       [&](bool ftp, RecordingLog& log, size_t from) {
         EXPECT_TRUE(log.Has("Proceeding with given update primary index, because it has the same version"))
             << log.All();
         // Only nginx writes this access log, so requests are checked in the HTTP round alone.
         if (!ftp) {
           // The packed primary index is the only request: once its version equals the installed
           // one, neither the secondary index nor a base is fetched.
           EXPECT_EQ(std::vector<std::string>{"/index/master.xml.qvz"}, WaitForRequests(from, 1));
         }
       }},
      {"a new version replaces changed files, adds new ones and removes dropped ones",
       [&](bool ftp) {
         install("v1", ftp);
         // v2 replaces v1 on the same URL, and its date is an hour later, which makes it a newer
         // version.
         Publish("v2");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "v2",
       [&](bool ftp, RecordingLog& log, size_t from) {
         EXPECT_TRUE(log.Has("Version on source is")) << log.All();
         // The replaced and removed files wait in the rollback folder.
         EXPECT_EQ(SourceDigests(root_ + "/v1")["c.avc"], Digests(Work() + "/rollback")["c.avc"]);
         if (!ftp) {
           // a is rebuilt from its installed copy, d has none and comes whole.
           const std::vector<std::string> requests = WaitForRequests(from, 4);
           EXPECT_EQ(1, Count(requests, "/diffs/bases/a.avc.")) << Lines(requests);
           // No whole a.avc was requested. The difference does not count here, because its path
           // begins with "/diffs/".
           EXPECT_EQ(0, Count(requests, "/bases/a.avc"));
           EXPECT_EQ(1, Count(requests, "/bases/d.avc"));
         }
       }},
      {"a new version arrives through differences only",
       [&](bool ftp) {
         install("v1", ftp);
         Publish("v3");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "v3",
       [&](bool ftp, RecordingLog& log, size_t from) {
         EXPECT_TRUE(log.Has("/a.avc has been downloaded with difference file. Validity check passed"))
             << log.All();
         if (!ftp) {
           // Two packed indexes and one difference each for a and c make four requests, while b is
           // unchanged and costs none.
           const std::vector<std::string> requests = WaitForRequests(from, 4);
           EXPECT_EQ(1, Count(requests, "/diffs/bases/a.avc.")) << Lines(requests);
           EXPECT_EQ(1, Count(requests, "/diffs/bases/c.avc."));
           // A path ends in ".qvz" when the first match lies four characters before the end. Whole
           // bases and unpacked indexes fail this, so the loop proves that nothing was fetched in
           // full.
           for (const std::string& request : requests) {
             EXPECT_TRUE(request.compare(0, 7, "/diffs/") == 0 || request.find(".qvz") == request.size() - 4)
                 << request;
           }
         }
       }},
      {"a chain of two differences",
       [&](bool ftp) {
         install("v1", ftp);
         Publish("v4");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "v4",
       [&](bool ftp, RecordingLog& log, size_t from) {
         if (!ftp) {
           // Two packed indexes, two steps for a and one for c make five. The two steps lead from
           // a1 over a3 to a4.
           const std::vector<std::string> requests = WaitForRequests(from, 5);
           EXPECT_EQ(2, Count(requests, "/diffs/bases/a.avc.")) << Lines(requests) << log.All();
           // Zero here shows that neither a nor c fell back to its whole file.
           EXPECT_EQ(0, Count(requests, "/bases/"));
         }
       }},
      {"differences that lead in a circle give way to the whole file",
       [&](bool ftp) {
         install("v1", ftp);
         Publish("cycle");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "cycle",
       [&](bool ftp, RecordingLog& log, size_t from) {
         EXPECT_TRUE(log.Has("lead back to a version met before, the whole file is used")) << log.All();
         if (!ftp) {
           // The difference chain of a returns to v1 instead of reaching the wanted version, so
           // the file itself has to be requested, and only once.
           EXPECT_EQ(1, Count(WaitForRequests(from, 5), "/bases/a.avc"));
         }
       }},
      {"a damaged difference gives way to the whole file",
       [&](bool ftp) {
         install("v1", ftp);
         Publish("brokendiff");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "brokendiff",
       [&](bool ftp, RecordingLog&, size_t from) {
         if (!ftp) {
           // Two packed indexes, the damaged difference of a, the whole a and the difference of c
           // make five.
           const std::vector<std::string> requests = WaitForRequests(from, 5);
           EXPECT_EQ(1, Count(requests, "/diffs/bases/a.avc.")) << Lines(requests);
           EXPECT_EQ(1, Count(requests, "/bases/a.avc"));
         }
       }},
      {"a damaged packed index gives way to the whole index",
       [&](bool ftp) {
         Publish("brokenpacked");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "brokenpacked",
       [&](bool ftp, RecordingLog& log, size_t from) {
         EXPECT_TRUE(log.Has("Failed to unpack file '")) << log.All();
         if (!ftp) {
           // Two packed indexes, the unpacked bases.xml and the three bases of a first
           // installation make six.
           const std::vector<std::string> requests = WaitForRequests(from, 6);
           EXPECT_EQ(1, Count(requests, "/index/bases.xml.qvz")) << Lines(requests);
           // Compares whole paths, because Count would take "/index/bases.xml.qvz" as a match for
           // "/index/bases.xml" too.
           EXPECT_EQ(1, std::count(requests.begin(), requests.end(), "/index/bases.xml"));
         }
       }},
      {"a dead first source falls over to the second",
       [&](bool ftp) {
         Publish("v1");
         return std::vector<std::string>{deadUrl, Url(ftp)};
       },
       nullptr, kUpdSuccess, "v1",
       [&](bool ftp, RecordingLog& log, size_t) {
         EXPECT_TRUE(log.Has("Downloading files from 'user defined URL " + Url(ftp))) << log.All();
         // The event carries the code 44 and the address of the chosen source. The working source
         // must be chosen exactly once.
         EXPECT_EQ(1u, std::count(lastEvents_.begin(), lastEvents_.end(), "44:" + Url(ftp)));
       }},
      {"a source without a mandatory file is left for the next",
       [&](bool ftp) {
         // The good source goes to the root first, since publishing there would remove "broken/"
         // again.
         Publish("v1");
         Publish("v1", "broken/");
         // Removed after publishing, so the index still names b.avc and the run finds out only
         // when it asks for the file.
         unlink((root_ + "/srv/broken/bases/b.avc").c_str());
         return std::vector<std::string>{Url(ftp, "broken/"), Url(ftp)};
       },
       nullptr, kUpdSuccess, "v1",
       [&](bool, RecordingLog& log, size_t) {
         EXPECT_TRUE(log.Has("Error: missing mandatory file 'bases/b.avc'")) << log.All();
       }},
      {"a damaged file on a source is refused and taken from the next",
       [&](bool ftp) {
         Publish("v1");
         Publish("v1", "broken/");
         // Other bytes of the same length: the size of 3000 still fits the index, so it is the MD5
         // that gives the file away.
         WriteFile(root_ + "/srv/broken/bases/a.avc", FileBytes(3000, 9));
         return std::vector<std::string>{Url(ftp, "broken/"), Url(ftp)};
       },
       nullptr, kUpdSuccess, "v1",
       [&](bool, RecordingLog& log, size_t) {
         // After a refused file the index is read again, in case the source changed during the
         // download. Here the date is unchanged, so the run moves on to the next source.
         EXPECT_TRUE(log.Has("Try the same source second time to check if bases version changed"))
             << log.All();
         EXPECT_TRUE(log.Has("Index downloaded second time, but the version on the source is the same"));
       }},
      {"a damaged installed file is fetched again",
       [&](bool ftp) {
         install("v1", ftp);
         // The length stays 3000 and the installed indexes are intact, so the damage shows only
         // when the content is checked.
         WriteFile(Installed() + "a.avc", FileBytes(3000, 9));
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdSuccess, "v1",
       [&](bool ftp, RecordingLog& log, size_t from) {
         // The source has the same date as the installed set. Because the local files did not pass
         // their check, the run does not end as up to date but repairs the set.
         EXPECT_TRUE(log.Has("*** Failed to enumerate local files, because 'Invalid file signature'"))
             << log.All();
         if (!ftp) {
           const std::vector<std::string> requests = WaitForRequests(from, 3);
           // The damaged file comes whole, since v1 offers no differences to rebuild it from.
           EXPECT_EQ(1, Count(requests, "/bases/a.avc")) << Lines(requests);
         }
       }},
      {"an index naming a path outside the bases folder changes nothing",
       [&](bool ftp) {
         install("v1", ftp);
         // The date is later than that of v1, so the index is not put aside as already installed
         // and its entries are really examined. The option makes the index name "../a.avc".
         MakeVersion("hostile", "14122026 1000", {{"a.avc", FileBytes(10, 7)}},
                     [](UpdateSourceOptions& options) { options.corruptName = {"a.avc"}; });
         Publish("hostile");
         WriteFile(root_ + "/srv/a.avc", FileBytes(10, 7));  // where "../a.avc" would lead
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdIndexDamaged, "v1",
       [&](bool, RecordingLog& log, size_t) {
         EXPECT_TRUE(log.Has("Invalid file name '../a.avc'")) << log.All();
         // With the installed folder directly under root_, this is where "../a.avc" would have
         // been written.
         EXPECT_FALSE(FileExists(root_ + "/a.avc"));
       }},
      {"an index whose local path leaves the product changes nothing",
       [&](bool ftp) {
         install("v1", ftp);
         // The path would lead from the installed folder to root_/outside, which the check below
         // looks for. The later date again makes the run go on to the entries.
         MakeVersion("hostile", "14122026 1000", {{"a.avc", FileBytes(10, 7)}},
                     [](UpdateSourceOptions& options) { options.localPath = "%UpdateRoot%../outside/"; });
         Publish("hostile");
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdIndexDamaged, "v1",
       [&](bool, RecordingLog& log, size_t) {
         EXPECT_TRUE(log.Has("lies outside")) << log.All();
         EXPECT_FALSE(FileExists(root_ + "/outside"));
       }},
      {"an index stating a huge size ends with the size check",
       [&](bool ftp) {
         install("v1", ftp);
         Publish("v2");
         // Without its packed form, so that the edited index is the one read.
         unlink((root_ + "/srv/index/bases.xml.qvz").c_str());
         const std::string index = root_ + "/srv/index/bases.xml";
         std::string text = ReadFile(index);
         // d.avc has 900 bytes, and this text picks its entry out of the index.
         const std::string size = "FileSize=\"900\"";  // d.avc
         // The new number is 647 below the largest 32-bit signed value, so it is still positive
         // when read into one. The entry's MD5 and the file itself stay as they were.
         text.replace(text.find(size), size.size(), "FileSize=\"2147483000\"");
         WriteFile(index, text);
         return std::vector<std::string>{Url(ftp)};
       },
       nullptr, kUpdInvalidSignature, "v1",
       [&](bool, RecordingLog& log, size_t) {
         // The 900 bytes received do not match the stated size. The run then ends without
         // installing anything, so the set stays v1 as a whole.
         EXPECT_TRUE(log.Has("File '" + Work() + "/tmp/updateTemp/bases/d.avc' size mismatch")) << log.All();
       }},
      {"the host cancels while files are fetched",
       [&](bool ftp) {
         // The preparing update runs without the row's host function. The cancelling answer
         // therefore affects only the run under test.
         install("v1", ftp);
         Publish("v2");
         return std::vector<std::string>{Url(ftp)};
       },
       [](UpdateHost& host) { host.callbacks.answers[kRequestContinueDownload] = 1; }, kUpdCanceled, "v1",
       [&](bool, RecordingLog&, size_t) {
         // A run that did not succeed keeps its temporary folder for the next.
         EXPECT_TRUE(FileExists(Work() + "/tmp/updateTemp"));
       }},
      {"request 174 answered 1 changes nothing",
       [&](bool ftp) {
         install("v1", ftp);
         // v2 is newer than the installed v1, so there are files to replace and the host is asked
         // about it.
         Publish("v2");
         return std::vector<std::string>{Url(ftp)};
       },
       [](UpdateHost& host) { host.callbacks.answers[kRequestReplaceFiles] = 1; }, kUpdBasesCheckRefused,
       "v1",
       [&](bool, RecordingLog&, size_t) {
         // The question is put once for the whole set, and the refusal is reported once.
         EXPECT_EQ(1, std::count(lastRequests_.begin(), lastRequests_.end(), kRequestReplaceFiles));
         EXPECT_EQ(1, std::count(lastEvents_.begin(), lastEvents_.end(), "39:"));
       }},
  };

  for (bool ftp : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(ftp ? "pyftpdlib: " : "nginx: ") + row.what);
      // Each row starts with no installed files and no leftover temporary or rollback data, so
      // rows do not depend on their order.
      testsupport::RemoveTree(Installed());
      testsupport::RemoveTree(Work());
      testsupport::RemoveTree(root_ + "/srv/broken");
      // Must come before LogSize, so that the requests of the preparing update are not counted.
      const std::vector<std::string> urls = row.arrange(ftp);
      // A failed preparation makes the remaining rows pointless, so the whole table ends here.
      if (HasFatalFailure()) return;
      const size_t from = LogSize();
      RecordingLog log;
      EXPECT_EQ(row.result, Run(urls, log, row.host)) << log.All();
      // The digests of the source are taken now, after arrange, because some rows generate a
      // source on the way.
      EXPECT_EQ(Listing(SourceDigests(root_ + "/" + row.expectInstalled)), Listing(Digests(Installed())));
      row.check(ftp, log, from);
    }
  }
}

// The retranslation mirrors a source into a folder, which then serves as a
// source itself.
TEST_F(UpdateScenarioTest, RetranslationMirrorServesAsASource) {
  Publish("v1");
  const std::string mirror = root_ + "/mirror/";
  for (bool ftp : {false, true}) {
    SCOPED_TRACE(ftp ? "pyftpdlib" : "nginx");
    testsupport::RemoveTree(mirror);
    testsupport::RemoveTree(Work());
    // The second run of each round installs v1 here, so without this the next round would start
    // with an installed set.
    testsupport::RemoveTree(Installed());
    RecordingLog log;
    const int result = Run({Url(ftp)}, log, [&](UpdateHost& host) {
      // Configure has asked for bases. Clearing the request leaves the retranslation as the only
      // operation.
      host.settingsData.m_updateObjects = UpdateObjects();
      host.settingsData.m_retranslationRequested = true;
      host.settingsData.m_retranslationObjects.bases = true;
      host.settingsData.m_retranslationFolder = mirror;
    });
    // The run as a whole says that only a retranslation took place. Whether the mirroring worked
    // is reported separately in the journal.
    EXPECT_EQ(kUpdRetranslationOnly, result) << log.All();
    EXPECT_EQ(std::vector<int>{kUpdSuccess}, lastRetranslationResults_);
    // The primary index came into the update's temporary folder, which only
    // the update removes.
    EXPECT_TRUE(FileExists(Work() + "/tmp/updateTemp/index/master.xml"));
    // The mirror holds the unpacked indexes, so the source's packed ones are left out on one side
    // only.
    EXPECT_EQ(IndexDigests(root_ + "/v1/index"), Digests(mirror + "index"));
    EXPECT_EQ(Digests(root_ + "/v1/bases"), Digests(mirror + "bases"));
    EXPECT_FALSE(FileExists(Installed() + "a.avc"));

    RecordingLog second;
    // The mirror is given as a plain folder, so this installation needs neither server.
    EXPECT_EQ(kUpdSuccess, Run({mirror}, second)) << second.All();
    EXPECT_EQ(Listing(SourceDigests(root_ + "/v1")), Listing(Digests(Installed())));
  }
}

// Both operations in one run: a source without a primary index is left for
// the next, where the retranslation goes first and the update then takes
// the mirrored files as local copies.
TEST_F(UpdateScenarioTest, UpdateAndRetranslationTogether) {
  Publish("v1");
  const std::string mirror = root_ + "/mirror/";
  const std::string empty = root_ + "/empty/";
  // The folder exists but holds nothing, so the first source fails for want of an index and not
  // because it cannot be reached.
  RunCommand("mkdir -p '" + empty + "'");
  RecordingLog log;
  const size_t from = LogSize();
  const int result = Run({empty, Url(false)}, log, [&](UpdateHost& host) {
    host.settingsData.m_retranslationRequested = true;
    host.settingsData.m_retranslationObjects.bases = true;
    host.settingsData.m_retranslationFolder = mirror;
  });
  EXPECT_EQ(kUpdSuccess, result) << log.All();
  std::vector<std::string> steps;  // operations started and sources chosen
  for (const std::string& event : lastEvents_) {
    if (event.compare(0, 3, "44:") == 0 || event == "53:" || event == "55:") steps.push_back(event);
  }
  // Both operations start before a source is chosen, and each source is chosen once for the two
  // together.
  EXPECT_EQ((std::vector<std::string>{"55:", "53:", "44:" + empty, "44:" + Url(false)}), steps);
  EXPECT_EQ(Listing(SourceDigests(root_ + "/v1")), Listing(Digests(Installed())));
  EXPECT_EQ(Digests(root_ + "/v1/bases"), Digests(mirror + "bases"));
  const std::string all = log.All();
  // The order decides where the files come from: the update can take local copies only if the
  // retranslation has already stored them.
  EXPECT_LT(all.find("download retranslation bases operation started"),
            all.find("download update bases operation started"));
  // Each file came over the network once.
  const std::vector<std::string> requests = WaitForRequests(from, 5);
  // Two packed indexes and three bases make the five requests. A second request for a.avc would
  // mean that the update did not use the mirrored copy.
  EXPECT_EQ(1, Count(requests, "/bases/a.avc")) << Lines(requests);
  EXPECT_EQ(1, Count(requests, "/bases/b.avc"));
}

// A source without a primary index, whose files lie at its root: the host
// names the index to read instead, and the installed version is read back
// through the same substitute.
TEST_F(UpdateScenarioTest, SubstitutedPrimaryIndex) {
  const std::string source = root_ + "/plain/";
  RunCommand("mkdir -p '" + source + "' && cp '" + root_ + "/v1/index/bases.xml' '" + root_ +
             "/v1/bases/'*.avc '" + source + "'");
  // The relative path says "index/", though the file lies at the root of the source. The run below
  // must therefore switch to the plain structure to find it.
  FileInfo substitute(STRING("bases.xml"), STRING("index/"), kUpdateTypeIndex, true);
  // The index is installed beside the bases in the product's root, where the later run looks for
  // it.
  substitute.m_originalPath = STRING("%UpdateRoot%");
  auto substitutes = [&](int answer) {
    // The answer is captured by value, because the parameter is gone when the inner function runs.
    // The substitute is a local of the test and outlives both.
    return [&, answer](UpdateHost& host) {
      host.callbacks.answers[kRequestNoPrimaryIndex] = answer;
      host.m_substitutedIndexes = {substitute};
    };
  };
  RecordingLog refused;
  // With answer 1 the offered substitute is not used, although it is set, and the missing primary
  // index ends the run.
  EXPECT_EQ(kUpdFileNotOnSource, Run({source}, refused, substitutes(1))) << refused.All();
  EXPECT_TRUE(refused.Has("Application does not substitute primary index"));
  EXPECT_TRUE(Digests(Installed()).empty());

  RecordingLog log;
  EXPECT_EQ(kUpdSuccess, Run({source}, log, substitutes(0))) << log.All();
  EXPECT_TRUE(
      log.Has("Force plain structure update source, because substitute index can locate only on plain "
              "structure"));
  std::map<std::string, std::string> expected = SourceDigests(root_ + "/v1");
  // This source has no primary index, so none is expected in the installed set either.
  expected.erase("master.xml");
  EXPECT_EQ(Listing(expected), Listing(Digests(Installed())));

  RecordingLog again;
  // The second run finds the installed version although there is no master.xml on disk, which
  // works only through the substitute.
  EXPECT_EQ(kUpdFilesUpToDate, Run({source}, again, substitutes(0))) << again.All();
  EXPECT_TRUE(again.Has("trying to enumerate local files from substitute index"));
}

// A run killed while it replaced files leaves its transaction journal; the
// next run puts the old files back before it does anything else, even when
// it then replaces nothing.
TEST_F(UpdateScenarioTest, KilledRunIsRecoveredFirst) {
  {
    Publish("v1");
    RecordingLog log;
    ASSERT_EQ(0, Run({Url(false)}, log)) << log.All();
  }
  Publish("v2");
  const std::string journalPath = Work() + "/rollback/" + UpdaterTransaction::kJournalName;
  // Output still waiting in the buffers would be copied into the child and could then be written
  // twice.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends after the second installed file was renamed into place.
    int renames = 0;
    // Set in the child process only, so the parent's later run works without it.
    SetTransactionFaultHook([&](TransactionStep step, const std::string& path) {
      // Renames of the journal itself are not counted. Two files are in place at the fourth
      // rename, which makes two renames for each file. _exit ends the process without running
      // destructors, so nothing gets a chance to clean up or roll back.
      if (step == TransactionStep::kRename && path != journalPath && ++renames == 4) _exit(7);
      return true;
    });
    RecordingLog log;
    Run({Url(false)}, log);
    // A child that gets this far was not stopped by the hook, and its code 0 fails the check for 7
    // in the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_EQ(7, WEXITSTATUS(status));
  ASSERT_TRUE(FileExists(journalPath));
  // Confirms that the kill left a mixed set. Without this the recovery below would have nothing to
  // prove.
  ASSERT_NE(Listing(SourceDigests(root_ + "/v1")), Listing(Digests(Installed())));

  RecordingLog log;
  // Answer 1 keeps the run from replacing files itself, so the return to v1 can only come from the
  // recovery.
  EXPECT_EQ(
      kUpdBasesCheckRefused,
      Run({Url(false)}, log, [](UpdateHost& host) { host.callbacks.answers[kRequestReplaceFiles] = 1; }))
      << log.All();
  EXPECT_TRUE(log.Has("Unfinished file transaction found")) << log.All();
  // The journal must go once the files are back, or the next run would find an unfinished
  // transaction again.
  EXPECT_FALSE(FileExists(journalPath));
  EXPECT_EQ(Listing(SourceDigests(root_ + "/v1")), Listing(Digests(Installed())));
}

// An HTTP server whose primary index gets a new date on every request and
// names a secondary index that it lacks; it writes each requested path to
// its log.
const char kChangingSource[] = R"(import http.server, sys
count = 0
log = open(sys.argv[2], 'a')
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global count
        log.write(self.path + '\n')
        log.flush()
        body = b''
        status = 404
        if self.path == '/index/master.xml':
            date = '14122026 08%02d' % count
            count += 1
            status = 200
            body = ('<?xml version="1.0"?>\n<UpdateFiles UpdateDate="%s">\n<FileDescription UpdateType="desc" '
                    'UpdateObligation="mandatory" Filename="bases.xml" RelativeSrvPath="index" '
                    'LocalPath="%%UpdateRoot%%" FileDate="%s"/>\n</UpdateFiles>\n' % (date, date)).encode()
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)";

// A source whose index date changes on every fetch is tried a second time
// once, then left.
TEST(UpdateOperationTest, SameSourceIsTriedAgainAtMostOnce) {
  testsupport::TempDir dir;
  // The script dates its first index 14122026 0800 and the next one 0801, and answers 404 for
  // anything else, bases.xml included. Each try thus fails at the same file but sees a new date.
  WriteFile(dir.path() + "/server.py", kChangingSource);
  const int port = testsupport::FreeLoopbackPort();
  PeerProcess server;
  ASSERT_TRUE(server.Start(
      {"/usr/bin/python3", dir.path() + "/server.py", std::to_string(port), dir.path() + "/paths"},
      dir.path() + "/server.out", port))
      << ReadFile(dir.path() + "/server.out");
  ScopedSignatureCheck signatures(kSignVerified);
  RecordingLog log;
  UpdateHost host(&log);
  host.Configure(dir.path() + "/installed/", dir.path() + "/work",
                 {"http://127.0.0.1:" + std::to_string(port) + "/"});
  // As in the fixture's Run, the host answers 1 when asked about a missing file.
  host.callbacks.answers[kRequestMissingFile] = 1;
  EXPECT_EQ(kUpdFileNotOnSource, host.Update()) << log.All();
  // The second try reads the new index; the missing file's result stands.
  const std::string paths = ReadFile(dir.path() + "/paths");
  size_t fetched = 0;
  // The newline is part of the search text, so a request for the packed "/index/master.xml.qvz" is
  // not counted.
  for (size_t at = paths.find("/index/master.xml\n"); at != std::string::npos;
       at = paths.find("/index/master.xml\n", at + 1)) {
    ++fetched;
  }
  EXPECT_EQ(2u, fetched) << paths;
  EXPECT_TRUE(
      log.Has("Try the same source second time to check if bases version changed, current version "
              "14122026 0800"));
  // The second index is dated 0801. Such a line would announce a third try, which must not happen
  // even though the date changed again.
  EXPECT_FALSE(log.Has("current version 14122026 0801"));
  // Two tries on one source still give the host one result.
  EXPECT_EQ(std::vector<int>{kUpdFileNotOnSource}, host.journal->updateResults);
}

// Outcomes decided before any source is tried, and the result the host sees.
TEST(UpdateOperationTest, OutcomesBeforeAnySource) {
  // Events, update results and retranslation results are compared in full, so an extra report
  // fails as well as a missing one.
  struct Case {
    const char* what;
    std::function<void(UpdateHost&)> adjust;
    int result;
    std::vector<std::string> events;
    std::vector<int> updateResults;
    std::vector<int> retranslationResults;
  };
  // An operation that was requested reports its own end, "54:" for the update and "56:" for the
  // retranslation, and its own result. With nothing requested there is no report at all. When both
  // are cancelled, the retranslation reports first.
  const Case cases[] = {
      {"nothing requested",
       [](UpdateHost& host) { host.settingsData.m_updateObjects = UpdateObjects(); },
       kUpdNothingRequested,
       {},
       {},
       {}},
      {"no source", [](UpdateHost& host) { host.sourceUrls.clear(); }, kUpdNoValidSource, {"54:"}, {9}, {}},
      {"host cancels both operations",
       [](UpdateHost& host) {
         host.callbacks.answers[kRequestContinueUpdate] = 1;
         host.settingsData.m_retranslationRequested = true;
         host.settingsData.m_retranslationObjects.bases = true;
       },
       kUpdCanceled,
       {"56:", "54:"},
       {19},
       {19}},
      {"retranslation only, nothing to mirror from",
       [](UpdateHost& host) {
         host.sourceUrls.clear();
         host.settingsData.m_updateObjects = UpdateObjects();
         host.settingsData.m_retranslationRequested = true;
         host.settingsData.m_retranslationObjects.bases = true;
       },
       kUpdNoValidSource,
       {"56:"},
       {},
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    RecordingLog log;
    UpdateHost host(&log);
    // The address leads to a folder that does not exist. The rows end before it would be tried, or
    // clear the list of sources.
    host.Configure(dir.path() + "/installed/", dir.path() + "/work", {dir.path() + "/nowhere/"});
    host.settingsData.m_retranslationFolder = dir.path() + "/mirror/";
    // Runs last, so a row can take back what Configure has set.
    c.adjust(host);
    EXPECT_EQ(c.result, host.Update()) << log.All();
    // The journal exists even when nothing was requested, so the run must create it before it
    // decides on an outcome.
    EXPECT_EQ(c.events, host.journal->events);
    EXPECT_EQ(c.updateResults, host.journal->updateResults);
    EXPECT_EQ(c.retranslationResults, host.journal->retranslationResults);
  }
}

// One minute either way is enough: 0801 is newer and goes ahead, 0800 is the same version, and
// 0759 is older than the installed bases.
TEST(UpdateOperationTest, IndexVersionAgainstTheInstalledOne) {
  UpdateHost host;
  // The comparison needs only the index date, so the reader is built without product, settings,
  // log, journal or callbacks.
  UpdateInfo info(nullptr, nullptr, nullptr, nullptr, nullptr, 0, false);
  host.m_localBasesDate = static_cast<int32_t>(ParseDate(STRING("14122026 0800")));
  const struct {
    const char* date;
    int result;
  } cases[] = {{"14122026 0801", kUpdSuccess},
               {"14122026 0800", kUpdFilesUpToDate},
               {"14122026 0759", kUpdLocalBasesNewer}};
  for (const auto& c : cases) {
    info.SetIndexDate(STRING(c.date));
    EXPECT_EQ(c.result, host.CompareIndexVersion(info)) << c.date;
  }
  // Neither side has a date: the same version.
  host.m_localBasesDate = 0;
  info.SetIndexDate(STRING());
  EXPECT_EQ(kUpdFilesUpToDate, host.CompareIndexVersion(info));
}

}  // namespace
