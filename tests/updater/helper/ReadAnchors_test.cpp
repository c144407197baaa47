// The file readers of the updater below the folders a ReadAnchors object
// names: what another account may put at a file's name or in the place of
// a folder on the way reads as a missing file would, through every reader,
// and is never followed out of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/Md5.h"
#include "updater/helper/OrvFile.h"
#include "updater/helper/PackedFile.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/data_signature.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const char kFailed[] = "(failed)";

// Every reader of the updater, each giving what it saw of the file at a path.
struct Reader {
  const char* name;
  // Gives a string whatever the reader yields, be it content, a size, digest bytes or a result
  // code, so two reads compare without knowing the reader. `scratch` ends in a slash.
  std::function<std::string(const std::string& path, const std::string& scratch)> read;
};

std::vector<Reader> Readers() {
  return {
      {"LocalFile::Read",
       [](const std::string& path, const std::string&) {
         std::vector<unsigned char> content;
         return LocalFile(STRING(path), nullptr).Read(content) ? std::string(content.begin(), content.end())
                                                                : kFailed;
       }},
      {"LocalFile::GetSize",
       [](const std::string& path, const std::string&) {
         // No failure marker here: the size a missing file gives is itself what the planted cases
         // are compared with.
         return std::to_string(LocalFile(STRING(path), nullptr).GetSize());
       }},
      {"LocalFile::CopyTo",
       [](const std::string& path, const std::string& scratch) {
         const std::string target = scratch + "copy";
         // A copy left by an earlier call could be taken for the result of this one. On the first
         // call there is none, so the result of unlink is not looked at.
         unlink(target.c_str());
         return LocalFile(STRING(path), nullptr).CopyTo(STRING(target)) ? ReadFile(target) : kFailed;
       }},
      {"Md5File",
       [](const std::string& path, const std::string&) {
         std::vector<uint8_t> digest;
         return Md5File(path.c_str(), digest) ? std::string(digest.begin(), digest.end()) : kFailed;
       }},
      {"ReadWholeFile",
       [](const std::string& path, const std::string&) {
         std::vector<uint8_t> content;
         return ReadWholeFile(path.c_str(), 1024, content) ? std::string(content.begin(), content.end()) : kFailed;
       }},
      {"ReadXmlDataFile",
       [](const std::string& path, const std::string&) {
         std::vector<unsigned char> content;
         return ReadXmlDataFile(STRING(path), content, nullptr, "test")
                    ? std::string(content.begin(), content.end())
                    : kFailed;
       }},
      {"OrvCreateFile and OrvReadFile",
       [](const std::string& path, const std::string&) {
         OrvHandle file = OrvCreateFile(path.c_str(), ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING);
         // A lambda without a declared return type needs the same type from each return, so the
         // array is made a string here.
         if (file == OrvInvalidHandle()) return std::string(kFailed);
         char buffer[64];
         uint32_t got = 0;
         const bool read = OrvReadFile(file, buffer, sizeof buffer, &got);
         OrvCloseHandle(file);
         return read ? std::string(buffer, got) : kFailed;
       }},
      {"the signature check",
       [](const std::string& path, const std::string&) { return std::to_string(CheckDataFileSignature(path.c_str())); }},
  };
}

// A configured folder `top/` with `bases/a.avc`, a root-only-like folder
// `outside/` with a file of the same name, and `scratch/` for copies.
class ReadAnchorsTest : public ::testing::Test {
 protected:
  ReadAnchorsTest() {
    top_ = dir_.path() + "/top/";
    outside_ = dir_.path() + "/outside/";
    scratch_ = dir_.path() + "/scratch/";
    for (const std::string& folder : {top_, top_ + "bases/", outside_, scratch_}) mkdir(folder.c_str(), 0700);
    WriteFile(top_ + "bases/a.avc", "ours");
    // Differs from the other file in content and in length, 20 bytes against 4, so that a reader
    // giving only a size also shows which file it reached.
    WriteFile(outside_ + "a.avc", "not ours, and longer");
  }
  std::string File() const { return top_ + "bases/a.avc"; }

  TempDir dir_;
  std::string top_, outside_, scratch_;
};

TEST_F(ReadAnchorsTest, WhatIsPlantedBelowAnAnchorReadsAsAMissingFileThroughEveryReader) {
  const std::string outside = outside_;
  const struct {
    const char* name;
    const char* at;  // below top/
    // Gets top/ plus `at` and puts something else in place of the file or folder there. False
    // means the setup failed, which ends the test.
    std::function<bool(const std::string& path)> plant;
    int error;  // of OpenRegularFile
  } cases[] = {
      {"link to a file outside", "bases/a.avc",
       [outside](const std::string& path) {
         return unlink(path.c_str()) == 0 && symlink((outside + "a.avc").c_str(), path.c_str()) == 0;
       },
       ELOOP},
      {"link to a file beside it", "bases/a.avc",
       [](const std::string& path) {
         // The target lies below the anchor and has the usual content, so a reader that follows
         // the link answers as for the regular file.
         WriteFile(path + ".real", "ours");
         return unlink(path.c_str()) == 0 && symlink("a.avc.real", path.c_str()) == 0;
       },
       ELOOP},
      {"folder to a link to a folder outside", "bases",
       [outside](const std::string& path) {
         // The folder is moved aside, as unlink does not remove folders. outside/ has an a.avc
         // too, so a followed link would find a file at the same relative path.
         return rename(path.c_str(), (path + ".moved").c_str()) == 0 && symlink(outside.c_str(), path.c_str()) == 0;
       },
       ELOOP},
      {"folder to a file", "bases",
       [](const std::string& path) {
         if (rename(path.c_str(), (path + ".moved").c_str()) != 0) return false;
         WriteFile(path, "a file");
         return true;
       },
       ENOTDIR},
      {"file to a FIFO", "bases/a.avc",
       [](const std::string& path) { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0666) == 0; }, ENXIO},
      {"file to a socket", "bases/a.avc",
       [](const std::string& path) { return unlink(path.c_str()) == 0 && testsupport::MakeSocketFile(path); },
       ENXIO},
  };
  // Stays in force through both loops, while top/ is torn down and built again for each case. The
  // anchor therefore has to be found by name; a descriptor kept on the first folder would give
  // ENOENT, not the expected errors.
  const ReadAnchors anchors({top_});
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    const std::string missing = reader.read(top_ + "bases/missing.avc", scratch_);
    const std::string regular = reader.read(File(), scratch_);
    // Proves that the reader tells a regular file from a missing one. Without this, the equality
    // checks below would also hold for a reader that gives the same answer for everything.
    EXPECT_NE(missing, regular) << "a regular file below the anchor is read";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveTree(top_);
    mkdir(top_.c_str(), 0700);
    mkdir((top_ + "bases").c_str(), 0700);
    WriteFile(File(), "ours");
    ASSERT_TRUE(c.plant(top_ + c.at));
    // Cleared so that an error left by the setup cannot pass for the one expected from
    // OpenRegularFile.
    errno = 0;
    EXPECT_EQ(-1, OpenRegularFile(File(), O_RDONLY));
    EXPECT_EQ(c.error, errno);
    for (const Reader& reader : Readers()) {
      SCOPED_TRACE(reader.name);
      // The missing name is read again in the planted state, where the folder on the way may be
      // replaced as well. A size reader that followed the link to outside/ would give 20 here. At
      // the FIFO, a blocking open would wait for a writer and the test would hang.
      EXPECT_EQ(reader.read(top_ + "bases/missing.avc", scratch_), reader.read(File(), scratch_));
    }
  }
}

// The anchor itself is opened as named (the operator may have made it a
// link); paths in no anchor, and every path once the object is gone, are
// followed as named; the root folder is never an anchor; the longest
// anchor that holds a path is the one it is reached from.
TEST_F(ReadAnchorsTest, AnchorsAreOpenedAsNamedAndOnlyWhatLiesBelowThemIsReachedWithoutLinks) {
  const std::string entry = dir_.path() + "/entry/";
  // The link is made without the trailing slash that `entry` has, since symlink cannot create a
  // name ending in one.
  ASSERT_EQ(0, symlink(top_.c_str(), (dir_.path() + "/entry").c_str()));
  const std::string configured = scratch_ + "configured.avc";
  ASSERT_EQ(0, symlink((top_ + "bases/a.avc").c_str(), configured.c_str()));
  const std::string inner = top_ + "bases/";
  const std::string linked = top_ + "linked.avc";
  ASSERT_EQ(0, symlink("bases/a.avc", linked.c_str()));
  auto read = [](const std::string& path) {
    std::vector<uint8_t> content;
    return ReadWholeFile(path.c_str(), 1024, content) ? std::string(content.begin(), content.end()) : kFailed;
  };
  EXPECT_EQ("ours", read(linked)) << "no anchor yet";
  {
    const ReadAnchors root({"/", "", top_ + "../outside/"});
    // Were "/" taken as an anchor, it would hold every absolute path: AnchorOf would give "/" and
    // the link would not be followed.
    EXPECT_EQ("", ReadAnchors::AnchorOf(configured));
    EXPECT_EQ("ours", read(linked));
    const ReadAnchors anchors({entry, inner});
    EXPECT_EQ(inner, ReadAnchors::AnchorOf(File()));
    // Both paths reach the same file, but the anchor is chosen by the text of the path: this one
    // begins with `entry`, the one above with `inner`.
    EXPECT_EQ(entry, ReadAnchors::AnchorOf(entry + "bases/a.avc"));
    EXPECT_EQ("ours", read(entry + "bases/a.avc")) << "through the operator's link to the anchor";
    EXPECT_EQ("ours", read(File()));
    EXPECT_EQ("ours", read(configured)) << "a configured path in no anchor";
    {
      const ReadAnchors outer({top_});
      EXPECT_EQ(kFailed, read(linked));
    }
    EXPECT_EQ("ours", read(linked)) << "the inner object is gone";
    // The same link is refused through `entry`, which is still in force and holds this spelling of
    // the path.
    EXPECT_EQ(kFailed, read(entry + "linked.avc"));
  }
  EXPECT_EQ("", ReadAnchors::AnchorOf(File()));
  EXPECT_EQ("ours", read(entry + "linked.avc"));
}

}  // namespace
