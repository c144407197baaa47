// The download chain of one entry against generated sources served by nginx
// and as a folder: local copies, chains of difference files, packed indexes
// and the whole file, with the limits that keep a hostile or broken source
// from holding or misleading the updater.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/Md5.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Version `n` of a file: the one before with a few bytes changed.
std::string Version(const std::string& first, int n) {
  std::string data = first;
  for (int v = 1; v < n; ++v) {
    for (size_t i = 0; i < 40; ++i) data[(v * 977 + i) % data.size()] = static_cast<char>('A' + v);
  }
  return data;
}

std::string DifferenceName(const std::string& name, const std::string& base) {
  uint8_t digest[16];
  Md5Buffer(base.data(), static_cast<int>(base.size()), digest);
  return name + "." + DifferenceNameCode(digest);
}

// A signature check that refuses the first `refusals` files and lets the
// others through.
int refusals = 0;
int RefuseFirst(const char*, char* verifiedText) {
  if (refusals > 0) {
    --refusals;
    return kSignNotVerified;
  }
  memset(verifiedText, 0, kSignatureTextSize + 1);
  memset(verifiedText, 'F', kSignatureTextSize);
  return kSignVerified;
}

void MakeFolder(const std::string& path) { testsupport::RunCommand("mkdir -p '" + path + "'"); }

// Sources with several versions of "a.avc" (20000 bytes) and "b.avc", each
// source with difference files from every earlier version, its indexes
// also packed; nginx serves the newest. Data files are proven by MD5 and
// size; every index is let through by the stand-in signature check.
class DownloadChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    installed_ = dir_.path() + "/installed/";
    MakeFolder(dir_.path() + "/nginx");
    first_ = FileBytes(20000, 1);
    b_ = FileBytes(3000, 7);
    // v1 .. v3 of a.avc, b.avc unchanged.
    for (int v = 1; v <= 3; ++v) {
      const std::string in = dir_.path() + "/in" + std::to_string(v);
      MakeFolder(in);
      WriteFile(in + "/a.avc", Version(first_, v));
      WriteFile(in + "/b.avc", b_);
    }
    ASSERT_TRUE(Generate("src", 3, {1, 2}));
    nginxPort_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartNginx(nginx_, dir_.path() + "/nginx", dir_.path() + "/src/", nginxPort_))
        << ReadFile(dir_.path() + "/nginx/error.log");
    url_ = "http://127.0.0.1:" + std::to_string(nginxPort_) + "/";
  }

  // A source of version `current` of the input with differences from the
  // listed earlier input versions; `adjust` changes its options.
  bool Generate(const std::string& name, int current, const std::vector<int>& previous,
                void (*adjust)(UpdateSourceOptions&) = nullptr) {
    UpdateSourceOptions options;
    options.inputFolder = dir_.path() + "/in" + std::to_string(current);
    options.outputFolder = dir_.path() + "/" + name;
    options.date = "14122026 0800";
    options.localPath = installed_;
    options.packIndexes = true;
    for (int v : previous) options.previousFolders.push_back(dir_.path() + "/in" + std::to_string(v));
    if (adjust) adjust(options);
    std::string error;
    if (!MakeUpdateSource(options, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }

  std::map<std::string, FileInfo> Entries(const std::string& source) {
    std::map<std::string, FileInfo> entries;
    MapStringStringWrapper variables;
    variables.Add("%UpdateRoot%", installed_);
    for (const char* index : {"index/bases.xml", "index/master.xml"}) {
      std::vector<FileInfo> files;
      IndexFileXMLParser parser(&files, &variables, nullptr);
      const std::string text = ReadFile(dir_.path() + "/" + source + "/" + index);
      LAX::XmlReader reader(text.data(), text.size());
      EXPECT_TRUE(parser.Parse(reader, 0)) << index;
      for (const FileInfo& file : files) entries[file.m_name.GetString()] = file;
    }
    return entries;
  }

  // An updater on `url` whose temporary folders are new and whose installed
  // files are the given ones.
  void Prepare(CoreTestUpdater& updater, const std::string& url,
               const std::map<std::string, std::string>& files) {
    testsupport::RemoveTree(dir_.path() + "/tmp");
    testsupport::RemoveTree(installed_);
    MakeFolder(installed_);
    for (const auto& file : files) WriteFile(installed_ + file.first, file.second);
    updater.settings->data.m_tempFolder = dir_.path() + "/tmp/";
    updater.SetNetworkTimeout(10);
    updater.m_sources.AddSources(kSourceUserUrl, url, false);
    updater.m_sources.Rewind(false);
  }

  // The request lines nginx logged for paths starting with `prefix`, after
  // a marker request has shown that every earlier request is logged.
  std::vector<std::string> Requests(CoreTestUpdater& updater, const std::string& prefix) {
    const std::string marker = "marker" + std::to_string(++markers_);
    updater.DownloadFromSource(FileInfo(marker, "/"), dir_.path() + "/marker/");
    const std::string log = dir_.path() + "/nginx/access.log";
    for (int i = 0; i < 300 && ReadFile(log).find(marker) == std::string::npos; ++i) usleep(10000);
    std::vector<std::string> found;
    for (const std::string& line : testsupport::ReadLines(log)) {
      const std::string::size_type at = line.find("\"GET " + prefix);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

  // Forgets what nginx logged so far.
  void ClearRequests() {
    const std::string log = dir_.path() + "/nginx/access.log";
    if (FileExists(log)) truncate(log.c_str(), 0);
  }

  TempDir dir_;
  std::string installed_, first_, b_, url_;
  PeerProcess nginx_;
  int nginxPort_ = 0;
  int markers_ = 0;
  ScopedSignatureCheck signatures_{kSignVerified};
};

TEST_F(DownloadChainTest, CheapestFormOfADataFile) {
  const std::map<std::string, FileInfo> entries = Entries("src");
  const FileInfo a = entries.at("a.avc");
  const std::string v1 = Version(first_, 1), v2 = Version(first_, 2), v3 = Version(first_, 3);
  struct Case {
    const char* what;
    const char* installed;  // the installed a.avc; nullptr: none
    std::string content;
    std::vector<std::string> requests;  // paths nginx is asked for, in order
    int nextSteps;                      // "Trying ... next difference file" lines
  };
  const Case cases[] = {
      {"installed copy is current: taken as it is", "a.avc", v3, {}, 0},
      {"one version behind: one difference", "a.avc", v2, {"/diffs/bases/" + DifferenceName("a.avc", v2)}, 0},
      {"two versions behind: a chain of two",
       "a.avc",
       v1,
       {"/diffs/bases/" + DifferenceName("a.avc", v1), "/diffs/bases/" + DifferenceName("a.avc", v2)},
       1},
      {"unknown version: the source has no difference, the whole file comes",
       "a.avc",
       FileBytes(20000, 9),
       {"/diffs/bases/" + DifferenceName("a.avc", FileBytes(20000, 9)), "/bases/a.avc"},
       0},
      {"nothing installed: no difference is asked for", nullptr, "", {"/bases/a.avc"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    std::map<std::string, std::string> files;
    if (c.installed) files[c.installed] = c.content;
    Prepare(updater, url_, files);
    ClearRequests();
    ASSERT_EQ(0, updater.DownloadFile(a, false)) << log.All();
    const std::string folder = updater.GetTempFileFolder(a, false).GetString();
    EXPECT_TRUE(v3 == ReadFile(folder + "a.avc"));
    std::vector<std::string> requested;
    for (const std::string& line : Requests(updater, "/")) {
      if (line.find("marker") != std::string::npos) continue;
      requested.push_back(line.substr(5, line.find(' ', 5) - 5));
    }
    EXPECT_EQ(c.requests, requested);
    size_t steps = 0;
    for (const std::string& line : log.lines) {
      if (line.find("Trying to download and apply next difference file") != std::string::npos) ++steps;
    }
    EXPECT_EQ(static_cast<size_t>(c.nextSteps), steps) << log.All();
    // The installed copy is never touched by the download.
    if (c.installed) {
      EXPECT_TRUE(c.content == ReadFile(installed_ + c.installed));
    }
  }
}

// Differences already in the difference folder are used without a transfer;
// a broken one is dropped from there and the whole file fetched.
TEST_F(DownloadChainTest, CachedAndBrokenDifferences) {
  const FileInfo a = Entries("src").at("a.avc");
  const std::string v2 = Version(first_, 2), v3 = Version(first_, 3);
  RecordingLog log;
  CoreTestUpdater updater("Vantor:5.5", &log);
  Prepare(updater, url_, {{"a.avc", v2}});
  const std::string folder = updater.GetTempFileFolder(a, false).GetString();
  const std::string cached = folder + "ForDiff/" + DifferenceName("a.avc", v2);
  MakeFolder(folder + "ForDiff");
  WriteFile(cached, ReadFile(dir_.path() + "/src/diffs/bases/" + DifferenceName("a.avc", v2)));
  ClearRequests();
  EXPECT_TRUE(updater.DownloadByDifference(installed_ + "a.avc", a, folder)) << log.All();
  EXPECT_TRUE(v3 == ReadFile(folder + "a.avc"));
  EXPECT_TRUE(log.Has("using difference file from local cache '" + cached + "'"));
  EXPECT_TRUE(Requests(updater, "/diffs/").empty());

  std::string broken = ReadFile(cached);
  broken[broken.size() / 2] ^= 1;
  WriteFile(cached, broken);
  unlink((folder + "a.avc").c_str());
  EXPECT_FALSE(updater.DownloadByDifference(installed_ + "a.avc", a, folder));
  EXPECT_TRUE(log.Has("Failed to apply difference on file")) << log.All();
  EXPECT_FALSE(FileExists(cached));
  EXPECT_EQ(0, updater.DownloadFile(a, false));
  EXPECT_TRUE(v3 == ReadFile(folder + "a.avc"));

  // The same from a source whose differences are spoiled.
  ASSERT_TRUE(
      Generate("spoiled", 3, {1, 2}, [](UpdateSourceOptions& o) { o.corruptDifference.insert("a.avc"); }));
  RecordingLog log2;
  CoreTestUpdater second("Vantor:5.5", &log2);
  Prepare(second, dir_.path() + "/spoiled/", {{"a.avc", v2}});
  EXPECT_EQ(0, second.DownloadFile(a, false)) << log2.All();
  EXPECT_TRUE(log2.Has("Failed to apply difference on file")) << log2.All();
  EXPECT_TRUE(log2.Has("downloaded with Regetting facility and checked successfully"));
  EXPECT_TRUE(v3 == ReadFile(folder + "a.avc"));
}

// Differences that run in a circle, or a chain longer than the step limit,
// end in the whole file; so does a difference larger than its cap, whose
// transfer stops at the cap.
TEST_F(DownloadChainTest, ChainsThatWouldNeverEnd) {
  const std::string v1 = Version(first_, 1), v2 = Version(first_, 2), v3 = Version(first_, 3);
  // The differences lead v1 to v2 and v2 back to v1.
  ASSERT_TRUE(Generate("cycle", 3, {1, 2, 1}));
  ASSERT_TRUE(FileExists(dir_.path() + "/cycle/diffs/bases/" + DifferenceName("a.avc", v2)));
  const FileInfo a = Entries("cycle").at("a.avc");
  {
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, dir_.path() + "/cycle/", {{"a.avc", v1}});
    EXPECT_EQ(0, updater.DownloadFile(a, false)) << log.All();
    EXPECT_TRUE(log.Has("lead back to a version met before, the whole file is used")) << log.All();
    EXPECT_TRUE(v3 == ReadFile(updater.GetTempFileFolder(a, false).GetString() + "a.avc"));
  }

  // kMaxDifferenceSteps + 2 versions: the first needs one step too many,
  // the second exactly the limit.
  const int versions = kMaxDifferenceSteps + 2;
  std::vector<int> previous;
  for (int v = 1; v < versions; ++v) {
    const std::string in = dir_.path() + "/in" + std::to_string(v);
    MakeFolder(in);
    WriteFile(in + "/a.avc", Version(first_, v));
    previous.push_back(v);
  }
  MakeFolder(dir_.path() + "/in" + std::to_string(versions));
  WriteFile(dir_.path() + "/in" + std::to_string(versions) + "/a.avc", Version(first_, versions));
  ASSERT_TRUE(Generate("long", versions, previous));
  const FileInfo last = Entries("long").at("a.avc");
  for (int start : {1, 2}) {
    SCOPED_TRACE(start);
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, dir_.path() + "/long/", {{"a.avc", Version(first_, start)}});
    EXPECT_EQ(0, updater.DownloadFile(last, false)) << log.All();
    EXPECT_EQ(start == 1, log.Has("need more than " + std::to_string(kMaxDifferenceSteps) +
                                  " steps, the whole file is used"))
        << log.All();
    EXPECT_EQ(start == 1, log.Has("downloaded with Regetting facility and checked successfully"));
    EXPECT_TRUE(Version(first_, versions) ==
                ReadFile(updater.GetTempFileFolder(last, false).GetString() + "a.avc"));
  }

  // A difference far larger than the file it stands for.
  const FileInfo b = Entries("src").at("b.avc");
  const std::string other = FileBytes(3000, 8);
  const std::string hostile = dir_.path() + "/src/diffs/bases/" + DifferenceName("b.avc", other);
  WriteFile(hostile, std::string(3000 + kDifferenceSizeMargin + 50000, 'D'));
  RecordingLog log;
  CoreTestUpdater updater("Vantor:5.5", &log);
  Prepare(updater, url_, {{"b.avc", other}});
  EXPECT_EQ(0, updater.DownloadFile(b, false)) << log.All();
  EXPECT_TRUE(b_ == ReadFile(updater.GetTempFileFolder(b, false).GetString() + "b.avc"));
  const std::string cached =
      updater.GetTempFileFolder(b, false).GetString() + "ForDiff/" + DifferenceName("b.avc", other);
  if (FileExists(cached)) {
    EXPECT_LE(ReadFile(cached).size(), 3000 + kDifferenceSizeMargin);
  }
  unlink(hostile.c_str());
}

TEST_F(DownloadChainTest, PackedIndexes) {
  std::map<std::string, FileInfo> entries = Entries("src");
  const FileInfo secondary = entries.at("bases.xml");
  const FileInfo primary("master.xml", "index/", kUpdateTypeIndex, true);
  const std::string index = ReadFile(dir_.path() + "/src/index/bases.xml");
  {
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, url_, {});
    ClearRequests();
    EXPECT_EQ(0, updater.DownloadFile(secondary, false)) << log.All();
    const std::string folder = updater.GetTempFileFolder(secondary, false).GetString();
    EXPECT_EQ(index, ReadFile(folder + "bases.xml"));
    EXPECT_TRUE(log.Has("has been got and checked with archive facility")) << log.All();
    const std::vector<std::string> requests = Requests(updater, "/index/");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, requests[0].find("\"GET /index/bases.xml.qvz ")) << requests[0];
  }
  {
    // A stale packed primary index is not continued: fetched anew from byte 0.
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, url_, {});
    const std::string folder = updater.GetTempFileFolder(primary, false).GetString();
    MakeFolder(folder);
    WriteFile(folder + "master.xml.qvz", "stale bytes of an earlier run");
    ClearRequests();
    EXPECT_EQ(0, updater.DownloadFile(primary, false)) << log.All();
    EXPECT_EQ(ReadFile(dir_.path() + "/src/index/master.xml"), ReadFile(folder + "master.xml"));
    const std::vector<std::string> requests = Requests(updater, "/index/");
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("range=\"-\"")) << requests[0];
  }

  struct Case {
    const char* what;
    void (*adjust)(UpdateSourceOptions&);
    int refusals;  // signature checks refused before the others pass
    const char* logged;
  };
  const Case cases[] = {
      {"broken packed index", [](UpdateSourceOptions& o) { o.corruptPacked.insert("bases.xml"); }, 0,
       "Failed to unpack file"},
      {"no packed index on the source", [](UpdateSourceOptions& o) { o.packIndexes = false; }, 0,
       "file not found on server"},
      {"packed index that fails its check", nullptr, 1, "Invalid signature for file"},
  };
  int variant = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "variant" + std::to_string(++variant);
    ASSERT_TRUE(Generate(name, 3, {}, c.adjust));
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, dir_.path() + "/" + name + "/", {});
    const std::string folder = updater.GetTempFileFolder(secondary, false).GetString();
    refusals = c.refusals;
    const DataFileSignatureCheck previous = SetDataFileSignatureCheck(&RefuseFirst);
    EXPECT_EQ(0, updater.DownloadFile(secondary, false)) << log.All();
    SetDataFileSignatureCheck(previous);
    EXPECT_EQ(ReadFile(dir_.path() + "/" + name + "/index/bases.xml"), ReadFile(folder + "bases.xml"));
    EXPECT_TRUE(log.Has(c.logged)) << log.All();
    EXPECT_TRUE(log.Has("downloaded with Regetting facility and checked successfully")) << log.All();
    // A packed file that gave nothing usable is not kept to be continued.
    EXPECT_FALSE(FileExists(folder + "bases.xml.qvz"));
  }
}

// A whole download that fails is reported to the journal with the path on
// the source; a network failure of the packed form ends the file at once.
TEST_F(DownloadChainTest, FailuresOfTheWholeFile) {
  FileInfo gone = Entries("src").at("a.avc");
  gone.m_name = "gone.avc";
  RecordingLog log;
  CoreTestUpdater updater("Vantor:5.5", &log);
  Prepare(updater, url_, {});
  EXPECT_EQ(kUpdFileNotOnSource, updater.DownloadFile(gone, false));
  EXPECT_EQ("6:bases/gone.avc", updater.journal->events.back());

  // Nothing listens on this port.
  const FileInfo secondary = Entries("src").at("bases.xml");
  CoreTestUpdater dead("Vantor:5.5", &log);
  Prepare(dead, "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/", {});
  const int result = dead.DownloadFile(secondary, false);
  EXPECT_TRUE(IsNetworkFailure(result)) << result;
  EXPECT_FALSE(log.Has("Regetting")) << log.All();
}

}  // namespace
