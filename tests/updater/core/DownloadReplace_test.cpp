// Download and replace of one mode: an installed set of version 1 (a.avc,
// b.avc, d.avc with their indexes) meets a folder source of version 2 (a.avc
// changed, c.avc new, d.avc dropped) with a difference file for a.avc. The
// files come by their cheapest form, the host may refuse them, and one
// transaction installs them; the rollback copies and list of the previous
// update stay until the new transaction has committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/helper/local_file_common.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The host's lists: what the core hands over, and a list file written into
// the rollback folder with the backups it names, as the front end does.
class RecordingLists : public UpdaterLists {
 public:
  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>& files) override {
    localFiles = files.size();
    return true;
  }
  bool ProcessChangedFiles(const STRING& rollbackFolder, bool) override {
    std::string list;
    for (const ChangedFile& changed : m_changedFiles) {
      const STRING backup = UpdaterTransaction::BackupPath(rollbackFolder, productFolder,
                                                           changed.file.m_localPath, changed.file.m_name);
      list += changed.file.m_name.GetString() + " " + std::to_string(changed.status) + " " +
              (FileExists(backup.GetString()) ? "copy" : "none") + "\n";
    }
    WriteFile(rollbackFolder.GetString() + "rollback.conf", list);
    return true;
  }
  bool ClearChangedFiles() override { return true; }
  bool GetChangedFiles(std::vector<FileInfo>&) override { return true; }

  STRING productFolder;
  size_t localFiles = 0;
};

class ReplaceUpdater : public CoreTestUpdater {
 public:
  explicit ReplaceUpdater(Log* log) : CoreTestUpdater(STRING("Vantor:5.5"), log) {
    m_updateLists = lists = new RecordingLists;
    m_localBasesConsistent = true;
  }
  void SetRetranslationLists(UpdaterLists* lists) { m_retranslationLists = lists; }
  RecordingLists* lists;
};

class DownloadReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/";
    product_ = root_ + "product/";
    rollback_ = root_ + "backup/data/";
    a1_ = FileBytes(20000, 1);
    a2_ = a1_;
    a2_.replace(7000, 50, std::string(50, 'x'));
    const std::map<std::string, std::string> inputs[2] = {
        {{"a.avc", a1_}, {"b.avc", FileBytes(3000, 2)}, {"d.avc", FileBytes(500, 4)}},
        {{"a.avc", a2_}, {"b.avc", FileBytes(3000, 2)}, {"c.avc", FileBytes(800, 3)}}};
    for (int v = 0; v < 2; ++v) {
      const std::string in = root_ + "in" + std::to_string(v + 1);
      testsupport::RunCommand("mkdir -p '" + in + "'");
      for (const auto& file : inputs[v]) WriteFile(in + "/" + file.first, file.second);
      UpdateSourceOptions options;
      options.inputFolder = in;
      options.outputFolder = root_ + "src" + std::to_string(v + 1);
      options.date = v == 0 ? "13122026 0800" : "14122026 0800";
      if (v == 1) options.previousFolders = {root_ + "in1"};
      std::string error;
      ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
    }
  }

  // Installs source `v` flat into the product folder, as a finished update
  // leaves it, and a rollback folder of an earlier update.
  void Install(int v) {
    testsupport::RemoveTree(product_);
    testsupport::RemoveTree(root_ + "backup");
    testsupport::RemoveTree(root_ + "tmp");
    const std::string source = root_ + "src" + std::to_string(v) + "/";
    testsupport::RunCommand("mkdir -p '" + product_ + "' '" + rollback_ + "files' && cp '" + source +
                            "bases/'* '" + source + "index/'* '" + source + "updcfg.xml' '" + product_ + "'");
    WriteFile(rollback_ + "files/old.avc", "copy of an earlier update");
    WriteFile(rollback_ + "rollback.conf", "list of an earlier update\n");
  }

  void Prepare(ReplaceUpdater& updater) {
    updater.product->data.m_rootFolder = product_;
    updater.product->data.m_variables.Add("%UpdateRoot%", product_);
    updater.settings->data.m_tempFolder = root_ + "tmp/";
    updater.settings->data.m_rollbackFolder = rollback_;
    updater.settings->data.m_updateObjects.bases = true;
    updater.lists->productFolder = product_;
    updater.m_sources.AddSources(kSourceUserUrl, root_ + "src2/", false);
    updater.m_sources.Rewind(false);
  }

  // The description of version 2 as the update operation leaves it for this
  // step: the entries of the secondary index, both indexes downloaded and in
  // the transaction.
  void AddEntries(UpdateInfo& info) {
    MapStringStringWrapper variables;
    variables.Add("%UpdateRoot%", product_);
    for (const char* index : {"index/master.xml", "index/bases.xml"}) {
      std::vector<FileInfo> files;
      IndexFileXMLParser parser(&files, &variables, nullptr);
      const std::string text = ReadFile(root_ + "src2/" + index);
      LAX::XmlReader reader(text.data(), text.size());
      EXPECT_TRUE(parser.Parse(reader, 0)) << index;
      info.m_files.insert(info.m_files.end(), files.begin(), files.end());
    }
  }

  int Describe(ReplaceUpdater& updater, UpdateInfo& info, bool mode = false) {
    AddEntries(info);
    FileInfo primary = updater.GetPrimaryIndexInfo(mode);
    std::vector<FileInfo> indexes = {primary};
    for (const FileInfo& file : info.m_files) {
      if (file.m_type == kUpdateTypeIndex) indexes.push_back(file);
    }
    for (const FileInfo& index : indexes) {
      const int r = updater.DownloadFile(index, mode);
      if (r != kUpdSuccess) return r;
      const STRING local = updater.GetLocalFileFolder(index, mode);
      info.m_transaction.AddAtom(FileExists((local + index.m_name).GetString()) ? kFileModified : kFileAdded,
                                 local, updater.GetTempFileFolder(index, mode),
                                 updater.GetRollbackFolder(mode), index);
    }
    return kUpdSuccess;
  }

  testsupport::TempDir dir_;
  std::string root_, product_, rollback_, a1_, a2_;
  // Indexes are let through; data files are proven by MD5 and size.
  ScopedSignatureCheck signatures_{kSignVerified};
};

TEST_F(DownloadReplaceTest, ReplacementAndWhatStopsIt) {
  Install(2);
  const FileSet second = Files(product_);
  struct Case {
    const char* what;
    int answer174;                 // the host's answer to request 174
    std::function<void()> before;  // changes the source or the disk
    TransactionFaultHook fault;    // makes one transaction step fail
    int result;
    bool replaced;  // the product holds version 2 and the rollback folder this run's copies
  };
  const std::string src2 = root_ + "src2/";
  const Case cases[] = {
      {"new version installed", 0, nullptr, nullptr, 0, true},
      {"host refuses the new bases", 1, nullptr, nullptr, kUpdBasesCheckRefused, false},
      {"transaction fails while renaming", 0, nullptr,
       [](TransactionStep step, const std::string& path) {
         return !(step == TransactionStep::kRename && path.find("c.avc") != std::string::npos);
       },
       kUpdFileOperationFailure, false},
      {"a mandatory file is missing on the source", 0,
       [src2] { testsupport::RunCommand("mv '" + src2 + "bases/c.avc' '" + src2 + "c.avc.away'"); }, nullptr,
       kUpdFileNotOnSource, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(1);
    const FileSet first = Files(product_);
    const FileSet earlierRollback = Files(rollback_);
    if (c.before) c.before();
    RecordingLog log;
    ReplaceUpdater updater(&log);
    Prepare(updater);
    updater.callbacks.answers[kRequestReplaceFiles] = c.answer174;
    updater.callbacks.answers[kRequestMissingFile] = 1;
    UpdateInfo info(updater.product, updater.settings->GetSettings(), &log, updater.journal,
                    &updater.callbacks, 0, false);
    ASSERT_EQ(0, Describe(updater, info)) << log.All();
    SetTransactionFaultHook(c.fault);
    const int result = updater.DownloadAndReplaceFiles(info, false);
    SetTransactionFaultHook(nullptr);
    EXPECT_EQ(c.result, result) << log.All();
    EXPECT_FALSE(FileExists(root_ + "backup/data.new"));
    if (c.replaced) {
      EXPECT_TRUE(Files(product_) == second);
      EXPECT_TRUE(log.Has("Difference applies on file")) << log.All();
      // The copies of this run, and the list the host wrote of them.
      const FileSet rollback = Files(rollback_);
      EXPECT_EQ(0u, rollback.count("files/old.avc"));
      EXPECT_TRUE(a1_ == rollback.at("files/a.avc"));
      EXPECT_TRUE(first.at("d.avc") == rollback.at("files/d.avc"));
      EXPECT_TRUE(first.at("master.xml") == rollback.at("files/master.xml"));
      EXPECT_EQ(0u, rollback.count("files/c.avc"));
      const std::string list = rollback.at("rollback.conf");
      EXPECT_NE(std::string::npos, list.find("a.avc 1 copy")) << list;
      EXPECT_NE(std::string::npos, list.find("c.avc 2 none")) << list;
      EXPECT_NE(std::string::npos, list.find("d.avc 3 copy")) << list;
      EXPECT_EQ(1, std::count(updater.journal->events.begin(), updater.journal->events.end(), "59:"));
      EXPECT_GT(updater.lists->localFiles, 0u);
    } else {
      EXPECT_TRUE(Files(product_) == first);
      EXPECT_TRUE(Files(rollback_) == earlierRollback);
      EXPECT_EQ(0u, updater.lists->localFiles);
    }
    if (c.answer174 == 1) {
      EXPECT_TRUE(log.Has("External validity check failed"));
      EXPECT_EQ("39:", updater.journal->events.back());
    }
    if (c.before) testsupport::RunCommand("mv '" + src2 + "c.avc.away' '" + src2 + "bases/c.avc'");
  }
}

// Retranslation mirrors the source into its folder by relative paths; the
// host is not asked to test the bases, and files the installed set already
// holds are copied from there.
TEST_F(DownloadReplaceTest, RetranslationMirrorsTheSource) {
  Install(1);
  const std::string mirror = root_ + "mirror/";
  RecordingLog log;
  ReplaceUpdater updater(&log);
  Prepare(updater);
  updater.settings->data.m_retranslationFolder = mirror;
  updater.settings->data.m_retranslationRequested = true;
  updater.settings->data.m_retranslationObjects.bases = true;
  RecordingLists* mirrorLists = new RecordingLists;
  updater.SetRetranslationLists(mirrorLists);
  mirrorLists->productFolder = mirror;
  updater.callbacks.answers[kRequestReplaceFiles] = 1;
  UpdateInfo info(updater.product, updater.settings->GetSettings(), &log, updater.journal, &updater.callbacks,
                  0, true);
  ASSERT_EQ(0, Describe(updater, info, true)) << log.All();
  EXPECT_EQ(0, updater.DownloadAndReplaceFiles(info, true)) << log.All();
  EXPECT_EQ(0, std::count(updater.callbacks.requests.begin(), updater.callbacks.requests.end(),
                          kRequestReplaceFiles));
  FileSet expected = Files(root_ + "src2/");
  for (const char* extra : {"diffs/bases/", "updcfg.xml", "sites.xml"}) {
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->first.compare(0, strlen(extra), extra) == 0 ? expected.erase(it) : std::next(it);
    }
  }
  EXPECT_TRUE(Files(mirror) == expected);
  EXPECT_TRUE(log.Has("Download is not requested, because local file found '" + product_ + "b.avc'"))
      << log.All();
  EXPECT_GT(mirrorLists->localFiles, 0u);
}

// A set that is already current: nothing to do, nothing asked, nothing
// touched.
TEST_F(DownloadReplaceTest, CurrentSetIsLeftAlone) {
  Install(2);
  const FileSet installed = Files(product_);
  RecordingLog log;
  ReplaceUpdater updater(&log);
  Prepare(updater);
  UpdateInfo info(updater.product, updater.settings->GetSettings(), &log, updater.journal, &updater.callbacks,
                  0, false);
  AddEntries(info);
  EXPECT_EQ(0, updater.DownloadAndReplaceFiles(info, false)) << log.All();
  EXPECT_TRUE(log.Has("\tProduct transaction is empty")) << log.All();
  EXPECT_EQ(0, std::count(updater.callbacks.requests.begin(), updater.callbacks.requests.end(),
                          kRequestReplaceFiles));
  EXPECT_TRUE(Files(product_) == installed);
  EXPECT_EQ("list of an earlier update\n", ReadFile(rollback_ + "rollback.conf"));
}

}  // namespace
