/*
 * Performs the file operations of a transaction on folders reached from a set of anchors. An
 * operation opens the folder of its path from the longest anchor that holds it, then works on the
 * bare name in that handle. Operations that change the disk ask StepAllowed, where a hook can make
 * a step fail. Failures are kept by Note as a path and an errno, which Failure turns into text, so
 * call it right after an operation returned false.
 */
#include "updater/helper/TransactionReach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "updater/helper/FolderHandle.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"

namespace {

// The mode bits a copy takes from the file it copies: the permission bits
// alone.
const mode_t kCopiedModeBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Built on first use, so a hook can be set even while other static objects are being constructed.
// It starts empty, which StepAllowed takes as permission.
TransactionFaultHook& FaultHook() {
  static TransactionFaultHook hook;
  return hook;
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
    // Cleared before the close so that the destructor does not close the same number again; by
    // then it could belong to another file.
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

namespace transaction_internal {

bool StepAllowed(TransactionStep step, const std::string& path) {
  const TransactionFaultHook& hook = FaultHook();
  if (!hook) return true;
  const int saved = errno;
  // Cleared so that an error named by the hook can be told from an older value. When the step is
  // allowed, the caller's errno comes back unchanged.
  errno = 0;
  if (!hook(step, path)) {
    // The hook may name the error it stands for.
    if (errno == 0) errno = EIO;
    return false;
  }
  errno = saved;
  return true;
}

// Keeps the final slash that IsInsideFolder needs: "/a/b" gives "/a/" and a bare "b" gives "./". A
// path that ends with a slash comes back whole, so take the slash off first to get the parent.
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A lone "/" keeps its slash, so the root never becomes an empty path.
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked for, so the loop goes on from the first byte not yet
    // written.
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

void Reach::Add(const std::string& folder) {
  if (!folder.empty()) anchors_.push_back(folder);
}

bool Reach::OpenFolder(const std::string& folder, FolderHandle& handle, bool create) const {
  // Note returns false and leaves errno as it was, so callers such as Find can still test for
  // ENOENT.
  return handle.Open(AnchorOf(folder), folder, create) || Note(handle, folder);
}

bool Reach::Find(const std::string& path, bool& present) const {
  present = false;
  FolderHandle folder;
  struct stat info;
  // A missing folder means a missing file, which is an answer and not a failure. Any other error
  // returns false, and `present` then says nothing.
  if (!OpenFolder(FolderOf(path), folder)) return errno == ENOENT;
  if (!folder.Stat(NameOf(path), info)) return errno == ENOENT || Note(folder, path);
  present = true;
  return true;
}

bool Reach::IsRegularFile(const std::string& path) const {
  FolderHandle folder;
  struct stat info;
  if (!OpenFolder(FolderOf(path), folder)) return false;
  if (!folder.Stat(NameOf(path), info)) return Note(path);
  if (S_ISREG(info.st_mode)) return true;
  // Stat succeeded and left no error, so one that fits the type is chosen for Failure to describe.
  errno = S_ISLNK(info.st_mode) ? ELOOP : S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
  return Note(path);
}

// When Find cannot tell, the path counts as present, so an unreadable place is not taken for a
// free one.
bool Reach::Exists(const std::string& path) const {
  bool present = false;
  return !Find(path, present) || present;
}

bool Reach::CopyDurable(const std::string& source, const std::string& target) const {
  if (!StepAllowed(TransactionStep::kCopy, target)) return Note(target);
  FolderHandle from, to;
  if (!OpenFolder(FolderOf(source), from) || !OpenFolder(FolderOf(target), to)) return false;
  const int in = from.OpenFile(NameOf(source), O_RDONLY);
  if (in < 0) return Note(from, source);
  FdCloser inCloser(in);
  struct stat info;
  if (fstat(in, &info) != 0) return Note(source);
  // O_EXCL makes sure that the target is a file created here, so the cleanup below cannot remove
  // an older one. It stays at 0600 until the contents are complete.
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
  // The mode is set before the sync so that the sync covers it as well as the data.
  ok = ok && fchmod(out, info.st_mode & kCopiedModeBits) == 0 && fsync(out) == 0;
  const int saved = errno;
  if (!outCloser.Close()) ok = false;
  if (ok) return true;
  to.Unlink(NameOf(target));
  // The unlink may have changed errno, and Note records whatever it holds.
  errno = saved;
  return Note(target);
}

bool Reach::Rename(const std::string& from, const std::string& to) const {
  if (!StepAllowed(TransactionStep::kRename, to)) return Note(to);
  FolderHandle fromFolder, toFolder;
  // A folder that did not open has already been noted by OpenFolder; only the rename's own failure
  // is noted here.
  return OpenFolder(FolderOf(from), fromFolder) && OpenFolder(FolderOf(to), toFolder) &&
         (fromFolder.Rename(NameOf(from), toFolder, NameOf(to)) || Note(to));
}

bool Reach::RemoveFile(const std::string& path) const {
  if (!StepAllowed(TransactionStep::kUnlink, path)) return Note(path);
  FolderHandle folder;
  return OpenFolder(FolderOf(path), folder) && (folder.Unlink(NameOf(path)) || Note(path));
}

bool Reach::RemoveIfPresent(const std::string& path) const {
  // Paths that an atom does not use are empty, so an empty one counts as nothing to remove.
  if (path.empty()) return true;
  bool present = false;
  if (!Find(path, present)) return false;
  return !present || RemoveFile(path);
}

// A rename or unlink is sure to outlast a crash only once the folder that holds the name is
// synced.
bool Reach::SyncFolder(const std::string& folder) const {
  if (!StepAllowed(TransactionStep::kSync, folder)) return Note(folder);
  FolderHandle handle;
  return OpenFolder(folder, handle) && (handle.Sync() || Note(folder));
}

bool Reach::CreateFolder(const std::string& folder, Log* log) const {
  if (!StepAllowed(TransactionStep::kCreateFolder, folder)) return Note(folder);
  const std::string anchor = AnchorOf(folder);
  // The anchor itself is made as configured, unless a held folder holds
  // it: then every folder below that one is made through its descriptor.
  std::vector<std::string> missing;
  struct stat info;
  // Collects the folders that do not exist before CreatePath makes them, since afterwards they
  // could not be told apart. If only "/a" exists and the anchor is "/a/b/c/", the list is
  // "/a/b/c", "/a/b".
  for (std::string path = WithoutSlash(anchor);
       HeldFolderOf(anchor).empty() && path.size() > 1 && lstat(path.c_str(), &info) != 0;
       path = WithoutSlash(FolderOf(path))) {
    missing.push_back(path);
  }
  if (!missing.empty() && !CreatePath(STRING(anchor), log)) return Note(anchor);
  for (const std::string& created : missing) {
    // The entry of a new folder lies in its parent, so the parent is what gets synced.
    if (!StepAllowed(TransactionStep::kSync, FolderOf(created))) return Note(created);
    const int fd = open(FolderOf(created).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Note(created);
    FdCloser closer(fd);
    if (fsync(fd) != 0) return Note(created);
  }
  FolderHandle handle;
  // Folders below the anchor are created by this open.
  return OpenFolder(folder, handle, true);
}

bool Reach::AppendJournalLine(const std::string& path, const std::string& line) const {
  if (!StepAllowed(TransactionStep::kWrite, path)) return Note(path);
  FolderHandle folder;
  if (!OpenFolder(FolderOf(path), folder)) return false;
  // Without O_CREAT a missing journal is an error; a new file holding only this line would have no
  // header and could not be parsed.
  const int fd = folder.OpenFile(NameOf(path), O_WRONLY | O_APPEND);
  if (fd < 0) return Note(folder, path);
  FdCloser closer(fd);
  // The line feed goes out last. ParseJournal ignores a line without one, so an append cut short
  // does not count.
  const std::string text = line + "\n";
  const bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  return (closer.Close() && ok) || Note(path);
}

bool Reach::RemoveTree(const std::string& path) const {
  const std::string whole = WithoutSlash(path);
  if (whole.empty()) return true;
  bool present = false;
  if (!Find(whole, present)) return false;
  // A tree that is already gone is a success, so the removal can be repeated after an
  // interruption.
  if (!present) return true;
  if (!StepAllowed(TransactionStep::kUnlink, whole)) return Note(whole);
  FolderHandle folder;
  if (!OpenFolder(FolderOf(whole), folder)) return false;
  if (!folder.RemoveTree(NameOf(whole))) return Note(whole);
  return SyncFolder(FolderOf(whole));
}

std::string Reach::Failure() const {
  return "'" + PrintableText(failedPath_) + "': " + FileErrorText(failedError_);
}

std::string Reach::AnchorOf(const std::string& folder) const {
  std::string best;
  for (const std::string& anchor : anchors_) {
    // The longest anchor wins: with "/a/" and "/a/b/", the folder "/a/b/c/" gets "/a/b/". Without
    // a match the folder is its own anchor.
    if (anchor.size() > best.size() && IsInsideFolder(folder, anchor)) best = anchor;
  }
  return best.empty() ? folder : best;
}

bool Reach::Note(const std::string& path) const {
  // errno must still be the failed call's, so nothing that could change it may come between that
  // call and Note. A later failure replaces an earlier one.
  failedError_ = errno;
  failedPath_ = path;
  return false;
}

bool Reach::Note(const FolderHandle& handle, const std::string& path) const {
  const int saved = errno;
  // The path that the handle names as failed is preferred to the one asked for.
  Note(handle.failed().empty() ? path : handle.failed());
  errno = saved;
  return false;
}

Reach ReachOf(const TransactionFolders& folders) {
  Reach reach;
  reach.Add(folders.journal);
  reach.Add(folders.product);
  // The order of the folders does not matter, since AnchorOf chooses by length.
  for (const std::string& folder : folders.copies) reach.Add(folder);
  return reach;
}

}  // namespace transaction_internal

using namespace transaction_internal;

void SetTransactionFaultHook(TransactionFaultHook hook) { FaultHook() = std::move(hook); }

bool RemoveTreeDurable(const std::string& path) {
  // The folder that holds it is the configured one.
  Reach reach;
  // Without the slash taken off, FolderOf("/a/b/") would give the tree itself and not its parent
  // "/a/".
  reach.Add(FolderOf(WithoutSlash(path)));
  return reach.RemoveTree(path);
}
