// QV_Object_Stream: one body object, the bytes of a message body (or of one
// file part of a multipart body) kept in a temporary file of its own, with
// the anti-virus status of that content, its reply text and the flag that
// says whether the content may still be replaced.
//
// The file is <dir>/<id><prefix>, where <dir> is $TMP, else $TEMP (each only
// when readable and writable), else "/tmp". It is created by the constructor
// (exclusively, mode 0600, never through a symbolic link; a name that is
// already taken gets a fresh unique name with the same shape) and removed by
// the destructor. The engine may rewrite the file in place by its path.
//
// Offsets and lengths are signed 64-bit; -1 as an offset means the read
// position for reads and the end of the file for writes. Results: counts,
// 0 at the end, -1 for an I/O failure; nothing throws.
//
// Held by shared pointer (body descriptor, multipart piece, scan adapter).
// Not thread-safe. Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_OBJECT_STREAM_H
#define ICAPSERVER_ICAP_QV_OBJECT_STREAM_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/icap/AvObjectStatus.h"

class MoxLog;

namespace ICAP_Parser {

class QV_Object_Stream {
 public:
  // Size of the read cache; reads of at most half of it go through it.
  static const long kCacheSize = 10240;

  QV_Object_Stream(const boost::shared_ptr<MoxLog>& log, const std::string& prefix, const std::string& id,
                   const std::string& sid);
  virtual ~QV_Object_Stream();
  QV_Object_Stream(const QV_Object_Stream&) = delete;
  QV_Object_Stream& operator=(const QV_Object_Stream&) = delete;

  // Builds the file path once; returns 0.
  int createObjectFile();
  // Opens the file (creating it on first use); 0 on success or when already
  // open, -1 on failure (logged at level 1).
  int openObjectFile();
  // One read or write at an offset from the start of the file; -1 on failure.
  long readObjectFile(int64_t offset, char* buffer, long n);
  long writeObjectFile(int64_t offset, const char* data, long n);

  // Up to n bytes at the offset into out (replacing it): the count, 0 when
  // n < 1 or the offset is at or past the end, -1 on failure or for a
  // negative offset other than -1.
  long readBlock(std::string& out, long n, int64_t offset);
  long readBlock(char* buffer, long n, int64_t offset);
  // The line at the offset without its end of line: its length; -1 at the
  // end of the file without a line end or on failure; -2 when 10240 bytes
  // hold no line end. Does not move the read position.
  long readLine(std::string& out, int64_t offset);
  // Writes the bytes at the offset (-1: append); the count written or -1.
  long writeBlock(const std::string& data, int64_t offset);
  long writeBlock(const char* data, long n, int64_t offset);

  // File length, or -1 when it cannot be examined. While the file is open
  // the length is asked of the kernel once and then followed through this
  // object's own writes; a close and a final verdict (the engine may have
  // rewritten the file by its path) make the next call ask again.
  int64_t getLength();
  // Closes the descriptor when open (the result of close), else 0. The file
  // stays; the next read or write opens it again.
  int CloseStream();

  void setAvStatus(IcapServer::AvObjectStatus status, const char* text);
  IcapServer::AvObjectStatus getAvStatus() const { return avStatus_; }
  const std::string& getAvMessage() const { return avMessage_; }

  const std::string& getFileName() const { return fileName_; }
  bool isChangable() const { return changeable_; }
  void setChangable(bool changeable) { changeable_ = changeable; }
  const std::string& getPartLabel() const { return partLabel_; }
  void setPartLabel(const std::string& label) { partLabel_ = label; }
  int32_t getEolLength() const { return eolLength_; }
  int64_t getReadPosition() const { return readPos_; }
  bool isOpen() const { return opened_; }

 private:
  int createExclusive();

  int32_t eolLength_;
  bool named_;
  bool opened_;
  bool changeable_;
  int64_t readPos_;
  std::string fileName_;
  std::string partLabel_;
  int fd_;
  IcapServer::AvObjectStatus avStatus_;
  std::string avMessage_;
  std::string prefix_;
  std::string id_;
  std::string sid_;
  std::string cache_;
  int64_t cacheStart_;
  bool cacheValid_;
  boost::shared_ptr<MoxLog> log_;
  // The file was made by this object: only then may it be opened again
  // without creating it, and removed at the end.
  bool created_;
  std::string dir_;
  // dir_ came from the folder remembered for this process.
  bool dirRemembered_;
  // The file's length while it is open (see getLength); -1: not known.
  int64_t length_ = -1;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_OBJECT_STREAM_H
