/*
 * Answers each question about a message body by switching on source: a single body object gets the
 * call forwarded, a list of pieces is walked in order. Piece order is body order, so a running sum
 * of lengths turns a body offset into a piece and a place inside it. Unless the body is filtered,
 * the length walk stops at the first file part without a verdict, while the status walk folds all
 * verdicts into one.
 */
#include "icapserver/icap/QV_Msg_Data.h"

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_Mime_File.h"
#include "icapserver/icap/QV_Object_Stream.h"

namespace ICAP_Parser {

namespace {

// The body object of a file part, or null for any other piece.
QV_Object_Stream* FileObject(const QV_Mime_Simple_Object& piece) {
  if (piece.type != QV_Mime_Simple_Object::MIME_DATA) return nullptr;
  const QV_Mime_File* file = dynamic_cast<const QV_Mime_File*>(&piece);
  return file != nullptr ? file->object.get() : nullptr;
}

// A data piece without a body object reads as AV_STATUS_NONE, so in getLength it holds back the
// pieces after it just as an unscanned part does.
IcapServer::AvObjectStatus StatusOf(const QV_Mime_Simple_Object& piece) {
  QV_Object_Stream* object = FileObject(piece);
  return object != nullptr ? object->getAvStatus() : IcapServer::AV_STATUS_NONE;
}

}  // namespace

QV_Msg_Data::QV_Msg_Data(const boost::shared_ptr<MoxLog>& log, const std::string& msg_id,
                         const std::string& sid)
    : source(SOURCE_NONE),
      filtered(false),
      filterDecided(false),
      scanLimit(0),
      log(log),
      msgId(msg_id),
      sid(sid) {}

// Only this descriptor's references are dropped: a body object that is still held elsewhere keeps
// its temporary file until the last holder lets go.
QV_Msg_Data::~QV_Msg_Data() {
  IcapLog(log, 11, sid, "%s. deleted", "QV_Msg_Data");
  pieces.clear();
  bodyObject.reset();
}

uint64_t QV_Msg_Data::getLength() {
  if (source == SOURCE_OBJECT) {
    return bodyObject ? static_cast<uint64_t>(bodyObject->getLength()) : static_cast<uint64_t>(failLen);
  }
  if (source != SOURCE_PIECES) return static_cast<uint64_t>(failLen);

  IcapLog(log, 13, sid, "%s.array size=%d ", "getLength", static_cast<int>(pieces.size()));
  int64_t total = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    QV_Mime_Simple_Object& piece = *pieces[i];
    const int64_t len = piece.length(log);
    IcapLog(log, 13, sid, "%s.lng_%d: %lld ", "getLength", static_cast<int>(i), static_cast<long long>(len));
    // An unreadable piece makes the whole length unknown; counting it would
    // shift every byte after it.
    if (len < 0) return static_cast<uint64_t>(failLen);
    if (piece.type == QV_Mime_Simple_Object::MIME_DATA) {
      total += len;
      const IcapServer::AvObjectStatus status = StatusOf(piece);
      const bool unscanned = status == IcapServer::AV_STATUS_NONE || status == IcapServer::AV_STATUS_CHECKING;
      // The part's own bytes are already in the total; what waits for its verdict is everything
      // after it. With pieces of 40, 100 and 5000 bytes and the third in AV_STATUS_CHECKING, the
      // result is 5140 however many pieces follow.
      if ((unscanned && !filtered) || !piece.complete) break;
    } else {
      // Unlike part data, which counts as it grows, a boundary or header piece counts whole or not
      // at all.
      if (!piece.complete) break;
      total += len;
    }
  }
  return static_cast<uint64_t>(total);
}

long QV_Msg_Data::readBlock(std::string& out, long n, int64_t offset) {
  IcapLog(log, 11, sid, "%s.Data: read_len=%ld, read offcet=%lld", "readBlock", n,
          static_cast<long long>(offset));
  if (source == SOURCE_OBJECT) return bodyObject ? bodyObject->readBlock(out, n, offset) : -1;
  if (source != SOURCE_PIECES) return -1;

  out.clear();
  int64_t start = 0;
  long count = 0;
  std::string tmp;
  for (size_t i = 0; i < pieces.size() && count < n; ++i) {
    QV_Mime_Simple_Object& piece = *pieces[i];
    const int64_t len = piece.length(log);
    if (len < 0) return -1;
    int64_t rel = offset - start;
    // A negative value means the piece begins after the offset, so it is read from its first byte.
    // For n=200 at offset 30 over pieces of 40, 100 and 5000 bytes, the reads are 10 bytes from
    // 30, then 100 from 0, then 90 from 0.
    if (rel < 0) rel = 0;
    IcapLog(log, 13, sid, "%s.Data: mime part=%d, part_type=%d, part_len=%lld, part_offcet=%lld", "readBlock",
            static_cast<int>(i), static_cast<int>(piece.type), static_cast<long long>(len),
            static_cast<long long>(start));
    IcapLog(log, 13, sid, "%s.Data: mem_offcet=%lld, local_offcet=%lld", "readBlock",
            static_cast<long long>(offset), static_cast<long long>(rel));
    if (rel < len) {
      const long got = piece.getPart(log, tmp, n - count, rel);
      if (got < 0) break;
      IcapLog(log, 13, sid, "%s.Read from offcet=%lld, read_len=%ld, read_buf:\n%s", "readBlock",
              static_cast<long long>(rel), got, tmp.c_str());
      out += tmp;
      count += got;
      // Going on to the next piece would join its bytes to a gap in this one.
      if (rel + got < len) break;  // the piece gave less than it holds
    }
    start += len;
  }
  IcapLog(log, 11, sid, "%s.Read %ld bytes", "readBlock", count);
  return count;
}

IcapServer::AvObjectStatus QV_Msg_Data::getAvStatus() {
  if (source == SOURCE_OBJECT) {
    return bodyObject ? bodyObject->getAvStatus() : IcapServer::AV_STATUS_NONE;
  }
  if (source != SOURCE_PIECES) return IcapServer::AV_STATUS_PASSED;

  // Rank when no early return applies: NONE over CHECKING over CHANGED over PASSED, whatever the
  // order of the parts.
  IcapServer::AvObjectStatus result = IcapServer::AV_STATUS_PASSED;
  bool begun = false;
  for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : pieces) {
    const bool piece_begun = piece->sendState != QV_Mime_Simple_Object::SEND_UNTOUCHED;
    if (piece_begun) begun = true;
    if (piece->type != QV_Mime_Simple_Object::MIME_DATA) continue;
    const IcapServer::AvObjectStatus s = StatusOf(*piece);
    const bool replaced = s == IcapServer::AV_STATUS_CHANGED || s == IcapServer::AV_STATUS_DELETED;
    // Bytes of this part may already be out, so new content can no longer take their place and the
    // whole body counts as deleted.
    if (replaced && piece_begun) return IcapServer::AV_STATUS_DELETED;
    // Once an earlier piece has begun, a deleted but untouched part counts as CHANGED instead, and
    // the rest of the body can go on.
    if (s == IcapServer::AV_STATUS_DELETED && !begun) return IcapServer::AV_STATUS_DELETED;
    if (s == IcapServer::AV_STATUS_NONE) {
      result = IcapServer::AV_STATUS_NONE;
    } else if (s == IcapServer::AV_STATUS_CHECKING && result != IcapServer::AV_STATUS_NONE) {
      result = IcapServer::AV_STATUS_CHECKING;
    } else if (result == IcapServer::AV_STATUS_PASSED && replaced && !piece_begun) {
      result = IcapServer::AV_STATUS_CHANGED;
    }
  }
  return result;
}

std::string QV_Msg_Data::getAvMessage() {
  if (source == SOURCE_OBJECT) return bodyObject ? bodyObject->getAvMessage() : std::string();
  if (source != SOURCE_PIECES) return "";
  // The first deleted part in body order supplies the text.
  for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : pieces) {
    QV_Object_Stream* object = FileObject(*piece);
    if (object != nullptr && object->getAvStatus() == IcapServer::AV_STATUS_DELETED)
      return object->getAvMessage();
  }
  return "";
}

void QV_Msg_Data::CloseStream() {
  if (source == SOURCE_OBJECT) {
    if (bodyObject) bodyObject->CloseStream();
    return;
  }
  if (source != SOURCE_PIECES) return;
  // Parts stay usable after this, since a body object opens its file again at the next read or
  // write.
  for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : pieces) {
    QV_Object_Stream* object = FileObject(*piece);
    if (object != nullptr) object->CloseStream();
  }
}

}  // namespace ICAP_Parser
