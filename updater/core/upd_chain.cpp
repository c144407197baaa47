// The download chain of one index entry: a checked local copy, a chain of
// difference files applied to the installed copy, the packed form of an
// index, and only then the whole file.
//
// Difference and packed files carry no size of their own in an index, so
// each transfer is bounded (by the size of the file it stands for plus
// kDifferenceSizeMargin, or by kUnsizedTransferLimit), and what they rebuild
// or unpack is bounded by the entry's size. A chain of differences ends
// after kMaxDifferenceSteps steps, or as soon as it reaches a version it has
// already passed: a source whose differences lead in a circle can never hold
// the updater, which then fetches the whole file.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/Md5.h"
#include "updater/helper/PackedFile.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "core/upd_download";

// Reads the base at `path` whole and gives its MD5.
bool BaseDigest(const STRING& path, uint8_t digest[16]) {
  LocalFile local(path, nullptr);
  if (!local.IsReadable()) return false;
  std::vector<uint8_t> content;
  if (!ReadWholeFile(path.GetString().c_str(), kUnpackSizeCap, content)) return false;
  if (content.size() > 0x7FFFFFFFu) return false;
  Md5Buffer(content.data(), static_cast<int>(content.size()), digest);
  return true;
}

bool DifferenceName(const STRING& relativeUrl, const STRING& name, const STRING& baseFolder,
                    STRING& differenceFolder, STRING& differenceName, uint8_t digest[16]) {
  if (relativeUrl == "" || name == "") return false;
  differenceFolder =
      relativeUrl == "/" || relativeUrl == "\\" ? STRING("diffs/") : STRING("diffs/") + relativeUrl;
  if (!BaseDigest(baseFolder + name, digest)) return false;
  differenceName = name + "." + DifferenceNameCode(digest);
  return true;
}

// Bytes that a rebuilt or unpacked form of `file` may have.
uint64_t RebuiltSizeLimit(const FileInfo& file) {
  if (file.m_size < 0) return kUnsizedTransferLimit;
  // 0 would mean "no limit of the caller's own" below.
  return file.m_size == 0 ? 1 : static_cast<uint64_t>(file.m_size);
}

std::string ErrnoText() { return std::to_string(errno); }

}  // namespace

bool Updater::GetDifferenceFileName(const STRING& relativeUrl, const STRING& name, const STRING& baseFolder,
                                    STRING& differenceFolder, STRING& differenceName) {
  uint8_t digest[16];
  return DifferenceName(relativeUrl, name, baseFolder, differenceFolder, differenceName, digest);
}

void Updater::GetPackedFileName(const STRING& relativeUrl, const STRING& name, STRING& packedFolder,
                                STRING& packedName) {
  packedFolder = relativeUrl;
  packedName = name + ".qvz";
}

bool Updater::DownloadByDifference(const STRING& installedCopy, const FileInfo& file, const STRING& folder) {
  LocalFile installed(installedCopy, m_log);
  if (!installed.IsReadable()) return false;
  const STRING differenceFolder = folder + "ForDiff/";
  if (!CreatePath(differenceFolder, m_log) || !installed.CopyTo(differenceFolder)) {
    TraceWrite(m_log, kSource, "Can not copy '%s' to difference folder %s", installedCopy.GetString().c_str(),
               differenceFolder.GetString().c_str());
    return false;
  }
  const STRING base = differenceFolder + file.m_name;
  const STRING result = base + ".result";
  std::set<std::string> passed;  // digests of the versions the chain has met
  for (int step = 0;; ++step) {
    STRING remoteFolder, differenceName;
    uint8_t digest[16];
    if (!DifferenceName(file.m_relativeUrl, file.m_name, differenceFolder, remoteFolder, differenceName,
                        digest)) {
      return false;
    }
    if (!passed.insert(std::string(reinterpret_cast<const char*>(digest), sizeof digest)).second) {
      TraceWrite(m_log, kSource,
                 "Difference files of '%s' lead back to a version met before, the whole file is used",
                 installedCopy.GetString().c_str());
      return false;
    }
    if (step >= kMaxDifferenceSteps) {
      TraceWrite(m_log, kSource, "Difference files of '%s' need more than %d steps, the whole file is used",
                 installedCopy.GetString().c_str(), kMaxDifferenceSteps);
      return false;
    }
    const STRING difference = differenceFolder + differenceName;
    if (LocalFile(difference, m_log).IsReadable()) {
      TraceWrite(m_log, kSource, "Local difference file found, using difference file from local cache '%s'",
                 difference.GetString().c_str());
    } else {
      const FileInfo description(differenceName, remoteFolder, file.m_type, file.m_primaryIndex);
      // A difference never needs to be much larger than the file it builds.
      if (file.m_size >= 0) {
        m_unsizedTransferLimit = static_cast<uint64_t>(file.m_size) + kDifferenceSizeMargin;
      }
      const int r = DownloadFromSource(description, differenceFolder);
      m_unsizedTransferLimit = kUnsizedTransferLimit;
      if (!IsSuccessResult(r)) {
        TraceWrite(m_log, kSource,
                   "File %s can not be downloaded with difference file compression mechanism, result = %s",
                   installedCopy.GetString().c_str(), UpdateResultText(r).c_str());
        return false;
      }
    }
    if (!ApplyDifferenceFile(base.GetString().c_str(), difference.GetString().c_str(),
                             result.GetString().c_str(), RebuiltSizeLimit(file))) {
      TraceWrite(m_log, kSource,
                 "Failed to apply difference on file '%s', difference file '%s', destination '%s'",
                 base.GetString().c_str(), difference.GetString().c_str(), result.GetString().c_str());
      // A damaged or cut difference must not be taken from the cache again.
      LocalFile(difference, m_log).Unlink();
      return false;
    }
    TraceWrite(m_log, kSource, "Difference applies on file '%s', difference '%s', destination '%s'",
               base.GetString().c_str(), difference.GetString().c_str(), result.GetString().c_str());
    if (!LocalFile(result, m_log).Move(base)) {
      TraceWrite(m_log, kSource,
                 "Failed to apply difference: unable to move file '%s' to '%s', last error = %s",
                 result.GetString().c_str(), base.GetString().c_str(), ErrnoText().c_str());
      return false;
    }
    int dateMode = 0;
    if (IsSuccessResult(CheckFile(base, file, dateMode, false))) {
      TraceWrite(m_log, kSource, "File %s has been downloaded with difference file. Validity check passed",
                 base.GetString().c_str());
      const STRING target = folder + file.m_name;
      if (!LocalFile(base, m_log).Move(target)) {
        TraceWrite(m_log, kSource,
                   "Failed to apply difference file: unable to move file '%s' to '%s', last error = %s",
                   base.GetString().c_str(), target.GetString().c_str(), ErrnoText().c_str());
        return false;
      }
      return true;
    }
    TraceWrite(
        m_log, kSource,
        "File %s has been downloaded with difference file, but did not passed validity check. Trying to "
        "download and apply next difference file",
        base.GetString().c_str());
  }
}

int Updater::DownloadPacked(const FileInfo& file, const STRING& folder) {
  STRING packedFolder, packedName;
  GetPackedFileName(file.m_relativeUrl, file.m_name, packedFolder, packedName);
  const STRING packedPath = folder + packedName;
  const STRING target = folder + file.m_name;
  LocalFile packed(packedPath, m_log);
  bool present = false;
  if (packed.IsReadable()) {
    // A primary index is always fetched anew, never continued.
    if (file.m_primaryIndex) {
      if (!packed.Unlink()) return kUpdFileOperationFailure;
    } else {
      present = true;
    }
  }
  FileInfo description(packedName, packedFolder, file.m_type, file.m_primaryIndex);
  for (;;) {
    const int r = DownloadFromSource(description, folder);
    if (!IsSuccessResult(r)) {
      // A packed file left by an earlier run may be whole already, or of an
      // older version, so that nothing can continue it: fetched once from
      // byte 0.
      if (!present || r == kUpdCanceled) return r;
      if (!packed.Unlink()) return kUpdFileOperationFailure;
      present = false;
      continue;
    }
    LocalFile unpacked(target, m_log);
    if (unpacked.IsReadable()) unpacked.Unlink();
    if (!UnpackPackedFile(packedPath.GetString().c_str(), target.GetString().c_str(),
                          RebuiltSizeLimit(file))) {
      TraceWrite(m_log, kSource, "Failed to unpack file '%s' to '%s'", packedPath.GetString().c_str(),
                 target.GetString().c_str());
      // Never continued by a later attempt.
      packed.Unlink();
      if (!present) return kUpdLogicError;
      present = false;
      continue;
    }
    int dateMode = 0;
    const int check = CheckFile(target, file, dateMode, false);
    if (IsSuccessResult(check)) return check;
    // Continuing a packed file that gave the wrong file cannot mend it.
    if (!packed.Unlink()) return kUpdFileOperationFailure;
    if (!present) return check;
    present = false;
  }
}

int Updater::DownloadFile(const FileInfo& file, bool mode) {
  const STRING folder = GetTempFileFolder(file, mode);
  if (!CreatePath(folder, m_log)) {
    TraceWrite(m_log, kSource, "Failed to create temporary folder '%s'", folder.GetString().c_str());
    if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, folder);
    return kUpdFileOperationFailure;
  }
  if (FindLocalCopy(file, mode)) return kUpdSuccess;
  if (!file.m_primaryIndex &&
      DownloadByDifference(GetLocalFileFolder(file, mode) + file.m_name, file, folder)) {
    return kUpdSuccess;
  }
  if (file.m_type == kUpdateTypeIndex) {
    const int r = DownloadPacked(file, folder);
    if (IsSuccessResult(r)) {
      TraceWrite(m_log, kSource, "File '%s' has been got and checked with archive facility",
                 (folder + file.m_name).GetString().c_str());
      return kUpdSuccess;
    }
    if (IsNetworkFailure(r) || r == kUpdCanceled) return r;
  }
  const int r = DownloadWithRegetting(file, folder);
  if (r == kUpdCanceled || IsSuccessResult(r)) return r;
  const int structure = m_sources.GetCurrentStructure();
  const STRING remote =
      structure == kStructurePlain || structure == kStructurePlainForced ? STRING("/") : file.m_relativeUrl;
  if (m_journal) m_journal->ReportEvent(r, remote + file.m_name);
  return r;
}
