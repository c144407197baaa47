/*
 * Presents a part's body object as a piece: its content, or the reply text if it was deleted, and
 * a CRLF that is generated here and not stored in the object. getPart takes its total from
 * length(), so both must choose the content by the same test.
 */
#include "icapserver/icap/QV_Mime_File.h"

namespace ICAP_Parser {

namespace {

bool Deleted(const QV_Object_Stream& object) { return object.getAvStatus() == IcapServer::AV_STATUS_DELETED; }

}  // namespace

int64_t QV_Mime_File::length(const boost::shared_ptr<MoxLog>&) {
  if (!object) return 0;
  if (complete && Deleted(*object)) return static_cast<int64_t>(object->getAvMessage().size()) + 2;
  int64_t content = object->getLength();
  if (content < 0) return -1;
  return complete ? content + 2 : content;
}

long QV_Mime_File::getPart(const boost::shared_ptr<MoxLog>& log, std::string& out, long n, int64_t offset) {
  const int64_t total = length(log);
  out.clear();
  if (total < 0) return -1;
  // A missing object has length 0 and returns here, so the code below can use the object freely.
  if (offset < 0 || offset >= total || n < 1) return 0;
  if (sendState == SEND_UNTOUCHED) sendState = SEND_BEGUN;

  int64_t want = total - offset;
  if (want > n) want = n;
  // The content: the reply text of a deleted part, else the object's bytes;
  // a complete part adds CRLF after it.
  const int64_t content = complete ? total - 2 : total;
  // With content "hello" the total is 7; offset 4 and n = 10 give want 3 and from_content 1, so
  // "o" is copied and the loop below adds CR and LF.
  if (offset < content) {
    int64_t from_content = content - offset;
    if (from_content > want) from_content = want;
    if (complete && Deleted(*object)) {
      out.assign(object->getAvMessage(), static_cast<size_t>(offset), static_cast<size_t>(from_content));
    } else {
      std::string bytes;
      long got = object->readBlock(bytes, static_cast<long>(from_content), offset);
      if (got < 0) return -1;
      out = bytes;
      // Returning early keeps the CRLF from landing at the position of a content byte.
      if (got < from_content) return got;  // the object gave less than it holds
    }
  }
  static const char kCrlf[] = "\r\n";
  while (static_cast<int64_t>(out.size()) < want) {
    out += kCrlf[offset + static_cast<int64_t>(out.size()) - content];
  }
  if (offset + static_cast<int64_t>(out.size()) == total && complete) sendState = SEND_DONE;
  return static_cast<long>(out.size());
}

}  // namespace ICAP_Parser
