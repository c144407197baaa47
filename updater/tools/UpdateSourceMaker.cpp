/*
 * Turns a flat folder of files into a complete update source on disk. MakeUpdateSource works from
 * the inside out, because each index states facts about files that must already be final: base
 * files come first, then the index listing them, then the index naming that one, and lastly the
 * two settings documents. Each goes as a Part through Finish, which writes it and, given a signer,
 * signs it and reads it back, so digests, differences and packed forms come from the final bytes.
 * The first failing step fills the error text and ends the build, leaving earlier output in place.
 */
#include "updater/tools/UpdateSourceMaker.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "updater/helper/Base64.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/Md5.h"
#include "updater/helper/PackedFile.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

// POSIX leaves this declaration to the program. Sign passes it on, so the signer inherits the
// caller's environment.
extern char** environ;

const char kPrimaryIndexName[] = "master.xml";
const char kSecondaryIndexName[] = "bases.xml";
const char kIndexFolder[] = "index";
const char kBasesFolder[] = "bases";
const char kDifferenceFolder[] = "diffs";

namespace {

// A record is 4 bytes of "\r\n; ", 58 bytes of text and two 0xAD bytes: 4 + 58 + 2 = 64.
const size_t kRecordSize = 64;
const size_t kTextSize = 58;    // signer name and signature text
// Leading part of the 58 text bytes; SignatureText compares it to tell whose record it is looking
// at.
const size_t kSignerSize = 22;

// One pass over the input, so the ampersands it writes are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Other bytes, UTF-8 sequences included, pass unchanged.
std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The leading blank lets calls be joined directly after an element name or another attribute. Only
// the value is escaped, so the name must already be valid XML.
std::string Attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + Escape(value) + "\"";
}

bool ReadWhole(const std::string& path, std::string& content, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteWhole(const std::string& path, const std::string& content, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked once, after close: a failed open or write leaves the stream in a failed state, and
  // close flushes the buffer, so a full disk shows up here too.
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Writes UTC in the form the indexes use: 5 March 2024, 07:09 becomes "05032024 0709".
std::string DateText(time_t when) {
  struct tm parts;
  gmtime_r(&when, &parts);
  char text[32];
  strftime(text, sizeof(text), "%d%m%Y %H%M", &parts);
  return text;
}

// Runs the signer over one file: its arguments, then the path.
bool Sign(const std::vector<std::string>& signer, const std::string& path, std::string& error) {
  // posix_spawnp wants writable strings, hence the copy. argv points into these strings, so the
  // vector must not change once argv is filled.
  std::vector<std::string> arguments(signer);
  arguments.push_back(path);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  // signer must not be empty here; Finish checks that before calling.
  if (rc != 0) {
    error = "cannot start the signer " + signer[0] + ": " + strerror(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = "cannot wait for the signer";
      return false;
    }
  }
  // A signer ended by a signal counts as failed as well; the exit status has a meaning only after
  // a normal exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the signer failed on " + path;
    return false;
  }
  return true;
}

// Needs a whole record's length from `at` to the end of the content, since bytes 62 and 63 are
// read without a check of their own; the callers keep to that.
bool IsSignatureRecord(const std::string& content, size_t at) {
  return content.compare(at, 4, "\r\n; ") == 0 && static_cast<unsigned char>(content[at + 62]) == 0xAD &&
         static_cast<unsigned char>(content[at + 63]) == 0xAD;
}

// The signature text that the updater's check takes from a file the signer
// has just signed: the signer's record that comes first in the run of
// records at the end of the file. A file signed before (by the same key, as
// bases that the base builder signed) keeps its earlier record first, and
// the check verifies that one, not the one appended last.
bool SignatureText(const std::string& content, std::string& text, std::string& error) {
  // The size test must come first: for content shorter than a record the subtraction would wrap
  // around.
  if (content.size() < kRecordSize || !IsSignatureRecord(content, content.size() - kRecordSize)) {
    error = "the signer appended no signature record";
    return false;
  }
  // With 1000 bytes of data and three records (1192 bytes), last is 1128 and first walks back over
  // 1064 to 1000. If the record at 1000 names another signer and the one at 1064 names the same as
  // the last, the text is taken from 1064 + 4.
  const size_t last = content.size() - kRecordSize;
  size_t first = last;
  while (first >= kRecordSize && IsSignatureRecord(content, first - kRecordSize)) first -= kRecordSize;
  // Ends at the last record at the latest, which names its own signer.
  size_t at = first;
  while (content.compare(at + 4, kSignerSize, content, last + 4, kSignerSize) != 0) at += kRecordSize;
  text = content.substr(at + 4, kTextSize);
  return true;
}

// One output file on its way through Finish. The caller sets path and the unsigned content;
// afterwards content equals the file on disk, appended records included.
struct Part {
  std::string path;
  std::string content;    // final bytes
  std::string signature;  // signature text, empty when unsigned
};

// Signs the file written at `part.path` and spoils its signed data when
// asked; `xml` tampers without changing what the document says.
bool Finish(const UpdateSourceOptions& options, const std::string& name, bool xml, Part& part,
            std::string& error) {
  if (!WriteWhole(part.path, part.content, error)) return false;
  if (!options.signer.empty()) {
    if (!Sign(options.signer, part.path, error)) return false;
    // The signer changed the file on disk, so the copy in memory is stale until it is read again.
    if (!ReadWhole(part.path, part.content, error)) return false;
    if (!SignatureText(part.content, part.signature, error)) return false;
  }
  // Comes after the signature text was taken, so that text no longer fits the data. Callers
  // compute digest and size from the spoiled content, which keeps those checks passing. In XML the
  // first blank, the one after "<?xml", becomes a tab, which parses the same.
  if (options.corruptSignature.count(name) && !part.content.empty()) {
    if (xml) {
      size_t blank = part.content.find(' ');
      if (blank != std::string::npos) part.content[blank] = '\t';
    } else {
      part.content[0] = static_cast<char>(part.content[0] ^ 0x01);
    }
    if (!WriteWhole(part.path, part.content, error)) return false;
  }
  return true;
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Changes one byte in the middle of `data` (past any header).
void Spoil(std::string& data) {
  if (!data.empty()) data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x20);
}

// Writes the ".qvz" form of an index beside it.
bool WritePacked(const UpdateSourceOptions& options, const std::string& name, const Part& part,
                 std::string& error) {
  std::vector<uint8_t> packed;
  if (!PackPackedBuffer(Bytes(part.content), part.content.size(), packed)) {
    error = "cannot pack " + part.path;
    return false;
  }
  std::string bytes(packed.begin(), packed.end());
  // Only the packed copy is spoiled; the plain index beside it stays intact.
  if (options.corruptPacked.count(name)) Spoil(bytes);
  return WriteWhole(part.path + ".qvz", bytes, error);
}

// Writes the difference files that lead the earlier versions of `name` to
// `current` into `folder`.
bool WriteDifferences(const UpdateSourceOptions& options, const std::string& name, const std::string& current,
                      const std::string& folder, std::string& error) {
  std::vector<std::string> versions;
  for (const std::string& previous : options.previousFolders) {
    std::string content;
    std::string ignored;
    // A folder without this file is skipped, since the file may have been added later; the read
    // error is dropped on purpose.
    if (ReadWhole(previous + "/" + name, content, ignored)) versions.push_back(content);
  }
  versions.push_back(current);

  // Records by difference file name, in the order of the steps.
  std::map<std::string, std::vector<std::vector<uint8_t>>> files;
  std::set<std::string> stepped;  // versions that already have their step
  // For versions A, A, B and current C, the first A skips its twin and gets the step A to B, the
  // second A is already in `stepped`, and B gets the step to C. A version followed only by copies
  // of itself equals the current file and needs no step.
  for (size_t i = 0; i + 1 < versions.size(); ++i) {
    const std::string& from = versions[i];
    size_t next = i + 1;
    while (next < versions.size() && versions[next] == from) ++next;
    if (next == versions.size() || !stepped.insert(from).second) continue;
    std::vector<uint8_t> record;
    if (!MakeDifferenceRecord(Bytes(from), from.size(), Bytes(versions[next]), versions[next].size(),
                              record)) {
      error = "cannot make a difference for " + name;
      return false;
    }
    uint8_t digest[16];
    Md5Buffer(from.data(), static_cast<int>(from.size()), digest);
    // The name carries a code made from the digest of the version being left, so an updater can
    // find it from its installed file. Versions whose codes coincide gather under one key and are
    // bundled below.
    files[name + "." + DifferenceNameCode(digest)].push_back(record);
  }
  // No folder is created when there is nothing to put in it.
  if (!files.empty() && !CreatePath(STRING(folder), nullptr)) {
    error = "cannot create " + folder;
    return false;
  }
  for (const auto& file : files) {
    std::vector<uint8_t> bytes = file.second.front();
    if ((file.second.size() > 1 || options.bundleDifferences) && !MakeDifferenceBundle(file.second, bytes)) {
      error = "cannot bundle the differences of " + name;
      return false;
    }
    // Measured on the finished file, so an oversized bundle drops the steps of all versions in it.
    // Leaving one out is not an error.
    if (bytes.size() > current.size() + kDifferenceSizeMargin) continue;
    std::string text(bytes.begin(), bytes.end());
    if (options.corruptDifference.count(name)) Spoil(text);
    if (!WriteWhole(folder + file.first, text, error)) return false;
  }
  return true;
}

std::string Md5Text(const std::string& content) {
  uint8_t digest[16];
  Md5Buffer(content.data(), static_cast<int>(content.size()), digest);
  std::vector<char> encoded = Base64Encode(digest, 16);
  // The string is read up to the first NUL, so this relies on Base64Encode ending its output with
  // one.
  return std::string(&encoded[0]);
}

std::string SitesSection(const std::vector<std::string>& urls) {
  std::string text = "<sites_list>\n";
  for (const std::string& url : urls) {
    text += "<site2" + Attribute("url", url) + Attribute("region", "*") + Attribute("weight", "1") + "/>\n";
  }
  return text + "</sites_list>\n";
}

}  // namespace

bool MakeUpdateSource(const UpdateSourceOptions& options, std::string& error) {
  std::string date = options.date;
  if (date.empty()) date = DateText(time(nullptr));
  // ParseDate's 0 stands for unreadable text. Checking here stops a bad date before anything is
  // written.
  if (ParseDate(STRING(date)) == 0) {
    error = "bad date " + date;
    return false;
  }
  std::string secondaryDate = date;
  // "15062024 1200" becomes "14062024 1200", provided ParseDate reads the text as UTC, as DateText
  // writes it. Only the secondary index's own date moves; the primary keeps stating the unshifted
  // one.
  if (options.corruptDate) secondaryDate = DateText(ParseDate(STRING(date)) - 24 * 60 * 60);

  std::vector<std::string> names;
  DIR* dir = opendir(options.inputFolder.c_str());
  if (!dir) {
    error = "cannot open " + options.inputFolder;
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    // stat follows links, so a link to a regular file is taken too, while folders and entries that
    // cannot be looked up are passed over.
    if (stat((options.inputFolder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes the same input list its files in the same order
  // each time.
  std::sort(names.begin(), names.end());
  // All names are checked before the output folders are created, so a bad one leaves no partial
  // source.
  for (const std::string& name : names) {
    if (!IsPlainFileName(name)) {
      error = "not a plain file name: " + PrintableText(name);
      return false;
    }
  }

  const std::string root = options.outputFolder + "/";
  const std::string indexFolder = root + kIndexFolder + "/";
  const std::string basesFolder = root + kBasesFolder + "/";
  if (!CreatePath(STRING(indexFolder), nullptr) || !CreatePath(STRING(basesFolder), nullptr)) {
    error = "cannot create the folders of " + options.outputFolder;
    return false;
  }

  std::string secondary = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UpdateFiles" +
                          Attribute("UpdateDate", secondaryDate) + ">\n";
  for (const std::string& name : names) {
    Part part;
    part.path = basesFolder + name;
    if (!ReadWhole(options.inputFolder + "/" + name, part.content, error)) return false;
    if (!Finish(options, name, false, part, error)) return false;
    // Runs after Finish because the differences must rebuild the file exactly as served, signature
    // records included.
    if (!WriteDifferences(options, name, part.content, root + kDifferenceFolder + "/" + kBasesFolder + "/",
                          error))
      return false;
    std::string md5 = Md5Text(part.content);
    // The digest is well formed but belongs to content one byte longer, so only the comparison can
    // fail.
    if (options.corruptMd5.count(name)) md5 = Md5Text(part.content + "x");
    long long size = static_cast<long long>(part.content.size());
    if (options.corruptSize.count(name)) ++size;
    // Just the index entry is altered; the file itself stays under its plain name in the bases
    // folder.
    std::string listed = options.corruptName.count(name) ? "../" + name : name;
    secondary += "<FileDescription" + Attribute("UpdateType", "base") +
                 Attribute("UpdateObligation", "mandatory") + Attribute("Filename", listed) +
                 Attribute("RelativeSrvPath", kBasesFolder) + Attribute("LocalPath", options.localPath) +
                 Attribute("MD5", md5) + Attribute("FileSize", std::to_string(size)) +
                 Attribute("FileDate", date);
    if (!options.component.empty()) secondary += Attribute("ComponentID", options.component);
    if (!part.signature.empty()) secondary += Attribute("FileSign", part.signature);
    secondary += "/>\n";
  }
  secondary += "</UpdateFiles>\n";

  Part secondaryPart;
  secondaryPart.path = indexFolder + kSecondaryIndexName;
  secondaryPart.content = secondary;
  // Must be finished before the primary index is composed, which carries this file's signature
  // text.
  if (!Finish(options, kSecondaryIndexName, true, secondaryPart, error)) return false;
  if (options.packIndexes && !WritePacked(options, kSecondaryIndexName, secondaryPart, error)) return false;

  // The entry for the secondary index states its date and, when signed, its signature, but no
  // digest or size.
  std::string primary =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UpdateFiles" + Attribute("UpdateDate", date) +
      ">\n<FileDescription" + Attribute("UpdateType", "desc") + Attribute("UpdateObligation", "mandatory") +
      Attribute("Filename", kSecondaryIndexName) + Attribute("RelativeSrvPath", kIndexFolder) +
      Attribute("LocalPath", options.localPath) + Attribute("FileDate", date);
  if (!secondaryPart.signature.empty()) primary += Attribute("FileSign", secondaryPart.signature);
  primary += "/>\n</UpdateFiles>\n";
  Part primaryPart;
  primaryPart.path = indexFolder + kPrimaryIndexName;
  primaryPart.content = primary;
  if (!Finish(options, kPrimaryIndexName, true, primaryPart, error)) return false;
  if (options.packIndexes && !WritePacked(options, kPrimaryIndexName, primaryPart, error)) return false;

  // Neither index lists this document or "sites.xml", so their signatures exist only as records in
  // the files themselves.
  Part config;
  config.path = root + "updcfg.xml";
  config.content =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UpdaterSettingsSection>\n<UpdateFileDescription" +
      Attribute("Filename", kPrimaryIndexName) + Attribute("RelativeSrvPath", kIndexFolder) + "/>\n" +
      SitesSection(options.siteUrls) + "</UpdaterSettingsSection>\n";
  if (!Finish(options, "updcfg.xml", true, config, error)) return false;

  Part sites;
  sites.path = root + "sites.xml";
  sites.content = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UpdaterSettingsSection>\n" +
                  SitesSection(options.siteUrls) + "</UpdaterSettingsSection>\n";
  return Finish(options, "sites.xml", true, sites, error);
}
