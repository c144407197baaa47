// A missing file of an operation's description: the host's answer decides
// whether it stops the operation or leaves with all that belongs to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/core/CoreTestSupport.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"

namespace {

FileInfo Entry(const std::string& name, const std::string& application, std::vector<std::string> components,
               int type = kUpdateTypeBase) {
  FileInfo entry;
  entry.m_name = STRING(name);
  entry.m_relativeUrl = STRING("bases/");
  entry.m_localPath = STRING("/var/lib/b/");
  entry.m_application = STRING(application);
  for (const std::string& component : components) entry.m_components.push_back(STRING(component));
  entry.m_type = type;
  return entry;
}

class MissingFileTest : public ::testing::Test {
 protected:
  MissingFileTest()
      : updater(STRING("Vantor:5.5"), &log),
        info(updater.product, &updater.settings->data, &log, updater.journal, &updater.callbacks, 0, false) {}

  RecordingLog log;
  CoreTestUpdater updater;
  UpdateInfo info;
};

TEST_F(MissingFileTest, HostAnswerDecidesBetweenStopAndRemoval) {
  info.m_files = {Entry("a.avc", "", {}), Entry("b.avc", "", {})};
  const FileInfo missing = Entry("a.avc", "", {});

  updater.callbacks.answers[kRequestMissingFile] = 1;
  int result = kUpdFileNotOnSource;
  EXPECT_FALSE(updater.HandleMissingFile(info, missing, result));
  EXPECT_EQ(2u, info.m_files.size());
  EXPECT_EQ(STRING("a.avc"), updater.m_missingFile.m_name);  // shown to the host while it answers
  EXPECT_TRUE(log.Has("core/upd_description|9|Error: missing mandatory file 'bases/a.avc'")) << log.All();

  // Any other answer makes it optional; an entry without application and
  // components leaves alone.
  updater.callbacks.answers[kRequestMissingFile] = 2;
  EXPECT_TRUE(updater.HandleMissingFile(info, missing, result));
  EXPECT_EQ((std::vector<std::string>{"b.avc"}), Names(info.m_files));
  EXPECT_TRUE(log.Has("Warning: missing optional file 'bases/a.avc'"));
  EXPECT_TRUE(log.Has("\tOptional file has been removed from download list: "));
  EXPECT_EQ((std::vector<int>{kRequestMissingFile, kRequestMissingFile}), updater.callbacks.requests);

  // An index obsolete by date is optional without asking.
  updater.callbacks.answers[kRequestMissingFile] = 1;
  info.m_files.push_back(Entry("old.xml", "", {}, kUpdateTypeIndex));
  result = kUpdInvalidFileDate;
  EXPECT_TRUE(updater.HandleMissingFile(info, Entry("old.xml", "", {}, kUpdateTypeIndex), result));
  EXPECT_EQ((std::vector<std::string>{"b.avc"}), Names(info.m_files));
  EXPECT_EQ(2u, updater.callbacks.requests.size());
  EXPECT_TRUE(log.Has("Warning: missing index obsolete by date 'bases/old.xml'"));
  // The same code for a base file still asks.
  EXPECT_FALSE(updater.HandleMissingFile(info, Entry("b.avc", "", {}), result));
  EXPECT_EQ(3u, updater.callbacks.requests.size());
}

TEST_F(MissingFileTest, OptionalEntryTakesItsApplicationAndComponentsAlong) {
  info.m_files = {
      Entry("app1.xml", "1200", {"AVS"}, kUpdateTypeIndex),
      Entry("app1.bin", "1200", {}),
      Entry("avs.avc", "", {"AVS"}),
      Entry("both.avc", "", {"AVS", "CORE"}),  // keeps CORE
      Entry("shared.avc", "", {"AVS", "AVS"}),  // left without any
      Entry("core.avc", "1300", {"CORE"}),
      Entry("plain.avc", "", {}),
  };
  info.m_productComponents = {{STRING("AVS"), STRING("5.0")}, {STRING("CORE"), STRING("5.0")}};
  updater.settings->data.m_retranslationComponents.Add(STRING("AVS"), {STRING("5.0")});
  updater.settings->data.m_retranslationComponents.Add(STRING("CORE"), {STRING("5.0")});
  const FileInfo missing = Entry("app1.xml", "1200", {"AVS"}, kUpdateTypeIndex);
  info.m_transaction.AddAtom(2, STRING("/var/lib/b/"), STRING("/tmp/u/"), STRING("/var/lib/b/data/"),
                             Entry("app1.bin", "1200", {}));
  info.m_transaction.AddAtom(2, STRING("/var/lib/b/"), STRING("/tmp/u/"), STRING("/var/lib/b/data/"),
                             Entry("avs.avc", "", {"AVS"}));
  info.m_transaction.AddAtom(2, STRING("/var/lib/b/"), STRING("/tmp/u/"), STRING("/var/lib/b/data/"),
                             Entry("core.avc", "1300", {"CORE"}));

  int result = kUpdFileNotOnSource;
  ASSERT_TRUE(updater.HandleMissingFile(info, missing, result));
  EXPECT_EQ((std::vector<std::string>{"both.avc", "core.avc", "plain.avc"}), Names(info.m_files));
  ASSERT_EQ(1u, info.m_files[0].m_components.size());
  EXPECT_EQ(STRING("CORE"), info.m_files[0].m_components[0]);
  ASSERT_EQ(1u, info.m_transaction.Atoms().size());
  EXPECT_EQ(STRING("core.avc"), info.m_transaction.Atoms()[0].m_file.m_name);
  ASSERT_EQ(1u, info.m_productComponents.size());
  EXPECT_EQ(STRING("CORE"), info.m_productComponents[0].first);
  EXPECT_EQ(std::string::npos, updater.settings->data.m_retranslationComponents.ToString().find("AVS"));
  EXPECT_NE(std::string::npos, updater.settings->data.m_retranslationComponents.ToString().find("CORE"));
  EXPECT_TRUE(log.Has("\tRemoved optional file from download list with Application Identifier '1200': "));
  EXPECT_TRUE(log.Has("\tRemoved optional file from download list with Component Identifier 'AVS': "));
  EXPECT_TRUE(log.Has("\tRemoved optional file from download list, because all its Component Identifiers are "
                      "optional: "));
}

TEST_F(MissingFileTest, RemovalHelpersLeaveUnrelatedEntries) {
  std::vector<FileInfo> files{Entry("x", "", {}), Entry("y", "", {"A"}), Entry("z", "7", {"A", "B"})};
  updater.RemoveOptionalByApplication(files, STRING(""));
  updater.RemoveOptionalByComponents(files, {});
  EXPECT_EQ(3u, files.size());
  updater.RemoveOptionalByComponents(files, {STRING("B")});
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), Names(files));
  EXPECT_EQ(1u, files[2].m_components.size());
  updater.RemoveOptionalByApplication(files, STRING("7"));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), Names(files));
}

TEST_F(MissingFileTest, PendingIndexesAreThoseNotYetAttached) {
  info.m_files = {Entry("master.xml", "", {}, kUpdateTypeIndex), Entry("a.avc", "", {}),
                  Entry("second.xml", "", {}, kUpdateTypeIndex), Entry("third.xml", "", {}, kUpdateTypeIndex)};
  info.m_attachedIndexes = {Entry("master.xml", "", {}, kUpdateTypeIndex)};
  std::vector<FileInfo> pending{Entry("kept", "", {})};
  updater.CollectPendingIndexes(info, pending);
  EXPECT_EQ((std::vector<std::string>{"kept", "second.xml", "third.xml"}), Names(pending));
}

}  // namespace
