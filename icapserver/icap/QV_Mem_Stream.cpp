/*
 * Keeps the received bytes in one string and maps absolute stream positions onto it by subtracting
 * erasedOffset_. writeBlock appends at the end; readBlock and readLine take absolute offsets and
 * consume nothing; clearBegin drops bytes from the front and moves erasedOffset_ forward. A caller
 * therefore reads, advances its own position and then clears up to it, after which positions
 * before that point give -1.
 */
#include "icapserver/icap/QV_Mem_Stream.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "icapserver/icap/IcapLog.h"

namespace ICAP_Parser {

QV_Mem_Stream::QV_Mem_Stream(const boost::shared_ptr<MoxLog>& log, const std::string& sid)
    : eolLength_(0),
      erasedOffset_(0),
      localReadOffset_(0),
      scanValid_(false),
      scanOffset_(0),
      scanned_(0),
      sid_(sid),
      log_(log) {}

int32_t QV_Mem_Stream::writeBlock(const char* data, unsigned long n) {
  // The count is returned as int32_t, so a block above INT32_MAX bytes could not be reported and
  // is refused before anything is stored.
  if (n > static_cast<unsigned long>(INT32_MAX) || (n > 0 && data == nullptr)) return -1;
  try {
    // A failing append leaves the string as it was, so the held bytes and their positions stay
    // valid after -1.
    data_.append(data, n);
  } catch (const std::bad_alloc&) {
    // The connection is closed by the parser's owner; the process lives on.
    return -1;
  } catch (const std::length_error&) {
    return -1;
  }
  return static_cast<int32_t>(n);
}

long QV_Mem_Stream::readBlock(std::string& out, long n, int64_t offset) {
  if (LogOn(log_, 13)) {
    IcapLog(log_, 13, sid_, "%s. Data: erased_offset='%lld' local read offset='%lld' read offset='%lld'",
            "readBlock", static_cast<long long>(erasedOffset_), static_cast<long long>(localReadOffset_),
            static_cast<long long>(offset));
  }
  if (offset < erasedOffset_) {
    IcapLog(log_, 1, sid_,
            "Error attempt read from erased part of stream: erased_offcet %lld, read_offcet %lld ",
            static_cast<long long>(erasedOffset_), static_cast<long long>(offset));
    return -1;
  }
  // With 100 bytes erased and 50 held, offset 120 and n = 100 give local offset 20, a count of 30
  // and a final local offset of 50.
  localReadOffset_ = offset - erasedOffset_;
  const int64_t held = static_cast<int64_t>(data_.size());
  if (n <= 0 || localReadOffset_ >= held) {
    out.clear();
    return 0;
  }
  int64_t count = held - localReadOffset_;
  if (count > n) count = n;
  out.assign(data_, static_cast<size_t>(localReadOffset_), static_cast<size_t>(count));
  localReadOffset_ += count;
  return static_cast<long>(count);
}

long QV_Mem_Stream::readLine(std::string& line, int64_t offset) {
  line.clear();
  if (offset < erasedOffset_) {
    IcapLog(log_, 1, sid_,
            "Error attempt read from erased part of stream: erased_offcet %lld, read_offcet %lld ",
            static_cast<long long>(erasedOffset_), static_cast<long long>(offset));
    return -1;
  }
  const int64_t local = offset - erasedOffset_;
  const int64_t held = static_cast<int64_t>(data_.size());
  if (local >= held) return -1;
  const long rlen = static_cast<long>(held - local < kLineWindow ? held - local : kLineWindow);
  // Fetched anew on each call, since an append or erase may move the string's storage.
  const char* bytes = data_.data() + local;
  // A line that was incomplete at this offset is scanned on from where the
  // last call stopped, so a line fed byte by byte costs one scan in all.
  long pos = (scanValid_ && scanOffset_ == offset && scanned_ <= rlen) ? scanned_ : 0;
  while (pos < rlen && bytes[pos] != '\r' && bytes[pos] != '\n') ++pos;
  if (pos < rlen) {
    const char mark = bytes[pos];
    // An LF ends the line at once; a CR needs one more byte in view. "AB" CR gives pos 2 and rlen
    // 3, so the call waits; once LF arrives, rlen is 4 and the line "AB" ends with eol 2.
    if (pos <= rlen - 2 || mark == '\n') {
      int32_t eol = 1;
      if (mark == '\r' && pos <= rlen - 2 && bytes[pos + 1] == '\n') eol = 2;
      if (eol == 1) {
        IcapLog(log_, 9, sid_,
                "%s. Data stream not RFC compatible. End-of-line marker is %2x pos %ld, %s %lld, rlen %ld, blen %ld ",
                "readLine", static_cast<unsigned>(static_cast<unsigned char>(mark)), pos,
                pos <= rlen - 2 ? "offset" : "offcet", static_cast<long long>(offset), rlen, rlen);
      }
      eolLength_ = eol;
      line.assign(bytes, static_cast<size_t>(pos));
      // Left on the line end, not past it: the next line begins at offset + pos + getEolLength().
      localReadOffset_ = local + pos;
      scanValid_ = false;
      return pos;
    }
    // A CR as the last byte held may still get its LF: wait for the next
    // byte, so that a line ends at the same place however the input is cut.
  }
  // The resume point is an absolute offset plus a count from it, so neither an append nor
  // clearBegin makes it wrong. A waiting CR is not counted as scanned and is looked at again.
  scanValid_ = true;
  scanOffset_ = offset;
  scanned_ = pos;
  // More input cannot widen a full window, so -2 tells the caller that waiting is useless, while
  // -1 for a shorter one means try again later.
  return rlen == kLineWindow ? -2 : -1;
}

int QV_Mem_Stream::clearBegin(int64_t offset) {
  if (LogOn(log_, 13)) {
    IcapLog(log_, 13, sid_, "%s. Data: erased_offcet='%lld' local read offset='%lld' clear size='%lld'",
            "clearBegin", static_cast<long long>(erasedOffset_), static_cast<long long>(localReadOffset_),
            static_cast<long long>(offset));
  }
  // With 100 bytes erased and 50 held, offset 130 gives size 30: 20 bytes stay and erasedOffset_
  // becomes 130.
  const int64_t size = offset - erasedOffset_;
  const int64_t held = static_cast<int64_t>(data_.size());
  if (size > held) {
    IcapLog(log_, 1, sid_, "Error can't erase mem stream: stream_size %lld, clear_size %lld ",
            static_cast<long long>(held), static_cast<long long>(size));
    return -1;
  }
  if (size < 0) {
    IcapLog(log_, 2, sid_, "Error can't erase mem stream: current read_offcet %lld, clear_size %lld ",
            static_cast<long long>(localReadOffset_), static_cast<long long>(size));
    return -1;
  }
  data_.erase(0, static_cast<size_t>(size));
  erasedOffset_ += size;
  // The absolute read position stays the same, so the local one turns negative when bytes beyond
  // it are discarded.
  localReadOffset_ -= size;
  if (LogOn(log_, 13)) {
    IcapLog(log_, 13, sid_,
            "%s. Data: new erased_offcet='%lld' new local read offset='%lld' real clear size='%lld'",
            "clearBegin", static_cast<long long>(erasedOffset_), static_cast<long long>(localReadOffset_),
            static_cast<long long>(size));
  }
  return 0;
}

}  // namespace ICAP_Parser
