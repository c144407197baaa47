#include "updater/helper/update_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/helper/AccountDatabases.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/OtherAccounts.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "helper/update_transaction";
// The first line: this prefix and the format's version. Version 1 lines
// meant something else (finishing steps did not exist), so a journal of any
// other version is refused rather than read.
const char kJournalHeaderPrefix[] = "transaction journal ";
const char kJournalVersion[] = "2";
const char kCommitLine[] = "commit";
const char kUndoneLine[] = "undone";
const char kInstalledLine[] = "installed";
const char kFinishPrefix[] = "finish ";

// The mode bits a copy takes from the file it copies: the permission bits
// alone.
const mode_t kCopiedModeBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Journal events and results of the update core that the transaction uses.
const int kEventFileOperationFailure = 18;
const int kEventFileInstalled = 49;
const int kEventFileRemoved = 50;
const int kEventFileUpdated = 51;
const int kEventFileRolledBack = 52;

TransactionFaultHook& FaultHook() {
  static TransactionFaultHook hook;
  return hook;
}

// Asks the fault hook whether the operation may happen; errno EIO when not.
bool StepAllowed(TransactionStep step, const std::string& path) {
  const TransactionFaultHook& hook = FaultHook();
  if (!hook) return true;
  const int saved = errno;
  errno = 0;
  if (!hook(step, path)) {
    // The hook may name the error it stands for.
    if (errno == 0) errno = EIO;
    return false;
  }
  errno = saved;
  return true;
}

// The object of a failure event that writing caused: the path and the
// system's error text, so that a full disk is named as the cause.
STRING WithCause(const std::string& path, int error) {
  return error == 0 ? STRING(path) : STRING(path + " (" + FileErrorText(error) + ")");
}

std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Closes a descriptor on every path out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now; false when close reports an error.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// The file operations of a transaction, each reaching its path by
// descriptor. The anchors are the configured folders of the transaction's
// kind (its journal, product, copies and new-file folders): a path is
// reached from the longest anchor that holds it, each folder below the
// anchor without following a link (FolderHandle), and a path in no anchor
// from its own folder. So a link, FIFO or socket that another account put
// in a folder below an anchor stops the operation with its error instead of
// leading it out of that folder. Each operation asks the fault hook first.
class Reach {
 public:
  // Adds `folder` (ending with "/") as an anchor; the empty text adds none.
  void Add(const std::string& folder) {
    if (!folder.empty()) anchors_.push_back(folder);
  }

  // Opens the folder `folder` (a text ending with "/").
  bool OpenFolder(const std::string& folder, FolderHandle& handle, bool create = false) const {
    return handle.Open(AnchorOf(folder), folder, create) || Note(handle, folder);
  }

  // Whether something is at `path` (a link counts as itself). False with
  // errno when the way to it is refused (a link or no folder on it).
  bool Find(const std::string& path, bool& present) const {
    present = false;
    FolderHandle folder;
    struct stat info;
    if (!OpenFolder(FolderOf(path), folder)) return errno == ENOENT;
    if (!folder.Stat(NameOf(path), info)) return errno == ENOENT || Note(folder, path);
    present = true;
    return true;
  }
  // True when `path` is a regular file; false with errno ELOOP (a link),
  // EISDIR or ENXIO (a FIFO, socket or device) when it is something else.
  bool IsRegularFile(const std::string& path) const {
    FolderHandle folder;
    struct stat info;
    if (!OpenFolder(FolderOf(path), folder)) return false;
    if (!folder.Stat(NameOf(path), info)) return Note(path);
    if (S_ISREG(info.st_mode)) return true;
    errno = S_ISLNK(info.st_mode) ? ELOOP : S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    return Note(path);
  }
  // True when something is at `path`, or when the way to it is refused: the
  // operation that follows then fails and names the cause.
  bool Exists(const std::string& path) const {
    bool present = false;
    return !Find(path, present) || present;
  }

  // Writes `source` whole to the new file `target` (which must not exist)
  // with the source's permission bits, and syncs it. Only a regular file is
  // read, never through a link. A failed copy leaves nothing. The copy never
  // takes a set-user-ID, set-group-ID or sticky bit: with root's rights it
  // would be root's program made from a file that another account may have
  // written.
  bool CopyDurable(const std::string& source, const std::string& target) const {
    if (!StepAllowed(TransactionStep::kCopy, target)) return Note(target);
    FolderHandle from, to;
    if (!OpenFolder(FolderOf(source), from) || !OpenFolder(FolderOf(target), to)) return false;
    const int in = from.OpenFile(NameOf(source), O_RDONLY);
    if (in < 0) return Note(from, source);
    FdCloser inCloser(in);
    struct stat info;
    if (fstat(in, &info) != 0) return Note(source);
    const int out = to.OpenFile(NameOf(target), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) return Note(to, target);
    FdCloser outCloser(out);
    bool ok = true;
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(in, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
        ok = false;
        break;
      }
    }
    ok = ok && fchmod(out, info.st_mode & kCopiedModeBits) == 0 && fsync(out) == 0;
    const int saved = errno;
    if (!outCloser.Close()) ok = false;
    if (ok) return true;
    to.Unlink(NameOf(target));
    errno = saved;
    return Note(target);
  }

  bool Rename(const std::string& from, const std::string& to) const {
    if (!StepAllowed(TransactionStep::kRename, to)) return Note(to);
    FolderHandle fromFolder, toFolder;
    return OpenFolder(FolderOf(from), fromFolder) && OpenFolder(FolderOf(to), toFolder) &&
           (fromFolder.Rename(NameOf(from), toFolder, NameOf(to)) || Note(to));
  }

  // Removes the file (or link) at `path`, which must be there.
  bool RemoveFile(const std::string& path) const {
    if (!StepAllowed(TransactionStep::kUnlink, path)) return Note(path);
    FolderHandle folder;
    return OpenFolder(FolderOf(path), folder) && (folder.Unlink(NameOf(path)) || Note(path));
  }

  // Removes a file when it is there; a missing file is no failure.
  bool RemoveIfPresent(const std::string& path) const {
    if (path.empty()) return true;
    bool present = false;
    if (!Find(path, present)) return false;
    return !present || RemoveFile(path);
  }

  bool SyncFolder(const std::string& folder) const {
    if (!StepAllowed(TransactionStep::kSync, folder)) return Note(folder);
    FolderHandle handle;
    return OpenFolder(folder, handle) && (handle.Sync() || Note(folder));
  }

  // Creates the folder with its missing parents; each new folder's entry is
  // synced in its parent, so what is later written below it cannot vanish.
  // Below its anchor no link is followed.
  bool CreateFolder(const std::string& folder, Log* log) const {
    if (!StepAllowed(TransactionStep::kCreateFolder, folder)) return Note(folder);
    const std::string anchor = AnchorOf(folder);
    // The anchor itself is made as configured, unless a held folder holds
    // it: then every folder below that one is made through its descriptor.
    std::vector<std::string> missing;
    struct stat info;
    for (std::string path = WithoutSlash(anchor);
         HeldFolderOf(anchor).empty() && path.size() > 1 && lstat(path.c_str(), &info) != 0;
         path = WithoutSlash(FolderOf(path))) {
      missing.push_back(path);
    }
    if (!missing.empty() && !CreatePath(STRING(anchor), log)) return Note(anchor);
    for (const std::string& created : missing) {
      if (!StepAllowed(TransactionStep::kSync, FolderOf(created))) return Note(created);
      const int fd = open(FolderOf(created).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Note(created);
      FdCloser closer(fd);
      if (fsync(fd) != 0) return Note(created);
    }
    FolderHandle handle;
    return OpenFolder(folder, handle, true);
  }

  // Appends a line to the journal and syncs it.
  bool AppendJournalLine(const std::string& path, const std::string& line) const {
    if (!StepAllowed(TransactionStep::kWrite, path)) return Note(path);
    FolderHandle folder;
    if (!OpenFolder(FolderOf(path), folder)) return false;
    const int fd = folder.OpenFile(NameOf(path), O_WRONLY | O_APPEND);
    if (fd < 0) return Note(folder, path);
    FdCloser closer(fd);
    const std::string text = line + "\n";
    const bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    return (closer.Close() && ok) || Note(path);
  }

  // Removes `path` (a file or a whole folder tree, links never followed)
  // and syncs the folder that held it. True when nothing is left there.
  bool RemoveTree(const std::string& path) const {
    const std::string whole = WithoutSlash(path);
    if (whole.empty()) return true;
    bool present = false;
    if (!Find(whole, present)) return false;
    if (!present) return true;
    if (!StepAllowed(TransactionStep::kUnlink, whole)) return Note(whole);
    FolderHandle folder;
    if (!OpenFolder(FolderOf(whole), folder)) return false;
    if (!folder.RemoveTree(NameOf(whole))) return Note(whole);
    return SyncFolder(FolderOf(whole));
  }

  // The path and cause of the last failed operation, for a message:
  // "'<path>': <cause>".
  std::string Failure() const {
    return "'" + PrintableText(failedPath_) + "': " + FileErrorText(failedError_);
  }

 private:
  // The longest anchor that holds `folder`, else `folder` itself.
  std::string AnchorOf(const std::string& folder) const {
    std::string best;
    for (const std::string& anchor : anchors_) {
      if (anchor.size() > best.size() && IsInsideFolder(folder, anchor)) best = anchor;
    }
    return best.empty() ? folder : best;
  }
  // Keeps the cause of a failure (errno) and the path it concerns: the
  // piece a FolderHandle refused when it names one. Always false.
  bool Note(const std::string& path) const {
    failedError_ = errno;
    failedPath_ = path;
    return false;
  }
  bool Note(const FolderHandle& handle, const std::string& path) const {
    const int saved = errno;
    Note(handle.failed().empty() ? path : handle.failed());
    errno = saved;
    return false;
  }

  std::vector<std::string> anchors_;
  mutable std::string failedPath_;
  mutable int failedError_ = 0;
};

// A Reach from the folders of a kind of transaction.
Reach ReachOf(const TransactionFolders& folders) {
  Reach reach;
  reach.Add(folders.journal);
  reach.Add(folders.product);
  for (const std::string& folder : folders.copies) reach.Add(folder);
  return reach;
}

// One atom as the run performs it. Every path is whole; the temporary names
// lie in the folders of the paths they stand for.
struct PlannedAtom {
  int operation = 0;
  bool existing = false;   // an installed file is there to back up
  std::string current;     // the installed path
  std::string source;      // the new version (not journaled)
  std::string newTemp;     // the new version under its temporary name
  std::string backup;      // the backup path, empty when nothing is backed up
  std::string backupTemp;  // the backup under its temporary name
  std::string restoreTemp; // the old version on its way back
  size_t index = 0;        // the atom's place in the transaction
  std::string text;        // the atom's text, in a run (not journaled)
};

struct Plan {
  std::string journalPath;
  std::vector<PlannedAtom> atoms;
  bool committed = false;
  bool undone = false;
  bool installed = false;  // every file is in place: complete, never undo
  std::vector<FinishStep> finish;
  Reach reach;  // how its paths are reached (not journaled)
};

void AppendField(std::string& out, const std::string& value) {
  out += std::to_string(value.size()) + ":" + value + " ";
}

std::string JournalText(const Plan& plan) {
  std::string text = std::string(kJournalHeaderPrefix) + kJournalVersion + "\n";
  for (const PlannedAtom& atom : plan.atoms) {
    text += "atom " + std::to_string(atom.operation) + " " + (atom.existing ? "1" : "0") + " ";
    AppendField(text, atom.current);
    AppendField(text, atom.newTemp);
    AppendField(text, atom.backup);
    AppendField(text, atom.backupTemp);
    AppendField(text, atom.restoreTemp);
    text += "\n";
  }
  text += "end\n";
  return text;
}

// The finishing steps and the "installed" line, appended as one write.
std::string FinishText(const std::vector<FinishStep>& steps) {
  std::string text;
  for (const FinishStep& step : steps) {
    text += kFinishPrefix;
    text += step.kind == FinishStep::kReplace ? "R " : "D ";
    AppendField(text, step.source);
    AppendField(text, step.target);
    text += "\n";
  }
  return text + kInstalledLine;
}

// Reads one "<length>:<bytes> " field at `pos`.
bool ReadField(const std::string& text, size_t& pos, std::string& value) {
  const size_t colon = text.find(':', pos);
  if (colon == std::string::npos || colon == pos || colon - pos > 9) return false;
  size_t length = 0;
  for (size_t i = pos; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    length = length * 10 + static_cast<size_t>(text[i] - '0');
  }
  if (length > text.size() - colon - 1 || colon + 1 + length >= text.size() ||
      text[colon + 1 + length] != ' ') {
    return false;
  }
  value = text.substr(colon + 1, length);
  pos = colon + 2 + length;
  return true;
}

// Parses a journal file's text: "" when read, else why it cannot be (another
// version, or anything else this code did not write).
std::string ParseJournal(const std::string& text, Plan& plan) {
  const std::string damaged = "it is damaged";
  const size_t prefix = sizeof(kJournalHeaderPrefix) - 1;
  const size_t headerEnd = text.find('\n');
  if (text.compare(0, prefix, kJournalHeaderPrefix) != 0 || headerEnd == std::string::npos) return damaged;
  const std::string version = text.substr(prefix, headerEnd - prefix);
  if (version != kJournalVersion) {
    const bool number = !version.empty() && version.size() <= 9 &&
                        version.find_first_not_of("0123456789") == std::string::npos;
    return number ? "it is of version " + version + ", which this program does not read" : damaged;
  }
  size_t pos = headerEnd + 1;
  for (;;) {
    if (text.compare(pos, 4, "end\n") == 0) {
      pos += 4;
      break;
    }
    if (text.compare(pos, 5, "atom ") != 0 || pos + 9 > text.size()) return damaged;
    PlannedAtom atom;
    const char operation = text[pos + 5];
    const char existing = text[pos + 7];
    if (operation < '0' || operation > '9' || text[pos + 6] != ' ' || (existing != '0' && existing != '1') ||
        text[pos + 8] != ' ') {
      return damaged;
    }
    atom.operation = operation - '0';
    atom.existing = existing == '1';
    pos += 9;
    if (!ReadField(text, pos, atom.current) || !ReadField(text, pos, atom.newTemp) ||
        !ReadField(text, pos, atom.backup) || !ReadField(text, pos, atom.backupTemp) ||
        !ReadField(text, pos, atom.restoreTemp) || pos >= text.size() || text[pos] != '\n' ||
        atom.current.empty()) {
      return damaged;
    }
    ++pos;
    atom.index = plan.atoms.size();
    plan.atoms.push_back(atom);
  }
  // Lines appended after the list; a line cut short by a crash never counts,
  // and finishing steps count only with the "installed" line after them.
  std::vector<FinishStep> steps;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = text.substr(pos, end - pos + 1);
    if (line == std::string(kCommitLine) + "\n") plan.committed = true;
    if (line == std::string(kUndoneLine) + "\n") plan.undone = true;
    if (line == std::string(kInstalledLine) + "\n" && plan.committed) {
      plan.installed = true;
      plan.finish = steps;
    }
    if (line.compare(0, sizeof(kFinishPrefix) - 1, kFinishPrefix) == 0) {
      const size_t kindAt = sizeof(kFinishPrefix) - 1;
      FinishStep step;
      size_t at = kindAt + 2;
      if (line.size() < at || (line[kindAt] != 'R' && line[kindAt] != 'D') || line[kindAt + 1] != ' ' ||
          !ReadField(line, at, step.source) || !ReadField(line, at, step.target) || at + 1 != line.size() ||
          step.target.empty() || (line[kindAt] == 'R' && step.source.empty())) {
        break;
      }
      step.kind = line[kindAt] == 'R' ? FinishStep::kReplace : FinishStep::kRemove;
      steps.push_back(step);
    }
    pos = end + 1;
  }
  return std::string();
}

// Why a journal file may have been written by someone else ("" when it
// cannot): not this user's, or writable by its group or by others.
std::string ForeignOwnership(const struct stat& info) {
  if (info.st_uid != geteuid()) return "it belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write it";
  return std::string();
}

// Why the folder that holds a journal cannot be trusted ("" when it can): a
// link, no folder, or one that an account other than root and this user
// can change, or of which that cannot be told (WhoElseCanChange, as for
// every folder the updater trusts; the sticky bit does not count), with
// the account and how, or why it cannot be told. A folder of a group whose
// only member is root or this user, or with an access list that lets only
// them write, is trusted.
std::string UntrustedFolder(const std::string& folder) {
  const PathPlace place(WithoutSlash(folder));
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat info;
  FolderAccess access;
  if (fd < 0 || fstat(fd, &info) != 0 || (S_ISDIR(info.st_mode) && !ReadFolderAccess(fd, access))) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return std::string("its folder cannot be read: ") + std::strerror(error);
  }
  close(fd);
  if (S_ISLNK(info.st_mode)) return "its folder '" + folder + "' is a link";
  if (!S_ISDIR(info.st_mode)) return "its folder '" + folder + "' is no folder";
  std::string why;
  switch (WhoElseCanChange(access, geteuid(), false, SystemGroupMembers::OfThisRun(), &why)) {
    case OtherChanger::kOwner:
      return "its folder '" + folder + "': it belongs to user " + std::to_string(access.owner);
    case OtherChanger::kWriter:
      return "its folder '" + folder + "': another account can write it: " + why;
    case OtherChanger::kUnknown:
      return "its folder '" + folder + "': " + why;
    case OtherChanger::kNone:
      break;
  }
  return std::string();
}

// Reads the journal at `path` whole: "" when read, else why not (a link or
// no plain file, not this user's, writable by others, unreadable, too large).
std::string ReadJournalFile(const std::string& path, std::string& text) {
  const PathPlace place(path);
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0)
    return errno == ELOOP ? "it is a link" : std::string("it cannot be read: ") + std::strerror(errno);
  struct stat info;
  std::string refused;
  if (fstat(fd, &info) != 0) {
    refused = std::string("it cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "it is no plain file";
  } else {
    refused = ForeignOwnership(info);
  }
  text.clear();
  char buffer[8192];
  while (refused.empty()) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refused = std::string("it cannot be read: ") + std::strerror(errno);
    if (got <= 0) break;
    // A journal names a handful of paths per atom; nothing near this size.
    if (text.size() > (64u << 20)) refused = "it is too large";
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return refused;
}

bool InsideAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (IsInsideFolder(path, folder)) return true;
  }
  return false;
}

// A whole path to a file of a plain name inside one of `folders`, as a live
// run's atoms are.
bool IsFileInside(const std::string& path, const std::vector<std::string>& folders) {
  return !HasControlCharacter(path) && IsPlainFileName(NameOf(path)) && InsideAny(path, folders);
}

// A temporary name (TempName) of `kind` that lies in `folder`, or none.
bool IsTempNameIn(const std::string& path, const std::string& folder, const std::string& kind) {
  if (path.empty()) return true;
  const std::string name = NameOf(path);
  const std::string suffix = "." + kind;
  return FolderOf(path) == folder && IsPlainFileName(name) && !HasControlCharacter(name) &&
         name.compare(0, 3, ".tw") == 0 && name.size() > 3 + suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a finishing step may name: a file or folder inside one of the copies
// folders (or one of them itself), never the journal's own folder.
bool IsCopiesPath(const std::string& path, const TransactionFolders& folders) {
  const std::string whole = WithoutSlash(path);
  return !whole.empty() && !HasControlCharacter(whole) && whole + "/" != folders.journal &&
         IsPlainFileName(NameOf(whole)) && InsideAny(whole + "/", folders.copies);
}

// Why a journal's plan must not be carried out ("" when it may): a path that
// leaves the transaction's folders, or an operation this code never writes.
// Atoms change files of plain names in the product folder, through temporary
// names beside them, with backups in a copies folder; finishing steps move
// and remove inside the copies folders.
std::string PlanOutsideItsFolders(const Plan& plan, const TransactionFolders& folders) {
  const std::vector<std::string> product = {folders.product};
  std::string outside;
  for (const PlannedAtom& atom : plan.atoms) {
    if (atom.operation < kFileModified || atom.operation > kFileDeleted)
      return "it holds an atom of unknown operation " + std::to_string(atom.operation);
    const std::string folder = FolderOf(atom.current);
    if (!IsFileInside(atom.current, product))
      outside = atom.current;
    else if (!IsTempNameIn(atom.newTemp, folder, "new"))
      outside = atom.newTemp;
    else if (!IsTempNameIn(atom.restoreTemp, folder, "old"))
      outside = atom.restoreTemp;
    else if (atom.backup.empty() ? !atom.backupTemp.empty() : !IsFileInside(atom.backup, folders.copies))
      outside = atom.backup.empty() ? atom.backupTemp : atom.backup;
    else if (!IsTempNameIn(atom.backupTemp, FolderOf(atom.backup), "bak"))
      outside = atom.backupTemp;
    if (!outside.empty()) break;
  }
  for (size_t i = 0; i < plan.finish.size() && outside.empty(); ++i) {
    const FinishStep& step = plan.finish[i];
    if (step.kind == FinishStep::kReplace && !IsCopiesPath(step.source, folders))
      outside = step.source;
    else if (!IsCopiesPath(step.target, folders))
      outside = step.target;
  }
  return outside.empty() ? outside : "it names '" + outside + "' outside the folders of its transaction";
}

// Writes the journal under a temporary name, syncs it and renames it into
// place, then syncs its folder.
bool WriteJournal(const Plan& plan, Log* log) {
  const std::string folder = FolderOf(plan.journalPath);
  const std::string temp = plan.journalPath + ".tmp";
  const Reach& reach = plan.reach;
  if (!reach.CreateFolder(folder, log) || !reach.RemoveIfPresent(temp)) return false;
  if (!StepAllowed(TransactionStep::kWrite, temp)) return false;
  const PathPlace place(temp);
  const int fd =
      place.Reached() ? openat(place.at(), place.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  if (fd < 0) return false;
  const std::string text = JournalText(plan);
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  const bool renamed = ok && reach.Rename(temp, plan.journalPath);
  if (renamed && reach.SyncFolder(folder)) return true;
  const int saved = errno;
  const PathPlace left(renamed ? plan.journalPath : temp);
  if (left.Reached()) unlinkat(left.at(), left.name(), 0);
  errno = saved;
  return false;
}

// The folders whose entries the plan changes.
std::set<std::string> TouchedFolders(const Plan& plan) {
  std::set<std::string> folders;
  for (const PlannedAtom& atom : plan.atoms) {
    folders.insert(FolderOf(atom.current));
    if (!atom.backup.empty()) folders.insert(FolderOf(atom.backup));
  }
  return folders;
}

bool SyncFolders(const Reach& reach, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (reach.Exists(WithoutSlash(folder)) && !reach.SyncFolder(folder)) return false;
  }
  return true;
}

// Puts the old version of an atom's file back in place: a copy of its backup
// under the restore name, renamed over the installed path.
bool RestoreFromBackup(const Reach& reach, const PlannedAtom& atom) {
  const std::string& from = reach.Exists(atom.backupTemp) ? atom.backupTemp : atom.backup;
  return reach.RemoveIfPresent(atom.restoreTemp) && reach.CopyDurable(from, atom.restoreTemp) &&
         reach.Rename(atom.restoreTemp, atom.current);
}

// Brings the installed files back to the state before the plan's run and
// removes every temporary name, the backups made by this run (when they had
// been moved in) and the journal. Reports event 52 for each file put back.
// Works from what is on disk, so it serves a failed run as well as the next
// run after a crash, and may be repeated after being cut short. False leaves
// the journal in place.
bool UndoPlan(Plan& plan, Log* log, JournalInterface* journal) {
  const std::set<std::string> folders = TouchedFolders(plan);
  const Reach& reach = plan.reach;
  if (plan.committed && !plan.undone) {
    for (auto it = plan.atoms.rbegin(); it != plan.atoms.rend(); ++it) {
      const PlannedAtom& atom = *it;
      // The new version still under its temporary name was never moved in.
      const bool installed = atom.operation == 3 ? !reach.Exists(atom.current) : !reach.Exists(atom.newTemp);
      if (!installed) continue;
      const std::string text = atom.text.empty() ? "'" + atom.current + "'" : atom.text;
      bool ok;
      if (atom.operation < kFileModified || atom.operation > kFileDeleted) {
        TraceWrite(log, kSource, "Trying to rollback file operation with unexpected status '%d'", atom.operation);
        return false;
      }
      if (atom.existing) {
        TraceWrite(log, kSource, atom.operation == kFileDeleted ? "Removing backup %s" : "Replacing backup %s",
                   text.c_str());
        ok = RestoreFromBackup(reach, atom);
        TraceWrite(log, kSource, ok ? "\tRestored" : "\tFailed to restore");
      } else {
        TraceWrite(log, kSource, "Adding backup %s", text.c_str());
        ok = reach.RemoveIfPresent(atom.current);
      }
      if (!ok) {
        TraceWrite(log, kSource, "Failed to restore removed file while rolling back '%s', last error %d",
                   atom.current.c_str(), errno);
        if (journal) journal->ReportEvent(kEventFileOperationFailure, STRING(atom.current));
        TraceWrite(log, kSource, "Transaction error with status '%s', giving up",
                   ChangeStatusName(atom.operation).c_str());
        return false;
      }
      if (journal) journal->ReportEvent(kEventFileRolledBack, STRING(atom.current));
    }
    if (!SyncFolders(reach, folders) || !reach.AppendJournalLine(plan.journalPath, kUndoneLine)) {
      TraceWrite(log, kSource, "Failed to sync restored files, last error %d", errno);
      return false;
    }
    plan.undone = true;
  }
  for (const PlannedAtom& atom : plan.atoms) {
    // A backup is this run's own only once the commit line was written.
    const bool ownBackup = plan.committed && !atom.backup.empty();
    if (!reach.RemoveIfPresent(atom.newTemp) || !reach.RemoveIfPresent(atom.backupTemp) ||
        !reach.RemoveIfPresent(atom.restoreTemp) || (ownBackup && !reach.RemoveIfPresent(atom.backup))) {
      TraceWrite(log, kSource, "Failed to remove a temporary file of '%s', last error %d", atom.current.c_str(),
                 errno);
      return false;
    }
  }
  if (!SyncFolders(reach, folders) || !reach.RemoveIfPresent(plan.journalPath) ||
      !reach.RemoveIfPresent(plan.journalPath + ".tmp") || !reach.SyncFolder(FolderOf(plan.journalPath))) {
    TraceWrite(log, kSource, "Failed to remove transaction journal '%s', last error %d", plan.journalPath.c_str(),
               errno);
    return false;
  }
  return true;
}

// Performs the finishing steps of an installed plan; each may have been done
// (or begun) by a run that was killed.
bool RunFinish(const Reach& reach, const std::vector<FinishStep>& steps, Log* log) {
  for (const FinishStep& step : steps) {
    const std::string target = WithoutSlash(step.target);
    bool ok = true;
    if (step.kind == FinishStep::kRemove) {
      ok = reach.RemoveTree(target);
    } else {
      const std::string source = WithoutSlash(step.source);
      if (reach.Exists(source)) {
        ok = reach.RemoveTree(target) && reach.Rename(source, target) && reach.SyncFolder(FolderOf(target)) &&
             (FolderOf(source) == FolderOf(target) || reach.SyncFolder(FolderOf(source)));
      }
    }
    if (!ok) {
      TraceWrite(log, kSource, "Failed to move '%s' to '%s' after the file transaction, last error %d",
                 step.source.c_str(), target.c_str(), errno);
      return false;
    }
  }
  return true;
}

// Completes a plan whose files are all in place: the finishing steps, then
// the temporary names (none should be left) and the journal.
bool CompletePlan(const Plan& plan, Log* log) {
  const Reach& reach = plan.reach;
  if (!RunFinish(reach, plan.finish, log)) return false;
  for (const PlannedAtom& atom : plan.atoms) {
    if (!reach.RemoveIfPresent(atom.newTemp) || !reach.RemoveIfPresent(atom.backupTemp) ||
        !reach.RemoveIfPresent(atom.restoreTemp))
      return false;
  }
  if (!SyncFolders(reach, TouchedFolders(plan)) || !reach.RemoveIfPresent(plan.journalPath) ||
      !reach.SyncFolder(FolderOf(plan.journalPath))) {
    TraceWrite(log, kSource, "Failed to remove transaction journal '%s', last error %d", plan.journalPath.c_str(),
               errno);
    return false;
  }
  return true;
}

std::string TempName(const std::string& folder, size_t index, const char* kind) {
  return folder + ".tw" + std::to_string(getpid()) + "-" + std::to_string(index) + "." + kind;
}

}  // namespace

const char UpdaterTransaction::kJournalName[] = "transaction.journal";
const char UpdaterTransaction::kBackupFolder[] = "files/";

void SetTransactionFaultHook(TransactionFaultHook hook) { FaultHook() = std::move(hook); }

bool RemoveTreeDurable(const std::string& path) {
  // The folder that holds it is the configured one.
  Reach reach;
  reach.Add(FolderOf(WithoutSlash(path)));
  return reach.RemoveTree(path);
}

STRING TransactionResultName(const int& result) {
  switch (result) {
    case kTransactionSuccess:
      return "success transaction";
    case kTransactionRolledBack:
      return "transaction rolled back";
    case kTransactionCrashed:
      return "transaction crashed";
    default:
      return STRING("unknown transaction result code " + std::to_string(result));
  }
}

TransactionAtom::TransactionAtom(const int& operation, const FileInfo& file, const STRING& currentLocation,
                                 const STRING& newLocation, const STRING& rollbackLocation)
    : m_operation(operation),
      m_file(file),
      m_currentLocation(currentLocation),
      m_newLocation(newLocation),
      m_rollbackLocation(rollbackLocation) {}

STRING TransactionAtom::ToString() const {
  return STRING("file transaction atom: operation = '" + ChangeStatusName(m_operation) + "', file = '" +
                m_file.ToString() + "\n\t\t\tcurrent location = '" + m_currentLocation.GetString() +
                "', new location = '" + m_newLocation.GetString() + "', rollback = '" +
                m_rollbackLocation.GetString() + "'");
}

UpdaterTransaction::UpdaterTransaction(Log* log, JournalInterface* journal, const STRING& journalFolder,
                                       const STRING& productFolder)
    : log_(log), journal_(journal), journalFolder_(journalFolder), productFolder_(productFolder) {}

UpdaterTransaction::~UpdaterTransaction() {}

bool UpdaterTransaction::IsDuplicate(const TransactionAtom& atom) const {
  for (const TransactionAtom& listed : atoms_) {
    if (listed.m_file.m_name == atom.m_file.m_name && listed.m_currentLocation == atom.m_currentLocation &&
        listed.m_newLocation == atom.m_newLocation) {
      return true;
    }
  }
  return false;
}

void UpdaterTransaction::AddAtom(const int& operation, const STRING& currentLocation, const STRING& newLocation,
                                 const STRING& rollbackLocation, const FileInfo& file) {
  TransactionAtom atom(operation, file, currentLocation, newLocation, rollbackLocation);
  const std::string text = atom.ToString().GetString();
  TraceWrite(log_, kSource, "File added to transaction: '%s'", text.c_str());
  if (IsDuplicate(atom)) {
    TraceWrite(log_, kSource, "Duplicate of atom is not added to transaction '%s'", text.c_str());
    return;
  }
  atoms_.push_back(atom);
}

void UpdaterTransaction::RemoveByApplicationId(const STRING& id) {
  if (id == "") return;
  std::vector<TransactionAtom> kept;
  for (const TransactionAtom& atom : atoms_) {
    if (atom.m_file.m_application == id) {
      TraceWrite(log_, kSource, "\tRemoved optional file from transaction with Application Identifier '%s': %s",
                 id.GetString().c_str(), atom.ToString().GetString().c_str());
      continue;
    }
    kept.push_back(atom);
  }
  atoms_.swap(kept);
}

void UpdaterTransaction::RemoveOptionalComponents(const std::vector<STRING>& optionalIds) {
  if (optionalIds.empty()) return;
  auto optional = [&optionalIds](const STRING& id) {
    return std::find(optionalIds.begin(), optionalIds.end(), id) != optionalIds.end();
  };
  std::vector<TransactionAtom> kept;
  for (TransactionAtom& atom : atoms_) {
    std::vector<STRING>& ids = atom.m_file.m_components;
    if (ids.size() == 1) {
      if (optional(ids[0])) {
        TraceWrite(log_, kSource, "\tRemoved optional file from transaction with Component Identifier '%s': %s",
                   ids[0].GetString().c_str(), atom.ToString().GetString().c_str());
        continue;
      }
    } else if (ids.size() > 1) {
      ids.erase(std::remove_if(ids.begin(), ids.end(), optional), ids.end());
      if (ids.empty()) {
        TraceWrite(log_, kSource,
                   "\tRemoved optional file from transaction, because all its Component Identifiers are "
                   "optional: %s",
                   atom.ToString().GetString().c_str());
        continue;
      }
    }
    kept.push_back(atom);
  }
  atoms_.swap(kept);
}

void UpdaterTransaction::SetRollbackLocation(const STRING& rollbackLocation) {
  for (TransactionAtom& atom : atoms_) atom.m_rollbackLocation = rollbackLocation;
}

STRING UpdaterTransaction::BackupPath(const STRING& rollbackLocation, const STRING& productFolder,
                                      const STRING& currentLocation, const STRING& name) {
  const std::string product = productFolder.GetString();
  const std::string current = currentLocation.GetString();
  std::string relative;
  if (!product.empty() && IsInsideFolder(current, product)) {
    relative = current.substr(product.size());
  } else {
    relative = "other/" + current;
  }
  STRING folder(rollbackLocation.GetString() + kBackupFolder + relative);
  ExpandPath(folder, MapStringStringWrapper());
  return folder + name;
}

STRING UpdaterTransaction::JournalFolder() const {
  if (journalFolder_ != "") return journalFolder_;
  for (const TransactionAtom& atom : atoms_) {
    if (atom.m_operation >= kFileModified && atom.m_operation <= kFileDeleted) return atom.m_rollbackLocation;
  }
  return STRING();
}

TransactionFolders UpdaterTransaction::Folders() const {
  TransactionFolders folders;
  folders.journal = JournalFolder().GetString();
  folders.product = productFolder_.GetString();
  folders.copies.push_back(folders.journal);
  for (const TransactionAtom& atom : atoms_) {
    const std::string location = atom.m_rollbackLocation.GetString();
    if (!location.empty() &&
        std::find(folders.copies.begin(), folders.copies.end(), location) == folders.copies.end()) {
      folders.copies.push_back(location);
    }
  }
  return folders;
}

bool UpdaterTransaction::Recover(const TransactionFolders& folders, Log* log, JournalInterface* journal) {
  Plan plan;
  plan.reach = ReachOf(folders);
  plan.journalPath = folders.journal + kJournalName;
  const std::string temp = plan.journalPath + ".tmp";
  if (!plan.reach.Exists(plan.journalPath) && !plan.reach.Exists(temp)) return true;
  // Nothing is read from a folder that someone else could have written.
  const std::string folderRefused = UntrustedFolder(folders.journal);
  if (!folderRefused.empty()) {
    ReportWrite(log, kErrorLevel, kSource,
                "Transaction journal '%s' refused, %s: nothing was changed. Check the folder and remove the "
                "journal; runs fail while it is there",
                PrintableText(plan.journalPath).c_str(), PrintableText(folderRefused).c_str());
    return false;
  }
  if (!plan.reach.Exists(plan.journalPath)) {
    // A journal that never reached its name: nothing was touched.
    const PathPlace place(temp);
    return (place.Reached() && unlinkat(place.at(), place.name(), 0) == 0) || errno == ENOENT;
  }
  TraceWrite(log, kSource, "Unfinished file transaction found, restoring from its journal '%s'",
             plan.journalPath.c_str());
  std::string text;
  std::string refused = ReadJournalFile(plan.journalPath, text);
  if (refused.empty()) refused = ParseJournal(text, plan);
  if (refused.empty()) refused = PlanOutsideItsFolders(plan, folders);
  if (!refused.empty()) {
    ReportWrite(log, kErrorLevel, kSource,
                "Transaction journal '%s' refused, %s: nothing was changed. Check that the files in '%s' are "
                "whole and remove the journal; runs fail while it is there, and the next run then brings "
                "every file to the source's set",
                PrintableText(plan.journalPath).c_str(), PrintableText(refused).c_str(),
                folders.product.c_str());
    return false;
  }
  const bool completing = plan.installed;
  if (!(completing ? CompletePlan(plan, log) : UndoPlan(plan, log, journal))) {
    ReportWrite(log, kErrorLevel, kSource, "File operation failed at %s", plan.reach.Failure().c_str());
    ReportWrite(
        log, kErrorLevel, kSource,
        "Unfinished file transaction of journal '%s' could not be %s; the journal is kept and the next "
        "run tries again",
        plan.journalPath.c_str(), completing ? "completed" : "undone");
    return false;
  }
  TraceWrite(
      log, kSource,
      completing ? "Unfinished file transaction completed" : "Unfinished file transaction rolled back");
  ReportWrite(log, kWarningLevel, kSource,
              completing
                  ? "A run was cut short after installing its files in '%s': its transaction was completed"
                  : "A run was cut short while replacing files in '%s': its changes were undone",
              folders.product.c_str());
  return true;
}

int UpdaterTransaction::Run(std::vector<ChangedFile>& changed) {
  changed.clear();
  TraceWrite(log_, kSource, "** Running file transaction, size %d **", static_cast<int>(atoms_.size()));

  // Checks that need no change on disk come first: a failure here leaves
  // everything as it was.
  Plan plan;
  const TransactionFolders folders = Folders();
  plan.reach = ReachOf(folders);
  // The configured folders outside the product folder that the atoms name:
  // where new versions wait, and installed files elsewhere.
  for (const TransactionAtom& atom : atoms_) {
    for (const STRING& location : {atom.m_newLocation, atom.m_currentLocation}) {
      if (!IsInsideFolder(location.GetString(), folders.product)) plan.reach.Add(location.GetString());
    }
  }
  const std::string journalFolder = JournalFolder().GetString();
  plan.journalPath = journalFolder + kJournalName;
  int failed = -1;  // the atom whose step failed
  for (size_t i = 0; i < atoms_.size() && failed < 0; ++i) {
    const TransactionAtom& atom = atoms_[i];
    const std::string name = atom.m_file.m_name.GetString();
    const std::string current = atom.m_currentLocation.GetString() + name;
    const std::string source = atom.m_newLocation.GetString() + name;
    if (atom.m_operation == kFileUnchanged) {
      TraceWrite(log_, kSource, "\t'%s' ignoring unchanged file '%s'", current.c_str(), source.c_str());
      continue;
    }
    if (atom.m_operation < kFileUnchanged || atom.m_operation > kFileDeleted) {
      TraceWrite(log_, kSource, "** Error: unknown atomic file operation '%d' **", atom.m_operation);
      return kTransactionCrashed;
    }
    if (!IsPlainFileName(name) || HasParentPiece(atom.m_currentLocation.GetString()) ||
        HasControlCharacter(current)) {
      TraceWrite(log_, kSource, "\tFile transaction error, file name not allowed '%s'",
                 PrintableText(current).c_str());
      failed = static_cast<int>(i);
      break;
    }
    PlannedAtom planned;
    planned.text = atom.ToString().GetString();
    planned.operation = atom.m_operation;
    planned.index = i;
    planned.current = current;
    planned.source = source;
    // What is at an installed path must be a regular file, reached without
    // a link: anything else stops the run before it changes anything.
    bool present = false;
    if (!plan.reach.Find(current, present) || (present && !plan.reach.IsRegularFile(current))) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation refused at %s", plan.reach.Failure().c_str());
      failed = static_cast<int>(i);
      break;
    }
    planned.existing = atom.m_operation != kFileAdded || present;
    const std::string currentFolder = atom.m_currentLocation.GetString();
    if (atom.m_operation == kFileModified) TraceWrite(log_, kSource, "\tReplacing %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileAdded) TraceWrite(log_, kSource, "Adding %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileDeleted) TraceWrite(log_, kSource, "\tRemoving %s", atom.ToString().GetString().c_str());
    if (atom.m_operation == kFileModified && !present) {
      TraceWrite(log_, kSource, "\tFile transaction error original file does not exist '%s'", current.c_str());
      failed = static_cast<int>(i);
      break;
    }
    if (atom.m_operation != kFileDeleted) planned.newTemp = TempName(currentFolder, i, "new");
    if (planned.existing) {
      planned.backup = BackupPath(atom.m_rollbackLocation, productFolder_, atom.m_currentLocation, atom.m_file.m_name)
                           .GetString();
      planned.backupTemp = TempName(FolderOf(planned.backup), i, "bak");
      planned.restoreTemp = TempName(currentFolder, i, "old");
    }
    plan.atoms.push_back(planned);
  }

  auto reportFailure = [this](size_t i) {
    const TransactionAtom& atom = atoms_[i];
    const std::string current = atom.m_currentLocation.GetString() + atom.m_file.m_name.GetString();
    const std::string source = atom.m_newLocation.GetString() + atom.m_file.m_name.GetString();
    if (atom.m_operation == kFileModified) {
      TraceWrite(log_, kSource, "\tFailed to replace '%s' from '%s'", current.c_str(), source.c_str());
    } else if (atom.m_operation == kFileAdded) {
      TraceWrite(log_, kSource, "\tFailed to add '%s' from '%s'", current.c_str(), source.c_str());
    } else {
      TraceWrite(log_, kSource, "\tFailed to remove '%s'", current.c_str());
    }
    journal_->ReportEvent(kEventFileOperationFailure, STRING(current));
  };
  // Ends a failed run: undoes what it changed and names the result.
  auto rollBack = [&](bool anythingInstalled) {
    TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
    if (!UndoPlan(plan, log_, journal_)) {
      TraceWrite(log_, kSource, "** Transaction error (crashed), giving up **");
      return static_cast<int>(kTransactionCrashed);
    }
    if (!anythingInstalled) TraceWrite(log_, kSource, "** File transaction rolled back **");
    return static_cast<int>(kTransactionRolledBack);
  };

  if (failed >= 0) {
    reportFailure(static_cast<size_t>(failed));
    TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
    TraceWrite(log_, kSource, "** File transaction rolled back **");
    return kTransactionRolledBack;
  }
  if (!plan.atoms.empty()) {
    if (!Recover(Folders(), log_, journal_)) {
      TraceWrite(log_, kSource, "** Transaction error (crashed), giving up **");
      return kTransactionCrashed;
    }
    if (!WriteJournal(plan, log_)) {
      const int error = errno;
      TraceWrite(log_, kSource, "\tFailed to write transaction journal '%s', last error %d", plan.journalPath.c_str(),
                 error);
      journal_->ReportEvent(kEventFileOperationFailure, WithCause(plan.journalPath, error));
      TraceWrite(log_, kSource, "** Transaction error, trying to rollback **");
      TraceWrite(log_, kSource, "** File transaction rolled back **");
      return kTransactionRolledBack;
    }
  }

  // Every backup and new file complete and synced under its temporary name.
  const Reach& reach = plan.reach;
  for (const PlannedAtom& atom : plan.atoms) {
    bool ok = true;
    if (!atom.backup.empty()) {
      ok = reach.CreateFolder(FolderOf(atom.backup), log_) && reach.RemoveIfPresent(atom.backupTemp);
      if (ok && !reach.CopyDurable(atom.current, atom.backupTemp)) {
        const int error = errno;
        TraceWrite(log_, kSource, "\tFailed to create a backup copy of a file '%s' to '%s'", atom.current.c_str(),
                   atom.backup.c_str());
        journal_->ReportEvent(kEventFileOperationFailure, WithCause(atom.backup, error));
        ok = false;
      }
    }
    if (ok && !atom.newTemp.empty()) {
      if (!reach.CreateFolder(FolderOf(atom.current), log_)) {
        journal_->ReportEvent(kEventFileOperationFailure, STRING(FolderOf(atom.current)));
        ok = false;
      } else if (!reach.RemoveIfPresent(atom.newTemp) || !reach.CopyDurable(atom.source, atom.newTemp)) {
        const int error = errno;
        TraceWrite(log_, kSource, "\tFailed to copy a new version of file '%s'", atom.current.c_str());
        journal_->ReportEvent(kEventFileOperationFailure, WithCause(atom.current, error));
        ok = false;
      }
    }
    if (!ok) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation failed at %s", reach.Failure().c_str());
      reportFailure(atom.index);
      return rollBack(false);
    }
  }
  if (!SyncFolders(reach, TouchedFolders(plan)) ||
      (!plan.atoms.empty() && !reach.AppendJournalLine(plan.journalPath, kCommitLine))) {
    const int error = errno;
    TraceWrite(log_, kSource, "\tFailed to sync the files of the transaction, last error %d", error);
    journal_->ReportEvent(kEventFileOperationFailure, WithCause(plan.journalPath, error));
    return rollBack(false);
  }
  plan.committed = !plan.atoms.empty();

  // The commit: renames, backups first, one atom at a time.
  bool anythingInstalled = false;
  for (const PlannedAtom& atom : plan.atoms) {
    bool ok = atom.backup.empty() || reach.Rename(atom.backupTemp, atom.backup);
    if (!ok) {
      TraceWrite(log_, kSource, "\tFailed to create a backup copy of a file '%s' to '%s'", atom.current.c_str(),
                 atom.backup.c_str());
    } else if (atom.operation == kFileDeleted) {
      ok = reach.RemoveFile(atom.current);
      if (!ok) TraceWrite(log_, kSource, "\tFailed to unlink file '%s'", atom.current.c_str());
    } else {
      ok = reach.Rename(atom.newTemp, atom.current);
      if (!ok) TraceWrite(log_, kSource, "\tFailed to copy a new version of file '%s'", atom.current.c_str());
    }
    if (!ok) {
      ReportWrite(log_, kErrorLevel, kSource, "File operation failed at %s", reach.Failure().c_str());
      journal_->ReportEvent(kEventFileOperationFailure, STRING(atom.current));
      reportFailure(atom.index);
      return rollBack(anythingInstalled);
    }
    anythingInstalled = true;
    const int event = atom.operation == kFileModified ? kEventFileUpdated
                      : atom.operation == kFileAdded  ? kEventFileInstalled
                                                      : kEventFileRemoved;
    journal_->ReportEvent(event, STRING(atom.current));
  }
  // The finishing steps are prepared from the list of changed files.
  for (const TransactionAtom& atom : atoms_) changed.push_back(ChangedFile{atom.m_file, atom.m_operation});
  if (!plan.atoms.empty()) {
    if (!SyncFolders(reach, TouchedFolders(plan)) ||
        (finish_ && !reach.AppendJournalLine(plan.journalPath, FinishText(plan.finish = finish_())))) {
      changed.clear();
      // Until the journal says the files are installed the next run would
      // undo them, so the run undoes them now rather than report a success
      // that would not last.
      TraceWrite(log_, kSource, "\tFailed to finish transaction journal '%s', last error %d",
                 plan.journalPath.c_str(), errno);
      journal_->ReportEvent(kEventFileOperationFailure, STRING(plan.journalPath));
      return rollBack(true);
    }
    plan.installed = static_cast<bool>(finish_);
    if (plan.installed) {
      // From here on the new set stands; what is not done now the next run
      // completes from the journal.
      if (!CompletePlan(plan, log_)) {
        TraceWrite(log_, kSource, "\tFile transaction journal '%s' kept, the next run completes it",
                   plan.journalPath.c_str());
      }
    } else if (!reach.RemoveIfPresent(plan.journalPath)) {
      changed.clear();
      TraceWrite(log_, kSource, "\tFailed to finish transaction journal '%s', last error %d",
                 plan.journalPath.c_str(), errno);
      journal_->ReportEvent(kEventFileOperationFailure, STRING(plan.journalPath));
      return rollBack(true);
    }
    // The files are in place and synced; a journal that a crash brought back
    // would only undo a finished commit, which still leaves a whole set.
    if (!plan.installed && !reach.SyncFolder(FolderOf(plan.journalPath))) {
      TraceWrite(log_, kSource, "\tFailed to sync folder '%s', last error %d", FolderOf(plan.journalPath).c_str(),
                 errno);
    }
  }

  TraceWrite(log_, kSource, "** File transaction finished with no error **");
  return kTransactionSuccess;
}
