// The journal of one writer of a file (a cache handle's write-back): what
// the writer itself changed in the file since it began or last committed,
// so that a rewrite that cannot be finished gives the file back exactly
// that, and nothing else.
//
// It records only the writer's own changes:
// - before each write, the file's bytes of that range that the writer has
//   not overwritten before, as the file holds them at that moment (bytes
//   past the file's end then are "absent"); after it, how many bytes of the
//   write reached the file;
// - the file's end before the writer first changed it and the end its last
//   write or end-setting left.
// Restore writes former bytes back only where the writer's writes reached,
// and only below the file's present end: a file that another writer cut
// since is never extended again. The end goes back to what it was before
// the writer changed it only when the file still has the end the writer
// left: what another writer appended, or a cut it made, stays. Bytes that
// already read as they were are not written again, so a restore that needs
// no write is not refused for one.
//
// The former bytes are kept on disk, in a file made in the context's
// temporary folder (created exclusively, O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600) when the first bytes are kept and removed from the folder at once:
// the descriptor alone holds it, and closing the journal frees it. There is
// no bound of its own: the temporary disk's free-space guard and the
// folder's room bound it. Memory holds one entry per stretch of kept bytes
// (consecutive writes share one).
//
// A writer that makes SetEnd its last change before it commits does not
// have the cut bytes kept (a failed cut changed nothing, a cut that worked
// ends the rewrite); Restore after such a cut cannot bring them back and
// fails.
//
// The file is reached through the Win32-shaped calls (OrvFile.h), so its
// position moves: a caller that tracks it must read it again. Internal to
// the engine's file layer; single-threaded.
#ifndef ENGINE_MOXIO_WRITEJOURNAL_H
#define ENGINE_MOXIO_WRITEJOURNAL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/moxio/OrvFile.h"

namespace moxio {
class TDiskFile_Posix;
}

class TWriteJournal {
 public:
  // A journal of writes to `file` (not owned) whose former bytes go to the
  // temporary folder of `io` (not owned; it must outlive the journal).
  TWriteJournal(TMoxFileIO* io, TOrvHandle file);
  // Closes the file of former bytes, which no name leads to any more.
  ~TWriteJournal();
  TWriteJournal(const TWriteJournal&) = delete;
  TWriteJournal& operator=(const TWriteJournal&) = delete;

  // Before the writer puts `length` bytes at `offset`: keeps the file's
  // bytes of that range that no write since the start changed. False when
  // they cannot be kept (nothing read, disk full, no temporary file): the
  // range must then not be written.
  bool BeforeWrite(uint32_t offset, uint32_t length);
  // After that write: `put` bytes from `offset` reached the file (0 for
  // none). Former bytes kept for the rest are dropped.
  void Wrote(uint32_t offset, uint32_t put);
  // Sets the file's end at `end` (it moves the file's position there) as
  // the writer's last change before Commit; see above. False when the end
  // could not be set (the file is then as before).
  bool SetEnd(uint32_t end);

  // Gives the file back what the writer changed (see above) and starts
  // again. True when the file again holds, wherever the writer changed it,
  // what it held before; false when any of it could not be given back (the
  // file keeps some of the writer's changes): a write-back refused, cut
  // bytes that were not kept, or bytes the writer added past the former end
  // that stay because another writer appended behind them.
  bool Restore();
  // The file's present state is the new start: everything kept is dropped.
  void Commit();
  // Whether the file holds bytes or an end that the writer gave it since
  // the start (a write that reached it, an end set); a restore that worked
  // clears it.
  bool Changed() const { return changed_; }
  // Former bytes kept on disk now, and stretches of them in memory.
  uint64_t KeptBytes() const { return kept_bytes_; }
  size_t Stretches() const { return stretches_.size(); }

 private:
  // One stretch of the file that the writer overwrote: its former bytes
  // (`present` of `length`; the rest lay past the file's end then) stand
  // in the journal's file at `at`.
  struct TStretch {
    uint32_t length;
    uint32_t present;
    uint64_t at;
  };

  bool OpenStore();
  // Appends bytes of the file [offset, offset + length) to the store.
  bool KeepFormer(uint32_t offset, uint32_t length, uint64_t* at);
  // Adds a stretch, joining it to the one before when they meet in both
  // the file and the store.
  void AddStretch(uint32_t offset, const TStretch& stretch);
  // Writes the stretch's former bytes [from, upto) back where they differ.
  bool PutBack(uint32_t offset, const TStretch& stretch, uint32_t upto);
  bool ReadStore(uint64_t at, void* buffer, uint32_t length);
  void Begin();

  TMoxFileIO* io_;
  TOrvHandle file_;
  moxio::TDiskFile_Posix* store_;
  uint64_t store_end_;
  uint64_t kept_bytes_;
  std::map<uint32_t, TStretch> stretches_;  // by file offset, none overlapping
  // Former bytes kept by BeforeWrite for the write under way, by offset.
  std::vector<std::pair<uint32_t, TStretch>> pending_;
  uint32_t pending_end_;  // the file's end before that write
  bool begun_;            // a change was recorded since the start
  bool changed_;          // the file holds a change of the writer
  bool cut_unkept_;       // SetEnd cut bytes that were not kept
  uint32_t end_before_;   // the file's end before the writer's first change
  uint32_t end_left_;     // the end the writer's last change left
};

#endif  // ENGINE_MOXIO_WRITEJOURNAL_H
