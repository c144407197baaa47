// File checks of the Updater: whether a file on disk is the one its
// description names, and whether a partial file may be continued.
#include <cstdlib>
#include <vector>

#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/Base64.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/Md5.h"
#include "updater/helper/data_signature.h"

namespace {

// Decides whether a file on disk matches its FileInfo, and whether a partly downloaded one can be
// kept. CheckFile goes from size to the strongest proof the description offers, and passes an
// index without signature or MD5 on to CheckIndexDate. CheckPartialFile works separately, from the
// size and signatures alone.
const char kSource[] = "core/upd_supp";

std::string Base64Text(const std::vector<uint8_t>& bytes) {
  const std::vector<char> text = Base64Encode(bytes.data(), static_cast<int>(bytes.size()));
  return std::string(text.begin(), text.end());
}

// True when the file ends in a valid signature of the built-in key.
bool HasValidSignature(const std::string& path) { return GetFileSignature(path.c_str(), nullptr) == 0; }

}  // namespace

// The first filled field decides and later ones are not consulted: with both m_signature and m_md5
// set, only the signature counts. A missing file gives the same kUpdInvalidSignature as a damaged
// one. With silent set this method logs nothing itself, but CheckIndexDate still uses m_log.
int Updater::CheckFile(const STRING& path, const FileInfo& file, int& dateMode, bool silent) {
  Log* log = silent ? nullptr : m_log;
  const std::string name = path.GetString();
  LocalFile local(path, log);
  if (!local.IsReadable()) {
    TraceWrite(log, kSource, "File not found '%s'", name.c_str());
    return kUpdInvalidSignature;
  }
  // A size of -1 means not known and skips the test; 0 is a real size and is compared.
  if (file.m_size != -1) {
    const int actual = local.GetSize();
    if (actual != file.m_size) {
      TraceWrite(log, kSource, "File '%s' size mismatch (expected: %d, actually: %d)", name.c_str(), file.m_size,
                 actual);
      return kUpdInvalidSignature;
    }
  }
  if (file.m_signature != "") {
    if (VerifyFileSignature(path, file.m_signature, log)) return kUpdSuccess;
    TraceWrite(log, kSource, "File '%s' has invalid signature, expected signature '%s'", name.c_str(),
               file.m_signature.GetString().c_str());
    return kUpdInvalidSignature;
  }
  if (!file.m_md5.empty()) {
    std::vector<uint8_t> digest;
    if (!Md5File(name.c_str(), digest)) {
      TraceWrite(log, kSource, "Failed to calculate MD5 for file '%s'", name.c_str());
      return kUpdInvalidSignature;
    }
    if (digest == file.m_md5) return kUpdSuccess;
    TraceWrite(log, kSource, "MD5 check failed for file '%s' (expected '%s', actual '%s')", name.c_str(),
               Base64Text(file.m_md5).c_str(), Base64Text(digest).c_str());
    return kUpdInvalidSignature;
  }
  if (!HasValidSignature(name)) {
    TraceWrite(log, kSource, "Invalid signature for file '%s'", name.c_str());
    return kUpdInvalidSignature;
  }
  // A signature inside the file proves its origin, not that it is the file described, so it is
  // enough only for an index, whose date is checked next.
  if (file.m_type != kUpdateTypeIndex) {
    TraceWrite(log, kSource, "Error: signature is absent for not-index file '%s'", name.c_str());
    return kUpdInvalidSignature;
  }
  const int result = CheckIndexDate(path, file.m_date, dateMode);
  if (IsSuccessResult(result)) return kUpdSuccess;
  TraceWrite(log, kSource, "Date consistency check failed for file '%s', error '%s'", name.c_str(),
             UpdateResultText(result).c_str());
  return result;
}

int Updater::CheckIndexDate(const STRING& path, const STRING& expectedDate, int& dateMode) {
  // Without an expected date there is nothing to compare, and the index is accepted unread.
  if (expectedDate == "") return kUpdSuccess;
  // The index is read into a local UpdateInfo, dropped on return, so the check does not add to the
  // caller's file list.
  UpdateInfo info(m_productConfiguration, m_settings ? m_settings->GetSettings() : nullptr, m_log, m_journal,
                  m_callbacks, dateMode, false);
  return info.ReadIndex(path, expectedDate, true);
}

// Returns true when the download may go on from what is there, or when complete is set. For m_size
// 1000, a missing file gives true, 1200 bytes false, and 1000 bytes true only if m_signature
// verifies.
bool Updater::CheckPartialFile(bool& complete, const STRING& path, const FileInfo& file) {
  complete = false;
  LocalFile local(path, m_log);
  if (!local.IsReadable()) return true;
  const int size = local.GetSize();
  // A short file that already ends in a valid signature is a finished file of another size, not a
  // fragment, so appending to it would spoil it.
  if (size < file.m_size) return !HasValidSignature(path.GetString());
  if (size > file.m_size) return false;
  if (file.m_signature == "") return false;
  complete = VerifyFileSignature(path, file.m_signature, m_log);
  return complete;
}
