/*
 * Makes update sources from a small input folder and checks them with the updater's own helpers
 * for indexes, site lists, signatures, differences and packed files. The tests write to named
 * output folders under one temporary folder, so sources made from the same input can be compared.
 * Signing runs the build tree's tool as a separate process, and a signed file ends with a 64-byte
 * record. The corruption options are tested by showing that the damaged item fails its check while
 * its neighbours still agree. The last test runs the command-line program and looks at its exit
 * codes.
 */
#include "updater/tools/UpdateSourceMaker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/IndexTestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/Md5.h"
#include "updater/helper/PackedFile.h"
#include "updater/helper/data_signature.h"
#include "updater/helper/sitesFileXMLParser.h"
#include "updater/helper/updaterStaff.h"
#include "updater/include/cfg_updater.h"

namespace {

// Takes the signature text out of the 64-byte record at the end of a signed file: 4 bytes are
// skipped, 58 taken and the last 2 left out. Content shorter than 60 bytes makes the position wrap
// round, and substr throws.
std::string LastRecordText(const std::string& content) { return content.substr(content.size() - 60, 58); }

// A fixed date lets the tests compare the dates in the indexes as text.
const char kDate[] = "14122026 0800";

// GoogleTest makes a new object for each test, so each one starts with its own temporary folder
// and unsigned copies of a.avc and b.avc. A test may therefore rewrite or sign its input without
// touching the others.
class UpdateSourceMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_.path() + "/in";
    mkdir(input_.c_str(), 0700);
    testsupport::WriteFile(input_ + "/a.avc", "first base file");
    // The length is given because the content begins with a zero byte, at which a plain C string
    // would end. Three control bytes and the seven of " second" make 10.
    testsupport::WriteFile(input_ + "/b.avc", std::string("\0\1\2 second", 10));
    mkdir((input_ + "/sub").c_str(), 0700);  // folders are not taken
  }

  // No signer is set here, so a source stays unsigned unless the test adds one.
  UpdateSourceOptions Options(const std::string& name) {
    UpdateSourceOptions options;
    options.inputFolder = input_;
    options.outputFolder = dir_.path() + "/" + name;
    options.date = kDate;
    options.siteUrls = {"http://127.0.0.1:8080/upd", "ftp://127.0.0.1:2121"};
    return options;
  }

  // The project's signer with this build tree's key.
  static std::vector<std::string> Signer() {
    // The command is kept as separate words. The file to sign follows as the last argument, as the
    // signing by hand further down shows.
    return {testsupport::RunProgramScript(), testsupport::InBuildTree(VANTOR_SIGN_TOOL), "-k",
            testsupport::InBuildTree(VANTOR_SIGNING_KEY)};
  }

  IndexParse Parse(const std::string& path, RecordingLog* log = nullptr) {
    return ParseIndexText(testsupport::ReadFile(path), log);
  }

  // Reads the digest from the file on disk, so that an index entry is compared with what is really
  // served. A file that cannot be read counts as a test failure.
  static std::vector<uint8_t> Md5Of(const std::string& path) {
    std::vector<uint8_t> digest;
    EXPECT_TRUE(Md5File(path.c_str(), digest));
    return digest;
  }

  testsupport::TempDir dir_;
  std::string input_;
};

// Follows the chain from the primary index to the secondary index and on to the files, then checks
// the configuration file that leads to the primary index.
TEST_F(UpdateSourceMakerTest, UnsignedSourceParsesAndDescribesItsFiles) {
  UpdateSourceOptions options = Options("src");
  std::string error;
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  const std::string out = options.outputFolder + "/";

  RecordingLog log;
  IndexParse primary = Parse(out + "index/master.xml", &log);
  ASSERT_TRUE(primary.ok) << log.All();
  EXPECT_EQ(kDate, primary.date.GetString());
  // The primary index has a single entry, the secondary index. Its signature text is empty because
  // this source is unsigned.
  ASSERT_EQ(1u, primary.files.size());
  EXPECT_EQ(kUpdateTypeIndex, primary.files[0].m_type);
  EXPECT_EQ("bases.xml", primary.files[0].m_name.GetString());
  EXPECT_EQ("index/", primary.files[0].m_relativeUrl.GetString());
  EXPECT_EQ(kDate, primary.files[0].m_date.GetString());
  EXPECT_EQ("", primary.files[0].m_signature.GetString());

  IndexParse secondary = Parse(out + "index/bases.xml", &log);
  ASSERT_TRUE(secondary.ok) << log.All();
  ASSERT_EQ(2u, secondary.files.size());
  for (const FileInfo& file : secondary.files) {
    // The path is put together from the entry's own fields, so a wrong folder in the index shows
    // up as well as a wrong name.
    const std::string path = out + file.m_relativeUrl.GetString() + file.m_name.GetString();
    EXPECT_EQ(testsupport::ReadFile(input_ + "/" + file.m_name.GetString()), testsupport::ReadFile(path));
    EXPECT_EQ(Md5Of(path), file.m_md5);
    EXPECT_EQ(static_cast<int>(testsupport::ReadFile(path).size()), file.m_size);
    EXPECT_EQ("/opt/av/bases/", file.m_localPath.GetString());
    EXPECT_TRUE(file.m_mandatory);
  }
  // The order matters to the later tests, which take entry 0 for a.avc and entry 1 for b.avc.
  EXPECT_EQ("a.avc", secondary.files[0].m_name.GetString());

  // updcfg.xml names the primary index; both site files list the loopback sites.
  ScopedSignatureCheck check(kSignVerified);
  // This subclass has no stored settings: GetSettings returns null, so the call below has to
  // manage without them.
  struct Settings : UpdaterSettings {
    Settings() : UpdaterSettings(nullptr) {}
    UpdaterSettingsData* GetSettings() override { return nullptr; }
  } settings;
  // The files of this source carry no signature, so the result of the check is supplied by the
  // object above, which must still be alive here.
  FileInfo index = settings.GetPrimaryIndex(BasesVariables(), STRING(out));
  EXPECT_EQ("master.xml", index.m_name.GetString());
  EXPECT_EQ("index/", index.m_relativeUrl.GetString());
  for (const char* name : {"updcfg.xml", "sites.xml"}) {
    SiteList sites;
    SitesFileXMLParser parser(&sites, false, nullptr);
    const std::string text = testsupport::ReadFile(out + name);
    LAX::XmlReader reader(text.data(), text.size());
    ASSERT_TRUE(parser.Parse(reader, 0)) << name;
    ASSERT_EQ(2u, sites.Size()) << name;
    // The second site is looked up by position, so the order given in the options has to survive
    // in both files.
    EXPECT_EQ("ftp://127.0.0.1:2121", sites[1].m_url.GetString());
  }
}

TEST_F(UpdateSourceMakerTest, SignedSourceVerifies) {
  UpdateSourceOptions options = Options("signed");
  options.signer = Signer();
  // An input file signed already by the same key, as the base builder signs
  // bases: the index lists the record that the check verifies.
  std::string command;
  // Each word is put in single quotes, so that the shell passes a path with spaces as one
  // argument.
  for (const std::string& word : Signer()) command += "'" + word + "' ";
  ASSERT_EQ(0, testsupport::RunCommand(command + "'" + input_ + "/b.avc'"));
  std::string error;
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  const std::string out = options.outputFolder + "/";
  const std::string a = testsupport::ReadFile(out + "bases/a.avc");
  // a.avc came in unsigned, so its served copy is longer than the input by exactly one 64-byte
  // record.
  ASSERT_EQ(std::string("first base file").size() + 64, a.size());

  RecordingLog log;
  IndexParse secondary = Parse(out + "index/bases.xml");
  ASSERT_TRUE(secondary.ok);
  for (const FileInfo& file : secondary.files) {
    const std::string path = out + "bases/" + file.m_name.GetString();
    // The check gets both the file and the signature text from the index, so the two have to
    // belong together.
    EXPECT_TRUE(VerifyFileSignature(path, file.m_signature, &log)) << log.All();
    EXPECT_EQ(Md5Of(path), file.m_md5);  // the digest of the signed file
  }
  // The text listed in the index is the one inside the record at the end of the served file.
  EXPECT_EQ(LastRecordText(a), secondary.files[0].m_signature.GetString());
  IndexParse primary = Parse(out + "index/master.xml");
  ASSERT_TRUE(primary.ok);
  EXPECT_TRUE(VerifyFileSignature(out + "index/bases.xml", primary.files[0].m_signature, &log)) << log.All();
  // No index lists these three files, so they are checked by the record at their own end alone.
  for (const char* name : {"index/master.xml", "updcfg.xml", "sites.xml"}) {
    EXPECT_EQ(kSignVerified, CheckDataFileSignature((out + name).c_str())) << name;
  }
  // The real check accepts the configuration file.
  struct Settings : UpdaterSettings {
    Settings() : UpdaterSettings(nullptr) {}
    UpdaterSettingsData* GetSettings() override { return nullptr; }
  } settings;
  // The entry only serves as a place to write into: it described a.avc before the call and
  // describes master.xml after it.
  EXPECT_TRUE(settings.ReadPrimaryIndex(secondary.files[0], STRING(out + "updcfg.xml")));
  EXPECT_EQ("master.xml", secondary.files[0].m_name.GetString());

  // /bin/false ends with a non-zero exit code, which has to be reported as a failure of the signer
  // itself.
  options.signer = {"/bin/false"};
  options.outputFolder = dir_.path() + "/failed";
  EXPECT_FALSE(MakeUpdateSource(options, error));
  EXPECT_NE(std::string::npos, error.find("the signer failed")) << error;
  // /bin/true reports success but leaves a.avc as it was. The exit code alone is therefore not
  // enough, and the record has to be looked for in the file.
  options.signer = {"/bin/true"};  // appends nothing
  EXPECT_FALSE(MakeUpdateSource(options, error));
  EXPECT_NE(std::string::npos, error.find("no signature record")) << error;
}

// Makes one source per kind of damage. Each part checks that the damaged item is refused or
// disagrees, and where it can, that the values beside it are still right.
TEST_F(UpdateSourceMakerTest, CorruptedVariantsFailTheirCheck) {
  std::string error;
  UpdateSourceOptions clean = Options("clean");
  clean.signer = Signer();
  ASSERT_TRUE(MakeUpdateSource(clean, error)) << error;
  // This copy is the reference for the signature part at the end, which compares the spoiled file
  // with it byte for byte.
  const std::string cleanA = testsupport::ReadFile(clean.outputFolder + "/bases/a.avc");

  // Size and digest: the index disagrees with the file it lists.
  UpdateSourceOptions options = Options("size");
  // The two files get different damage, so each serves as the control for the other: a.avc keeps
  // its true digest and b.avc its true size.
  options.corruptSize = {"a.avc"};
  options.corruptMd5 = {"b.avc"};
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  IndexParse wrong = Parse(options.outputFolder + "/index/bases.xml");
  ASSERT_TRUE(wrong.ok);
  // The stated size is exactly one more than the real one.
  EXPECT_EQ(static_cast<int>(testsupport::ReadFile(options.outputFolder + "/bases/a.avc").size()) + 1,
            wrong.files[0].m_size);
  EXPECT_EQ(Md5Of(options.outputFolder + "/bases/a.avc"), wrong.files[0].m_md5);
  EXPECT_NE(Md5Of(options.outputFolder + "/bases/b.avc"), wrong.files[1].m_md5);
  EXPECT_EQ(static_cast<int>(testsupport::ReadFile(options.outputFolder + "/bases/b.avc").size()),
            wrong.files[1].m_size);

  // Names: the index is refused as damaged.
  options = Options("name");
  // The damaged name begins with "../" and would lead out of the folder. One such entry makes the
  // parser refuse the whole index, not just skip the entry.
  options.corruptName = {"b.avc"};
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  RecordingLog log;
  EXPECT_FALSE(Parse(options.outputFolder + "/index/bases.xml", &log).ok);
  EXPECT_TRUE(log.Has("Invalid file name '../b.avc'")) << log.All();

  // Date: the secondary index is older than the primary index announces.
  options = Options("date");
  options.corruptDate = true;
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  IndexParse primary = Parse(options.outputFolder + "/index/master.xml");
  IndexParse secondary = Parse(options.outputFolder + "/index/bases.xml");
  // Both indexes still parse, so the difference in dates is the only thing left to notice.
  ASSERT_TRUE(primary.ok && secondary.ok);
  // 86400 is the number of seconds in a day: the secondary index bears a date one day before the
  // one announced for it.
  EXPECT_EQ(ParseDate(primary.files[0].m_date) - 86400, ParseDate(secondary.date));

  // Signature: a signed byte changes; size, digest and signature text in the
  // index still match the file, so only the signature check can refuse it.
  options = Options("signature");
  options.signer = Signer();
  // One listed file and the secondary index itself are spoiled, while b.avc is left alone and has
  // to verify at the end.
  options.corruptSignature = {"a.avc", "bases.xml"};
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  const std::string spoiled = testsupport::ReadFile(options.outputFolder + "/bases/a.avc");
  ASSERT_EQ(cleanA.size(), spoiled.size());
  // The first byte differs. The comparison below leaves out that byte and the 64-byte record: of
  // 15 + 64 = 79 bytes it takes 79 - 65 = 14, starting at 1.
  EXPECT_NE(cleanA[0], spoiled[0]);
  // The rest of the data is unchanged (signatures differ from run to run).
  EXPECT_EQ(cleanA.substr(1, cleanA.size() - 65), spoiled.substr(1, spoiled.size() - 65));
  IndexParse signedIndex = Parse(options.outputFolder + "/index/bases.xml");
  ASSERT_TRUE(signedIndex.ok);  // the spoiled index still reads the same
  // The digest in the index is that of the spoiled file, so a check of size and digest alone would
  // accept it.
  EXPECT_EQ(Md5Of(options.outputFolder + "/bases/a.avc"), signedIndex.files[0].m_md5);
  EXPECT_EQ(LastRecordText(spoiled), signedIndex.files[0].m_signature.GetString());
  const std::string spoiledPath = options.outputFolder + "/bases/a.avc";
  EXPECT_EQ(kSignNotVerified, CheckDataFileSignature(spoiledPath.c_str()));
  EXPECT_FALSE(VerifyFileSignature(spoiledPath, signedIndex.files[0].m_signature, nullptr));
  EXPECT_EQ(kSignNotVerified, CheckDataFileSignature((options.outputFolder + "/index/bases.xml").c_str()));
  // The damage stays within the files named in the option.
  EXPECT_EQ(kSignVerified, CheckDataFileSignature((options.outputFolder + "/bases/b.avc").c_str()));
}

// The file name holds a code made from the MD5 of the old version, so several old versions can
// have differences for the same file side by side. `base` must be the whole old file, including
// its signature record, or the name will not match.
std::string DifferencePath(const std::string& source, const std::string& name, const std::string& base) {
  uint8_t digest[16];
  Md5Buffer(base.data(), static_cast<int>(base.size()), digest);
  return source + "/diffs/bases/" + name + "." + DifferenceNameCode(digest);
}

// Applies the difference file at `path` to `base`; empty when it fails.
std::string Applied(const std::string& path, const std::string& base) {
  const std::string difference = testsupport::ReadFile(path);
  std::vector<uint8_t> out;
  if (!ApplyDifference(reinterpret_cast<const uint8_t*>(base.data()), base.size(),
                       reinterpret_cast<const uint8_t*>(difference.data()), difference.size(), out)) {
    // An empty string stands for failure. The versions compared in these tests are not empty, so
    // it cannot pass for a success.
    return std::string();
  }
  return std::string(out.begin(), out.end());
}

// Three versions of a.avc, b.avc unchanged; signed, so that each version
// is what a source served.
TEST_F(UpdateSourceMakerTest, DifferenceChainsAndPackedIndexes) {
  std::string first(6000, '\0');
  // The pattern repeats after 253 bytes, because 7 and 253 have no common factor.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 % 253);
  std::vector<std::string> served;  // a.avc of each source
  for (int v = 1; v <= 3; ++v) {
    std::string content = first;
    // Each version keeps the changes of the one before. Version 1 has none, version 2 has 30 bytes
    // of 'b' at 1500, and version 3 also has 30 of 'c' at 3000.
    for (int k = 1; k < v; ++k) content.replace(k * 1500, 30, std::string(30, static_cast<char>('a' + k)));
    testsupport::WriteFile(input_ + "/a.avc", content);
    UpdateSourceOptions options = Options("v" + std::to_string(v));
    options.signer = Signer();
    // Only the last source packs its indexes, so that version 2 can show below that no packed
    // index appears without the option.
    options.packIndexes = v == 3;
    // The earlier folders are given oldest first: version 3 gets those of v1 and v2, version 1
    // gets none.
    for (int p = 1; p < v; ++p)
      options.previousFolders.push_back(dir_.path() + "/v" + std::to_string(p) + "/bases");
    std::string error;
    ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
    // Read from the output, not the input, because the differences are made between signed files
    // and start from the bytes a client holds.
    served.push_back(testsupport::ReadFile(options.outputFolder + "/bases/a.avc"));
  }
  // The difference stored for version 1 leads to version 2, not straight to version 3. Whoever
  // holds version 1 applies two files in turn, which is why each step is checked by itself.
  const std::string source = dir_.path() + "/v3";
  // One step per version: v1 to v2, v2 to v3.
  EXPECT_EQ(served[1], Applied(DifferencePath(source, "a.avc", served[0]), served[0]));
  EXPECT_EQ(served[2], Applied(DifferencePath(source, "a.avc", served[1]), served[1]));
  EXPECT_EQ("DIFF", testsupport::ReadFile(DifferencePath(source, "a.avc", served[0])).substr(0, 4));
  // Version 1 had no earlier folder to compare with, so it has no folder for differences at all.
  EXPECT_FALSE(testsupport::FileExists(dir_.path() + "/v1/diffs"));
  EXPECT_FALSE(testsupport::FileExists(dir_.path() + "/v2/index/bases.xml.qvz"));

  // The packed indexes unpack to the signed indexes.
  for (const char* index : {"master.xml", "bases.xml"}) {
    const std::string packed = testsupport::ReadFile(source + "/index/" + index + ".qvz");
    std::vector<uint8_t> unpacked;
    ASSERT_TRUE(UnpackPackedBuffer(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), unpacked));
    // The unpacked text has to equal the index on disk including its signature record, so packing
    // must come after signing.
    EXPECT_EQ(testsupport::ReadFile(source + "/index/" + index),
              std::string(unpacked.begin(), unpacked.end()));
  }

  // Bundles, and spoiled differences and packed indexes.
  UpdateSourceOptions options = Options("spoiled");
  // The signed sources made above serve as the earlier versions, while this source has no signer.
  options.previousFolders = {dir_.path() + "/v1/bases", dir_.path() + "/v2/bases"};
  options.bundleDifferences = true;
  options.packIndexes = true;
  options.corruptDifference = {"a.avc"};
  options.corruptPacked = {"bases.xml"};
  std::string error;
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  const std::string bundle = testsupport::ReadFile(DifferencePath(options.outputFolder, "a.avc", served[0]));
  // The damage leaves the first four bytes readable, so the file still looks like a bundle and is
  // refused only when it is applied.
  EXPECT_EQ("BDIF", bundle.substr(0, 4));
  EXPECT_EQ("", Applied(DifferencePath(options.outputFolder, "a.avc", served[0]), served[0]));
  // The difference is now left intact, while corruptPacked stays set, so the packed index of this
  // second source still has to fail at the end.
  options.corruptDifference.clear();
  options.outputFolder = dir_.path() + "/bundled";
  ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
  // This source is unsigned, so its a.avc lacks the record that served[2] ends with. The result is
  // therefore compared with the file served here.
  const std::string current = testsupport::ReadFile(options.outputFolder + "/bases/a.avc");
  EXPECT_EQ(current, Applied(DifferencePath(options.outputFolder, "a.avc", served[1]), served[1]));
  const std::string packed = testsupport::ReadFile(options.outputFolder + "/index/bases.xml.qvz");
  std::vector<uint8_t> unpacked;
  EXPECT_FALSE(UnpackPackedBuffer(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), unpacked));
}

// Runs the real program for its options and exit codes: 0 when a source is made, 2 when the output
// folder is missing from the command line, 1 when a value such as the date is bad.
TEST_F(UpdateSourceMakerTest, ProgramAndItsErrors) {
  const std::string program = testsupport::BinaryDir() + "/updater/tools/mkupdsource";
  const std::string out = dir_.path() + "/prog";
  EXPECT_EQ(0, testsupport::RunCommand(testsupport::RunProgramScript() + " " + program + " --date '" + kDate +
                                       "' --site http://127.0.0.1:1/ --corrupt-date " + input_ + " " + out));
  // A wrong date does not damage the index, so the primary index still parses.
  EXPECT_TRUE(Parse(out + "/index/master.xml").ok);
  // The cheaper forms: an earlier version of a.avc gets a difference.
  const std::string earlier = dir_.path() + "/earlier";
  mkdir(earlier.c_str(), 0700);
  // The content differs from the present a.avc, so there is something to make a difference from.
  // The same text is used below to work out the name of the difference file.
  testsupport::WriteFile(earlier + "/a.avc", "first base file, earlier");
  EXPECT_EQ(0, testsupport::RunCommand(testsupport::RunProgramScript() + " " + program +
                                       " --pack-indexes --previous " + earlier + " --bundle-differences " +
                                       input_ + " " + out + "-forms"));
  EXPECT_TRUE(testsupport::FileExists(out + "-forms/index/bases.xml.qvz"));
  EXPECT_EQ("BDIF", testsupport::ReadFile(DifferencePath(out + "-forms", "a.avc", "first base file, earlier"))
                        .substr(0, 4));
  // --signer takes the first word of the command, and each --signer-arg adds one more. The first
  // word here is the script that starts programs, so the signing tool is itself an argument.
  EXPECT_EQ(0, testsupport::RunCommand(
                   testsupport::RunProgramScript() + " " + program + " --signer " +
                   testsupport::RunProgramScript() + " --signer-arg " +
                   testsupport::InBuildTree(VANTOR_SIGN_TOOL) + " --signer-arg -k --signer-arg " +
                   testsupport::InBuildTree(VANTOR_SIGNING_KEY) + " " + input_ + " " + out + "-signed"));
  // The signature is checked in this process, so the result does not rest on the program's exit
  // code alone.
  EXPECT_EQ(kSignVerified, CheckDataFileSignature((out + "-signed/index/master.xml").c_str()));
  EXPECT_EQ(2, testsupport::RunCommand(testsupport::RunProgramScript() + " " + program + " " + input_ +
                                       " 2>/dev/null"));
  EXPECT_EQ(1, testsupport::RunCommand(testsupport::RunProgramScript() + " " + program + " --date bad " +
                                       input_ + " " + out + " 2>/dev/null"));
  UpdateSourceOptions options = Options("x");
  // A missing input folder has to be reported as a failure, not taken for an empty one.
  options.inputFolder = dir_.path() + "/missing";
  std::string error;
  EXPECT_FALSE(MakeUpdateSource(options, error));
}

}  // namespace
