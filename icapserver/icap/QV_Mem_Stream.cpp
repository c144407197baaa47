#include "icapserver/icap/QV_Mem_Stream.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "icapserver/icap/IcapLog.h"

namespace ICAP_Parser {

QV_Mem_Stream::QV_Mem_Stream(const boost::shared_ptr<MoxLog>& log, const std::string& sid)
    : eolLength_(0), erasedOffset_(0), localReadOffset_(0), sid_(sid), log_(log) {}

int32_t QV_Mem_Stream::writeBlock(const char* data, unsigned long n) {
  if (n > static_cast<unsigned long>(INT32_MAX) || (n > 0 && data == nullptr)) return -1;
  try {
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
  long rlen = readBlock(line, kLineWindow, offset);
  if (rlen <= 0) {
    line.clear();
    return -1;
  }
  const char* bytes = line.data();
  const void* cr = memchr(bytes, '\r', static_cast<size_t>(rlen));
  const void* lf = memchr(bytes, '\n', static_cast<size_t>(rlen));
  const char* marker = static_cast<const char*>(cr);
  if (marker == nullptr || (lf != nullptr && static_cast<const char*>(lf) < marker)) {
    marker = static_cast<const char*>(lf);
  }
  if (marker == nullptr) {
    line.clear();
    return rlen == kLineWindow ? -2 : -1;
  }
  const long pos = static_cast<long>(marker - bytes);
  const char mark = *marker;
  if (pos <= rlen - 2) {
    if (mark == '\r' && bytes[pos + 1] == '\n') {
      eolLength_ = 2;
    } else {
      eolLength_ = 1;
      IcapLog(log_, 9, sid_,
              "%s. Data stream not RFC compatible. End-of-line marker is %2x pos %ld, offset %lld, rlen %ld, "
              "blen %ld ",
              "readLine", static_cast<unsigned>(static_cast<unsigned char>(mark)), pos,
              static_cast<long long>(offset), rlen, static_cast<long>(line.size()));
    }
  } else if (mark == '\n' || (pos == 0 && eolLength_ == 1)) {
    // The marker is the last byte examined: a lone LF ends the line; so does
    // a CR at the very start after a line that ended with one byte.
    eolLength_ = 1;
    IcapLog(log_, 9, sid_,
            "%s. Data stream not RFC compatible. End-of-line marker is %2x pos %ld, offcet %lld, rlen %ld, "
            "blen %ld ",
            "readLine", static_cast<unsigned>(static_cast<unsigned char>(mark)), pos,
            static_cast<long long>(offset), rlen, static_cast<long>(line.size()));
  } else {
    // A CR as the last byte may still get its LF.
    line.clear();
    return rlen == kLineWindow ? -2 : -1;
  }
  line.resize(static_cast<size_t>(pos));
  localReadOffset_ = offset - erasedOffset_ + pos;
  return pos;
}

int QV_Mem_Stream::clearBegin(int64_t offset) {
  if (LogOn(log_, 13)) {
    IcapLog(log_, 13, sid_, "%s. Data: erased_offcet='%lld' local read offset='%lld' clear size='%lld'",
            "clearBegin", static_cast<long long>(erasedOffset_), static_cast<long long>(localReadOffset_),
            static_cast<long long>(offset));
  }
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
