// QV_Mem_Stream: the input buffer of one ICAP connection.
//
// Every block received is appended; callers address bytes by absolute
// position, counting every byte ever appended, also after the front has been
// discarded:
//
//   discarded (erased)     |            held bytes
//   [0 .. erasedOffset)    | [erasedOffset .. erasedOffset + held length)
//
// readLine looks at no more than 10240 bytes from its position, which is
// also the longest header line the parser accepts. Positions and lengths are
// 64-bit. Errors are return values, never exceptions; the stream is owned by
// its parser through a shared pointer and is not thread-safe.
//
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MEM_STREAM_H
#define ICAPSERVER_ICAP_QV_MEM_STREAM_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class MoxLog;

namespace ICAP_Parser {

class QV_Mem_Stream {
 public:
  // The window that readLine examines.
  static const long kLineWindow = 10240;

  QV_Mem_Stream(const boost::shared_ptr<MoxLog>& log, const std::string& sid);
  QV_Mem_Stream(const QV_Mem_Stream&) = delete;
  QV_Mem_Stream& operator=(const QV_Mem_Stream&) = delete;

  // Appends n bytes; returns n, or -1 (nothing stored) when the block cannot
  // be held.
  int32_t writeBlock(const char* data, unsigned long n);

  // Number of bytes held (discarded ones not counted).
  uint64_t getLength() const { return data_.size(); }

  // Copies up to n bytes from the absolute offset into out and returns the
  // count; 0 (out emptied) when n <= 0 or nothing is held there; -1 (out
  // untouched) when the offset lies in the discarded front.
  long readBlock(std::string& out, long n, int64_t offset);

  // The byte held at the absolute offset (0-255), or -1 when none is held
  // there. Changes nothing.
  int byteAt(int64_t offset) const {
    const int64_t local = offset - erasedOffset_;
    if (local < 0 || local >= static_cast<int64_t>(data_.size())) return -1;
    return static_cast<unsigned char>(data_[static_cast<size_t>(local)]);
  }

  // The line that begins at the absolute offset, without its end of line
  // (CR LF, or a lone LF or CR; see getEolLength). Returns the line length;
  // -1 with an empty line when no complete line is held yet (a CR that is
  // the last byte held waits for the next one) or the offset was discarded;
  // -2 when the 10240 bytes examined hold no end of line. Only the line
  // itself is copied, and an incomplete line is not scanned twice.
  long readLine(std::string& line, int64_t offset);

  // Discards the held bytes before the absolute offset. Returns 0, or -1
  // (nothing discarded) when the offset lies before the held bytes or past
  // their end.
  int clearBegin(int64_t offset);

  // Length of the end of line of the line that readLine returned last.
  int32_t getEolLength() const { return eolLength_; }
  // Absolute position of the first byte still held.
  int64_t getErasedOffset() const { return erasedOffset_; }
  // Where the last read ended, relative to the first held byte.
  int64_t getLocalReadOffset() const { return localReadOffset_; }

 private:
  int32_t eolLength_;
  int64_t erasedOffset_;
  int64_t localReadOffset_;
  // Where readLine stopped scanning an incomplete line.
  bool scanValid_;
  int64_t scanOffset_;
  long scanned_;
  std::string data_;
  std::string sid_;
  boost::shared_ptr<MoxLog> log_;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MEM_STREAM_H
