// The journal of one writer of a file (a cache handle's write-back): what
// the writer itself changed in the file since it began or last committed,
// so that a rewrite that cannot be finished gives the file back exactly
// that, and nothing else.
//
// It records only the writer's own changes:
// - before each write, the file's bytes of that range that the writer has
//   not overwritten before, as the file holds them at that moment (bytes
//   past the file's end then are "absent"; a stretch the file system holds
//   as a hole is noted as one, no bytes kept); after it, how many bytes of
//   the write reached the file, and a digest of the writer's bytes in each
//   16 KiB unit of the file that the write touched;
// - the file's end at the start (the journal's making, the last commit or
//   restore), before the writer first changed it and the end it left.
//
// Another writer of the same file:
// - A write is refused once the file's end is no longer the one the
//   writer left (another writer cut or appended since the start or the
//   writer's last write); the end is looked at after the former bytes were
//   kept, right before the write; so are units the writer wrote into
//   before and writes again, which must still hold its bytes. After the
//   write, an end other than the one the write leaves marks the write as
//   disturbed. So does, for a write that reaches the end, a change in the
//   16 KiB right below the write (below the former end, where the write
//   starts past it) or in the first 16 KiB of the gap it leaves past the
//   former end, from what they held right before the write: a cut below
//   the write that the write extended again reads as zeros there, an
//   append made meanwhile lies in the gap; and a 16 KiB unit right before
//   the write that the writer wrote into and that no longer holds its
//   bytes. The writer must then stop (Wrote says so); a disturbed write
//   that the end check did not see leaves the restore not whole, since the
//   other writer's end is unknown. All ends are read in 64 bits.
// - Verify, before a commit, finds the end as the writer left it, then
//   reads back every byte the writer wrote since the start, unit by unit,
//   each of which must still hold the writer's bytes (their digest; a unit
//   that an end the writer set cuts through is not looked at), then looks
//   at the end once more; else the commit must not be one. So another
//   writer that wrote over the writer's bytes, or cut the file below them
//   and extended it again to the same end, with zeros or with bytes of its
//   own, at any moment before Verify read them, stops the commit, however
//   the end looks (save while a write that covers part of their unit goes
//   on, below).
// - Restore writes former bytes back only where the writer's writes
//   reached, only below the file's present end, and only in units that
//   still hold the writer's bytes (their digest): a range that another
//   writer wrote into since is not written over, and the restore is then
//   not whole unless the file already holds the former bytes there. A unit
//   that an end another writer set cuts through is not told apart from one
//   it wrote into: it keeps what it holds, and the restore is not whole
//   unless that is the former bytes. A file that another writer cut is
//   never extended again; the end goes back to what it was before the
//   writer changed it only when the file still has the end the writer
//   left and what lies past the former end is all the writer's (its units
//   hold its bytes, its gaps zeros): where another writer wrote there,
//   nothing is cut and the restore is not whole. What another writer
//   appended, or a cut it made, stays. A write disturbed by a cut that it
//   then extended leaves the file longer than the other writer's cut,
//   which cannot be known: the restore is not whole.
// - What cannot be told apart, and is taken as the writer's:
//   - a change by another writer that leaves the file with the end the
//     writer left whenever the end is looked at, outside the bytes the
//     writer wrote: bytes written in place, or a cut and an extension back
//     to that end (with zeros, or with the other's own bytes), before the
//     first write, between two writes, while one goes on, or after the
//     last. Nothing there but the end is looked at, save the 16 KiB right
//     below a write that reaches the end and the start of its gap while it
//     goes on (above): a cut made then to below those 16 KiB, where they
//     held only zeros, is seen only by what it took of the writer's bytes.
//     Verify finds nothing; the file keeps the other's bytes, or the zeros
//     of its cut, beside the writer's, and Restore leaves them;
//   - a change made while a write is under way (after the end was looked
//     at, before the bytes went) that the write then covers wholly, as a
//     cut that the write's own range refills (the file then holds what the
//     writer meant it to);
//   - a change made while a write is under way to bytes that the writer
//     wrote before in a 16 KiB unit that the write covers only in part: the
//     unit's digest is taken anew once the write is done, with them, and
//     Restore writes the former bytes over them;
//   - a change made after Verify read the bytes it changes and that leaves
//     the end (Verify looks at it once more; SetEnd looks at the end only);
//   - another file put in the file's place under its name (a rename over
//     it): the journal keeps to the descriptor it was given, and what it
//     writes, checks and gives back is that file's, not the name's.
//   The digests tell bytes that another writer changed from the writer's
//   own, not an attack: a change that keeps a unit's digest is not seen.
// Bytes that already read as they were are not written again, so a
// restore that needs no write is not refused for one. Where the former
// bytes were a hole, the restore punches the hole again (where the file
// system can; else it writes zeros), so a rewrite given back allocates no
// more than the file had.
//
// The former bytes are kept on disk, in a file made in the context's
// temporary folder (created exclusively, O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC, mode 0600) when the first bytes are kept and removed from the
// folder at once: the descriptor alone holds it, no program the process
// starts inherits it, and closing the journal frees it. There is no bound
// of its own: the temporary disk's free-space guard and the folder's room
// bound it. Memory holds one entry per stretch of kept bytes (consecutive
// writes share one) and the digests of the units written: 4 bytes per
// 16 KiB unit the writer wrote into (up to twice that while a run grows),
// and some 80 bytes per run of consecutive units; none for the units it
// did not write, whatever the file's length. Verify reads once more every
// byte the writer wrote.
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
  // they cannot be kept (nothing read, disk full, no temporary file), or
  // the file's end is no longer the one the writer left, or an earlier
  // write was disturbed: the range must then not be written.
  bool BeforeWrite(uint32_t offset, uint32_t length);
  // After that write: `put` bytes of `data` reached the file at `offset`
  // (0 for none). Former bytes kept for the rest are dropped. False when
  // another writer changed the file's end, or cut it below a write that
  // reaches the end, while the write was under way: the writer must stop
  // (later writes are refused) and restore.
  bool Wrote(uint32_t offset, uint32_t put, const void* data);
  // Sets the file's end at `end` (it moves the file's position there) as
  // the writer's last change before Commit; see above. False when the end
  // could not be set (the file is then as before).
  bool SetEnd(uint32_t end);
  // Whether the file still has the end the writer left, every byte the
  // writer wrote still holds its bytes (read back, see above), and no write
  // was disturbed: what a commit asks. False marks the file as disturbed,
  // as Wrote does.
  bool Verify();

  // Gives the file back what the writer changed (see above) and starts
  // again. True when the file again holds, wherever the writer changed it,
  // what it held before; false when any of it could not be given back (the
  // file keeps some of the writer's changes): a write-back refused, cut
  // bytes that were not kept, bytes the writer added past the former end
  // that stay because another writer appended behind them, a unit another
  // writer wrote into, or a cut that a disturbed write extended.
  bool Restore();
  // The file's present state is the new start: everything kept is dropped.
  void Commit();
  // Whether the file holds bytes or an end that the writer gave it since
  // the start (a write that reached it, an end set); a restore that worked
  // clears it.
  bool Changed() const { return changed_; }
  // Former bytes noted now (kept on disk, or holes), and stretches of them
  // in memory.
  uint64_t KeptBytes() const { return kept_bytes_; }
  size_t Stretches() const { return stretches_.size(); }

 private:
  // One stretch of the file that the writer overwrote: its former bytes
  // (`present` of `length`; the rest lay past the file's end then) stand
  // in the journal's file at `at`.
  // A hole keeps nothing: its former bytes were zeros the file system
  // held as a hole.
  struct TStretch {
    uint32_t length;
    uint32_t present;
    uint64_t at;
    bool hole;
  };
  // What a unit holds, as far as its digest tells.
  enum EUnit { eUnitWriters, eUnitChanged, eUnitUnknown };

  bool OpenStore();
  // Appends bytes of the file [offset, offset + length) to the store.
  bool KeepFormer(uint32_t offset, uint32_t length, uint64_t* at);
  // Notes the former bytes of [offset, offset + stretch.length), `present`
  // of them within the file, in pending_: holes apart from kept bytes.
  bool KeepGap(uint32_t offset, TStretch stretch);
  // Whether [offset, offset + length) lies in a hole of the file; the
  // length of the run (hole or data) that starts at offset, at most length.
  bool HoleAt(uint32_t offset, uint32_t length, uint32_t* run);
  // The digest of the writer's bytes in `unit`: the parts of the write
  // [offset, offset + put) from `data`, the rest read from the file.
  bool UnitDigest(uint32_t unit, uint32_t offset, uint32_t put, const unsigned char* data, uint32_t* digest);
  // The digest of the file's bytes [from, data_upto) followed by zeros up
  // to `upto`.
  bool RangeDigest(uint64_t from, uint64_t data_upto, uint64_t upto, uint32_t* digest);
  // The kept digest of `unit`, or null; the entry of `unit`, made (0) when
  // there is none (it may throw std::bad_alloc).
  uint32_t* DigestOf(uint32_t unit);
  uint32_t& DigestSlot(uint32_t unit);
  // Whether [from, upto) holds only zeros (holes included).
  bool ZerosIn(uint64_t from, uint64_t upto);
  // Whether another writer wrote into [from, upto), which the writer
  // filled: a unit it wrote into that no longer holds its bytes, or bytes
  // other than zeros between its writes.
  bool OthersPast(uint64_t from, uint64_t upto);
  // Whether the writer wrote into `unit`.
  bool HasBytesIn(uint32_t unit) const;
  // Whether `unit` still holds the writer's bytes (unknown where the file
  // ends before them).
  EUnit UnitState(uint32_t unit, uint64_t present_end);
  // Adds a stretch, joining it to the one before when they meet in both
  // the file and the store.
  void AddStretch(uint32_t offset, const TStretch& stretch);
  // Writes the stretch's former bytes before `upto` back where they differ,
  // in units that still hold the writer's bytes (`own_end`: the present
  // end is the one the writer left).
  bool PutBack(uint32_t offset, const TStretch& stretch, uint64_t upto, uint64_t present_end, bool own_end);
  // Makes [offset, offset + length) of the file a hole again, or zeros.
  bool Punch(uint32_t offset, uint32_t length);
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
  uint64_t pending_end_;  // the file's end before that write
  // Of a write that reaches the end: [check_from_, check_upto_) must read
  // as the file's bytes before check_data_ and zeros after it did before
  // the write (their digest).
  uint64_t check_from_;
  uint64_t check_data_;
  uint64_t check_upto_;
  uint32_t check_digest_;
  bool checking_;
  // Digest of the writer's bytes per 16 KiB unit that it wrote into, in
  // runs of consecutive units (by the first unit).
  std::map<uint32_t, std::vector<uint32_t>> digests_;
  // A run of the file known to be data (no hole), from the last look.
  uint32_t data_from_;
  uint32_t data_upto_;
  // The unit whose state was last looked at by Restore, and its state.
  uint32_t unit_seen_;
  EUnit unit_state_;
  bool begun_;            // a change was recorded since the start
  bool changed_;          // the file holds a change of the writer
  bool incomplete_;       // the restore cannot be whole: SetEnd cut bytes that
                          // were not kept, a stretch went unnoted, or a write
                          // extended a file another writer cut meanwhile
  bool disturbed_;        // another writer changed the end or the writer's bytes
  uint64_t end_before_;   // the file's end before the writer's first change
  uint64_t end_left_;     // the end the writer's last change left (or the start's)
};

#endif  // ENGINE_MOXIO_WRITEJOURNAL_H
