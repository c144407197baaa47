/*
 * Turns a transaction's plan into journal text and back, and checks a journal found on disk before
 * it is used. UntrustedFolder judges the folder, ReadJournalFile the file, ParseJournal the text
 * and PlanOutsideItsFolders the paths; each returns an empty string for success and otherwise a
 * reason worded to continue a sentence. The path check works on the plan that ParseJournal has
 * filled, so it comes after it. WriteJournal is the way in the other direction and uses the plan's
 * own Reach.
 */
#include "updater/helper/TransactionJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/helper/AccountDatabases.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/OtherAccounts.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"

namespace transaction_internal {

const char kCommitLine[] = "commit";
const char kUndoneLine[] = "undone";

}  // namespace transaction_internal

using namespace transaction_internal;

namespace {

// The first line: this prefix and the format's version. Version 1 lines
// meant something else (finishing steps did not exist), so a journal of any
// other version is refused rather than read.
const char kJournalHeaderPrefix[] = "transaction journal ";
const char kJournalVersion[] = "2";
const char kInstalledLine[] = "installed";
const char kFinishPrefix[] = "finish ";

// The length counts bytes, so a value may hold spaces and colons without ending its field early:
// "/a b" becomes "4:/a b " and an empty path "0: ".
void AppendField(std::string& out, const std::string& value) {
  out += std::to_string(value.size()) + ":" + value + " ";
}

// The order of the fields must match the order of the ReadField calls in ParseJournal; a change
// here needs the same change there and a new kJournalVersion.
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

// Reads one "<length>:<bytes> " field at `pos`.
bool ReadField(const std::string& text, size_t& pos, std::string& value) {
  const size_t colon = text.find(':', pos);
  // An empty number is refused, and nine digits at most keep the length below 1000000000, so the
  // sum cannot overflow.
  if (colon == std::string::npos || colon == pos || colon - pos > 9) return false;
  size_t length = 0;
  for (size_t i = pos; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    length = length * 10 + static_cast<size_t>(text[i] - '0');
  }
  // The length is compared with what is left before it is added to anything. The byte after the
  // value must exist and be a space: in "3:abc " the colon is at 1, the space at 5, and pos moves
  // on to 6.
  if (length > text.size() - colon - 1 || colon + 1 + length >= text.size() ||
      text[colon + 1 + length] != ' ') {
    return false;
  }
  value = text.substr(colon + 1, length);
  pos = colon + 2 + length;
  return true;
}

// Why a journal file may have been written by someone else ("" when it
// cannot): not this user's, or writable by its group or by others.
std::string ForeignOwnership(const struct stat& info) {
  if (info.st_uid != geteuid()) return "it belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write it";
  return std::string();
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
  // Control characters are looked for in the whole path, folders included, while the name test
  // sees only the last piece. A path that ends with a slash fails by its empty name.
  return !HasControlCharacter(path) && IsPlainFileName(NameOf(path)) && InsideAny(path, folders);
}

// A temporary name (TempName) of `kind` that lies in `folder`, or none.
bool IsTempNameIn(const std::string& path, const std::string& folder, const std::string& kind) {
  if (path.empty()) return true;
  const std::string name = NameOf(path);
  const std::string suffix = "." + kind;
  // The size test asks for at least one character between ".tw" and the suffix. For the kind "new"
  // the size must be above 7: ".tw7.new" has 8 characters and passes, ".tw.new" has 7 and fails.
  return FolderOf(path) == folder && IsPlainFileName(name) && !HasControlCharacter(name) &&
         name.compare(0, 3, ".tw") == 0 && name.size() > 3 + suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a finishing step may name: a file or folder inside one of the copies
// folders (or one of them itself), never the journal's own folder.
bool IsCopiesPath(const std::string& path, const TransactionFolders& folders) {
  // The slash is taken off for the name test and put back for the folder tests, so a step may name
  // a folder with or without it, and a copies folder counts as inside itself.
  const std::string whole = WithoutSlash(path);
  return !whole.empty() && !HasControlCharacter(whole) && whole + "/" != folders.journal &&
         IsPlainFileName(NameOf(whole)) && InsideAny(whole + "/", folders.copies);
}

}  // namespace

namespace transaction_internal {

// The last line has no line feed here because Reach::AppendJournalLine adds one; without it
// ParseJournal would not count the "installed" line. A remove step with no source still writes an
// empty field, since both fields are read for either kind.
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

// Adds to `plan` and never resets it, so it needs a fresh one. After a refusal the plan may still
// hold the atoms read up to that point and must not be used.
std::string ParseJournal(const std::string& text, Plan& plan) {
  const std::string damaged = "it is damaged";
  const size_t prefix = sizeof(kJournalHeaderPrefix) - 1;
  const size_t headerEnd = text.find('\n');
  if (text.compare(0, prefix, kJournalHeaderPrefix) != 0 || headerEnd == std::string::npos) return damaged;
  const std::string version = text.substr(prefix, headerEnd - prefix);
  if (version != kJournalVersion) {
    // Only a version of one to nine digits is quoted in the message; other bytes count as damage
    // and are not repeated.
    const bool number = !version.empty() && version.size() <= 9 &&
                        version.find_first_not_of("0123456789") == std::string::npos;
    return number ? "it is of version " + version + ", which this program does not read" : damaged;
  }
  size_t pos = headerEnd + 1;
  for (;;) {
    // compare throws when pos lies beyond the end. It cannot here: pos is one past a line feed
    // that was found, so at most text.size().
    if (text.compare(pos, 4, "end\n") == 0) {
      pos += 4;
      break;
    }
    // Nine bytes must be left for the fixed part. In "atom 1 0 " the operation is at +5, the
    // existing flag at +7, and the first field starts at +9.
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
    // Of the five paths only the installed one must not be empty. Where the paths lead is not
    // judged here but in PlanOutsideItsFolders.
    if (!ReadField(text, pos, atom.current) || !ReadField(text, pos, atom.newTemp) ||
        !ReadField(text, pos, atom.backup) || !ReadField(text, pos, atom.backupTemp) ||
        !ReadField(text, pos, atom.restoreTemp) || pos >= text.size() || text[pos] != '\n' ||
        atom.current.empty()) {
      return damaged;
    }
    ++pos;
    // The index is not in the file; it is counted again from the order of the lines.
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
    // The order of the lines matters: without a "commit" line before it, an "installed" line
    // changes neither the flag nor the list of steps.
    if (line == std::string(kInstalledLine) + "\n" && plan.committed) {
      plan.installed = true;
      plan.finish = steps;
    }
    if (line.compare(0, sizeof(kFinishPrefix) - 1, kFinishPrefix) == 0) {
      const size_t kindAt = sizeof(kFinishPrefix) - 1;
      FinishStep step;
      // Skips the kind letter and its space: in "finish R 2:/a 2:/b " the letter is at 7 and the
      // first field at 9. After both fields only the line feed may be left.
      size_t at = kindAt + 2;
      if (line.size() < at || (line[kindAt] != 'R' && line[kindAt] != 'D') || line[kindAt + 1] != ' ' ||
          !ReadField(line, at, step.source) || !ReadField(line, at, step.target) || at + 1 != line.size() ||
          step.target.empty() || (line[kindAt] == 'R' && step.source.empty())) {
        // A malformed step ends the reading without an error. What earlier lines have set stays,
        // and no later line is seen, whereas a line of an unknown kind is merely passed over.
        break;
      }
      step.kind = line[kindAt] == 'R' ? FinishStep::kReplace : FinishStep::kRemove;
      steps.push_back(step);
    }
    pos = end + 1;
  }
  return std::string();
}

std::string UntrustedFolder(const std::string& folder) {
  const PathPlace place(WithoutSlash(folder));
  // With O_PATH and O_NOFOLLOW a link is opened as the link itself, so it can be reported as one
  // below. The type and the access are then read from the same descriptor, so both describe the
  // same object.
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat info;
  FolderAccess access;
  // Access is read only for a real folder; a link or a file goes on to its own message instead of
  // failing here.
  if (fd < 0 || fstat(fd, &info) != 0 || (S_ISDIR(info.st_mode) && !ReadFolderAccess(fd, access))) {
    // Saved first because close may change errno.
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

std::string ReadJournalFile(const std::string& path, std::string& text) {
  const PathPlace place(path);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the type
  // test then refuses. O_NOFOLLOW makes a link fail with ELOOP, which has its own message.
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0)
    return errno == ELOOP ? "it is a link" : std::string("it cannot be read: ") + std::strerror(errno);
  struct stat info;
  std::string refused;
  // The checks ask the open descriptor and not the path, so they hold for the very file that is
  // read below.
  if (fstat(fd, &info) != 0) {
    refused = std::string("it cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "it is no plain file";
  } else {
    refused = ForeignOwnership(info);
  }
  text.clear();
  char buffer[8192];
  // A refusal by the checks above skips the loop, and one set inside ends it. After a refusal
  // `text` is empty or holds only a part of the file.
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

std::string PlanOutsideItsFolders(const Plan& plan, const TransactionFolders& folders) {
  const std::vector<std::string> product = {folders.product};
  // Empty means that no bad path was found. This works because ParseJournal refuses an empty
  // installed path, an empty target and a replace step without a source, so a path that fails here
  // has text to report.
  std::string outside;
  for (const PlannedAtom& atom : plan.atoms) {
    if (atom.operation < kFileModified || atom.operation > kFileDeleted)
      return "it holds an atom of unknown operation " + std::to_string(atom.operation);
    const std::string folder = FolderOf(atom.current);
    // The order of the tests matters: the temporary names are compared with the folder of the
    // installed path only after that path has passed, and the backup's temporary name only after
    // the backup. An atom without a backup must not name a temporary one either.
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
    // A remove step is judged by its target alone.
    if (step.kind == FinishStep::kReplace && !IsCopiesPath(step.source, folders))
      outside = step.source;
    else if (!IsCopiesPath(step.target, folders))
      outside = step.target;
  }
  return outside.empty() ? outside : "it names '" + outside + "' outside the folders of its transaction";
}

bool WriteJournal(const Plan& plan, Log* log) {
  const std::string folder = FolderOf(plan.journalPath);
  const std::string temp = plan.journalPath + ".tmp";
  const Reach& reach = plan.reach;
  // A temporary file left by an earlier run has to go first, because O_EXCL below refuses a name
  // that exists.
  if (!reach.CreateFolder(folder, log) || !reach.RemoveIfPresent(temp)) return false;
  if (!StepAllowed(TransactionStep::kWrite, temp)) return false;
  const PathPlace place(temp);
  // Mode 0600 gives group and others no write permission, which ForeignOwnership demands when the
  // journal is read back.
  const int fd =
      place.Reached() ? openat(place.at(), place.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  if (fd < 0) return false;
  const std::string text = JournalText(plan);
  // The contents are synced before the rename, so the journal's final name never stands for data
  // that a crash could still lose. Syncing the folder afterwards makes the rename itself last.
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // close can report a write error too, so its result counts before the rename.
  if (close(fd) != 0) ok = false;
  const bool renamed = ok && reach.Rename(temp, plan.journalPath);
  if (renamed && reach.SyncFolder(folder)) return true;
  const int saved = errno;
  // When only the folder sync failed, the journal already has its final name and is removed there;
  // otherwise the temporary file is. errno is put back so that the caller sees the cause and not
  // the result of the cleanup.
  const PathPlace left(renamed ? plan.journalPath : temp);
  if (left.Reached()) unlinkat(left.at(), left.name(), 0);
  errno = saved;
  return false;
}

}  // namespace transaction_internal
