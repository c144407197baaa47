// Feeds arbitrary bytes to the header reader as one header block of a part
// type chosen by the first byte, in pieces whose sizes come from the second
// byte, then serialises whatever message resulted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Mem_Stream.h"

// Drives the parser's header stage directly: a message and a part are installed by hand, the first
// line is classified, and the block is fed piece by piece until processHdr stops asking for data.
// The traps turn broken rules into crashes. An error must carry 400, 405, 413 or 500, the parse
// offset may not pass the bytes supplied, and each size getter must agree with the length of the
// text its partner wrote.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ICAP_Parser;
  if (size < 2) return 0;
  static const int32_t kParts[] = {PART_ICAP_REQ_HDR, PART_ICAP_RES_HDR, PART_REQ_HDR, PART_RES_HDR};
  const int32_t part = kParts[data[0] % 4];
  // Ranges from 1 to 64, so the feeding loop always advances; a second byte of 130 gives 1 + 130 %
  // 64 = 3.
  const size_t step = 1 + data[1] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  boost::shared_ptr<MoxLog> no_log;
  QV_Icap_Parser parser(no_log);
  parser.setServicesInfo("/av/reqmod", "/av/respmod");
  parser.curMsg.reset(new QV_ICAP_Message(no_log, parser.sid));
  parser.curPart.type = part;
  parser.curPart.offset = 0;

  // Without a newline, find returns npos and substr passes the whole input.
  parser.detectICAPStream(bytes.substr(0, bytes.find('\n')));
  int32_t result = HDR_NEED_DATA;
  for (size_t at = 0; at < bytes.size() && result == HDR_NEED_DATA; at += step) {
    const std::string piece = bytes.substr(at, step);
    parser.input->writeBlock(piece.data(), piece.size());
    int32_t code = 0;
    result = parser.processHdr(code);
    if (result == HDR_ERROR && code != 400 && code != 405 && code != 413 && code != 500) __builtin_trap();
  }
  if (parser.parseOffset > static_cast<int64_t>(bytes.size())) __builtin_trap();

  QV_ICAP_Message& msg = *parser.curMsg;
  msg.genAvInfo();
  msg.normalizePartPosition();
  std::string out;
  int64_t block_size = 0;
  msg.getIcapHdr(out, HDR_ALL);
  msg.getIcapHdrSize(block_size);
  if (block_size != static_cast<int64_t>(out.size())) __builtin_trap();
  if (msg.getHttpReqHdr(out, HDR_ALL) == 1 &&
      (msg.getHttpReqHdrSize(block_size), block_size) != static_cast<int64_t>(out.size()))
    __builtin_trap();
  if (msg.getHttpResHdr(out, HDR_ALL) == 1 &&
      (msg.getHttpResHdrSize(block_size), block_size) != static_cast<int64_t>(out.size()))
    __builtin_trap();
  std::string eol, sub;
  get_eol_info(bytes, eol, bytes.size() / 2);
  get_field_subvalue(bytes, "boundary=", sub);
  return 0;
}
