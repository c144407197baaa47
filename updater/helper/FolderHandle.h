// FolderHandle: an open folder of the updater, reached without following
// links, and the file operations made relative to it.
//
// The updater acts with root's rights in folders that another account may
// write (a mirror folder given to a web server's account, a temporary base
// folder). Every read, write, rename and removal there goes through a
// FolderHandle: the configured folder (the anchor) is opened as named, links
// included, since the operator may have made it a link; each folder below it
// is opened one name at a time with O_NOFOLLOW|O_DIRECTORY, and every call
// after that (openat, renameat, unlinkat, mkdirat, fstatat with
// AT_SYMLINK_NOFOLLOW) is relative to the open descriptor. A link, FIFO,
// socket or device met on the way or at the name is never followed and
// never opened for data: the call fails with errno ELOOP (a link), ENOTDIR
// (not a folder where one is needed) or ENXIO (a FIFO, socket or device
// where a regular file is needed), and changes nothing. FileErrorText names
// those causes for messages.
//
// The live file transaction, its recovery from a journal and the sweep of
// the temporary folders of dead runs all use it; the readers of installed
// and mirrored files reach them through it below the folders that a
// ReadAnchors object names.
//
// The configured folders of a run (product folder, mirror folder, backup
// folder, the run's temporary folder) are opened once, when the run starts
// (HoldFolder), and held: from then on a FolderHandle below one of them
// starts from that descriptor, never from the folder's name, so a swap of
// the name (or of a folder above it) later in the run changes nothing the
// run does. Opening one follows a link on the way only when root or this
// process's user owns it, or when no other account can change the folder
// that holds it (OtherAccounts.h).
#ifndef UPDATER_HELPER_FOLDERHANDLE_H
#define UPDATER_HELPER_FOLDERHANDLE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class FolderHandle {
 public:
  FolderHandle() = default;
  // Takes the open folder descriptor `fd`; `path` is its text, ending "/".
  FolderHandle(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Opens the folder `path` (a whole text; a closing "/" is optional) that
  // is `anchor` or lies inside it. `anchor`, ending with "/", is opened as
  // named, unless a held folder holds `path`: then the walk starts from the
  // held descriptor of the longest such folder. Every piece below without
  // following a link. With
  // `create`, missing folders below the anchor are made (mode 0777 before
  // the umask) and each new entry is synced in its parent. False with errno
  // when a piece is missing, a link or no folder, or `path` is outside
  // `anchor` (EINVAL).
  bool Open(const std::string& anchor, const std::string& path, bool create = false);
  // Opens the folder `name` of `parent`, never through a link.
  bool OpenChild(const FolderHandle& parent, const std::string& name);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The folder's text, ending with "/".
  const std::string& path() const { return path_; }

  // The status of `name` itself (a link is not followed).
  bool Stat(const std::string& name, struct stat& info) const;
  // Opens the regular file `name` with `flags` (O_CREAT makes it with
  // `mode`), never through a link and never a FIFO, socket or device: the
  // open itself does not wait (O_NONBLOCK, cleared again for the caller).
  // The descriptor, or -1 with errno.
  int OpenFile(const std::string& name, int flags, mode_t mode = 0) const;
  // renameat of `name` here to `toName` in `to`.
  bool Rename(const std::string& name, const FolderHandle& to, const std::string& toName) const;
  // Removes the file `name`, or a link itself; never a folder (EISDIR).
  bool Unlink(const std::string& name) const;
  // Removes `name`, a file, a link itself, or a folder with all it holds,
  // every folder below entered by descriptor without following a link. A
  // folder on another file system (a mount point) is not entered: the
  // removal fails with EXDEV.
  bool RemoveTree(const std::string& name) const;
  // Removes the empty folder `name` (never a link: ENOTDIR).
  bool RemoveEmptyFolder(const std::string& name) const;
  // Removes everything inside this folder, as RemoveTree does; what can go
  // goes, and the first failure is the one reported.
  bool RemoveContents() const;
  // fsync of the folder, so that its entries are durable.
  bool Sync() const;

  // The path of what made the last failed Open, OpenChild or OpenFile fail
  // (the piece that is a link or no folder, the file that is no regular
  // file, or the path asked for).
  const std::string& failed() const { return failed_; }

 private:
  void Close();
  bool Fail(const std::string& path) const;

  int fd_ = -1;
  std::string path_;
  mutable std::string failed_;
};

// The folders below which the file readers of this process (every caller of
// OpenRegularFile: whole-file reads, sizes, digests, copies, index and
// signature reads) reach a file through a FolderHandle, while the object
// lives: the configured folders that hold installed or mirrored files (the
// product folder, a mirror folder that a web server's account may own) and
// the run's own temporary folders. Objects nest; each adds its folders
// until it is destroyed, and the last made is destroyed first. The root
// folder, the empty text and folders with a ".." piece are never added (the
// root would make every path an installed one).
class ReadAnchors {
 public:
  // `folders` are texts ending with "/", as ExpandPath gives them.
  explicit ReadAnchors(const std::vector<std::string>& folders);
  ~ReadAnchors();
  ReadAnchors(const ReadAnchors&) = delete;
  ReadAnchors& operator=(const ReadAnchors&) = delete;

  // The longest folder in force (of these objects, or held: HoldFolder)
  // that holds `path` (by its text, as IsInsideFolder compares), or "" when
  // none does.
  static std::string AnchorOf(const std::string& path);

 private:
  size_t kept_;  // how many folders were in force before this object
};

// Opens the file at `path` with `flags` as FolderHandle::OpenFile opens one:
// a FIFO, socket or device fails with ENXIO and a folder with EISDIR, and
// the open never waits. A path below a ReadAnchors folder or a held folder
// is reached from that folder (a held one through its descriptor, another
// opened as named) with FolderHandle::Open and OpenFile: a
// link on the way or at the name fails with ELOOP (ENOTDIR for a file in
// the place of a folder), and a FIFO, socket or device there is never
// opened. Any other path is followed as named (a configured path).
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// A stream on the file at `path` (with `flags`, mode 0666 when created),
// given to fdopen with `mode`; NULL with errno. Below a held folder it is
// opened as OpenRegularFile opens a file (a regular file only, no link);
// elsewhere as named.
FILE* OpenStream(const std::string& path, int flags, const char* mode);

// The text of the configured folder `path` to use as an anchor: absolute,
// with its "." and ".." pieces and its links resolved, ending with "/". An
// operator may spell a folder relative to the working folder or through
// ".." (a FolderHandle refuses a ".." piece), so a configured folder is
// resolved once, before it becomes an anchor, and every path below it is
// spelled from that text. False with errno when it cannot be resolved.
bool ResolveAnchor(const std::string& path, std::string& resolved);

// Opens the configured folder `path` once for this process and holds it
// until ReleaseHeldFolder: a link on the way to it or at its name is
// followed only when root or this process's user owns it, or when no
// account other than those two can change the folder that holds it
// (WhyAnotherAccountCanChange, the sticky bit not counting: it keeps no
// link's owner out). `resolved` gets
// its text as it was reached (absolute, without links, "." or "..", ending
// with "/"), under which every later FolderHandle, OpenRegularFile and
// PathPlace below it starts from the held descriptor. A folder held already
// under the same spelling or text is not opened again (each hold is
// released once). False when it cannot
// be opened, with errno, `failed` naming the piece that failed and `cause`
// saying why (a link of another account names that account). The root
// folder opens but is never held: every path would be below it.
bool HoldFolder(const std::string& path, std::string& resolved, std::string& failed, std::string& cause);
// HoldFolder for a folder where root's files are made and run (the
// temporary base): every folder on the way must be one that no account
// other than root and this process's user can change (owned by such an
// account, or writable by one without the sticky bit: OtherAccounts.h),
// those that hold a link on the way included, and so must the folder
// itself; a link on the way is followed only as HoldFolder follows one.
// The way is walked at each call, even for a folder held already under
// that spelling, and a folder held under the same text must be the one
// reached (else false with ESTALE). A refused folder leaves `failed` empty
// and `cause` naming the folder and why (WhyAnotherAccountCanChange:
// "'<folder>' is owned by another account (uid N)", "'<folder>' can be
// written by another account and is not sticky: <which and how>", or why
// who may write it cannot be told), errno EPERM.
bool HoldUnchangeableFolder(const std::string& path, std::string& resolved, std::string& failed,
                            std::string& cause);
// Releases one hold of the folder whose text is `resolved`; the last one
// closes it.
void ReleaseHeldFolder(const std::string& resolved);
// The text of the folder held under the spelling `path`, or "".
std::string HeldFolderSpelled(const std::string& path);
// The text of the held folder that holds `path` (the longest), or "".
std::string HeldFolderOf(const std::string& path);
// The number of folders held now.
size_t HeldFolderCount();

// Where a file operation on `path` is made. Below a held folder: in the
// folder that holds the last piece, reached from the held descriptor with
// no link followed on the way (the held folder itself is "." of its own
// descriptor); elsewhere by the path as named (at() is AT_FDCWD). For the
// *at() calls: at() and name().
class PathPlace {
 public:
  explicit PathPlace(const std::string& path);
  PathPlace(const PathPlace&) = delete;
  PathPlace& operator=(const PathPlace&) = delete;

  // False, with errno set again, when the way below the held folder is
  // refused (a link, no folder) or cannot be opened.
  bool Reached() const;
  bool held() const { return held_; }
  int at() const;
  const char* name() const { return name_.c_str(); }
  // The piece of the way that made it fail (see FolderHandle::failed).
  const std::string& failed() const { return folder_.failed(); }

 private:
  FolderHandle folder_;
  std::string name_;
  bool held_ = false;
  int error_ = 0;
};

// The cause of a failed folder operation for a message: what ELOOP, ENOTDIR
// and ENXIO mean here, else the system's text.
std::string FileErrorText(int error);

#endif  // UPDATER_HELPER_FOLDERHANDLE_H
