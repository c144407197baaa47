// Answer output: the answer at m_out_msg is produced one block per call,
// header blocks first, then the body in HTTP/1.1 chunks.
#include <strings.h>

#include <cstring>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/IcapProtocol.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Analyser.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

// Turns queued answers into output blocks, keeping the position in analyser members so that each
// call resumes where the last one stopped. Both nextBlockOut forms draw on produceBlock, which
// takes the answer at m_out_msg and moves its sendStage from the ICAP header through the HTTP
// headers to the body. There bodyStep decides how much may leave now, and get_next_body_block
// frames it using the chunk that get_next_chunk_size opens. An inconsistent body length or a short
// read ends in breakTransfer, because bytes already sent cannot be taken back.
const char kOut[] = "nextBlockOut";
const char kCrlf[] = "\r\n";

}  // namespace

// Leaves m_out_stat at S_CLOSE, so while that holds produceBlock keeps returning BLOCK_BREAK
// instead of resuming a damaged answer.
int32_t QV_Icap_Analyser::breakTransfer() {
  IcapLog(m_log, 11, m_sid, "%s.", "breakTransfer");
  m_out_stat = S_CLOSE;
  return BLOCK_BREAK;
}

// Copies one block into the caller's buffer and adds a NUL that length does not count, so a block
// of 100 bytes needs a capacity of 101. With any result but BLOCK_DONE, length is 0.
int32_t QV_Icap_Analyser::nextBlockOut(char* buffer, long capacity, long& length) {
  std::string block;
  int32_t result;
  if (has_pending_block_) {
    block = pending_block_;
    result = BLOCK_DONE;
  } else {
    result = nextBlockOut(block);
  }
  length = 0;
  if (result != BLOCK_DONE) return result;
  if (buffer == nullptr || capacity < 0 || static_cast<long>(block.size()) + 1 > capacity) {
    // Kept, so that no answer byte is lost.
    pending_block_.swap(block);
    has_pending_block_ = true;
    return BLOCK_TOO_BIG;
  }
  memcpy(buffer, block.data(), block.size());
  buffer[block.size()] = '\0';
  length = static_cast<long>(block.size());
  has_pending_block_ = false;
  pending_block_.clear();
  return result;
}

// A block kept by the buffer form goes out before a new one is produced, so bytes stay in order
// when a caller mixes the two forms.
int32_t QV_Icap_Analyser::nextBlockOut(std::string& block) {
  block.clear();
  if (has_pending_block_) {
    block.swap(pending_block_);
    has_pending_block_ = false;
    return BLOCK_DONE;
  }
  // An answer that ends without a byte of its own (nothing was left to send
  // after its last header block) must not stall the connection: go on with
  // the next answer, or report the close it reached.
  for (;;) {
    // Compared again after produceBlock: an empty BLOCK_DONE earns another round if this
    // difference has changed. Without the test the loop could spin on an answer that makes no
    // progress.
    const int out_before = m_out_msg - m_del_num;
    const int32_t result = produceBlock(block);
    if (result != BLOCK_DONE || !block.empty()) return result;
    if (m_out_stat == S_CLOSE) return BLOCK_BREAK;
    if (m_out_msg - m_del_num == out_before) return result;  // nothing was completed
  }
}

// Tells whether the answer ends with the part just sent, relying on stage constants that grow in
// sending order. With a null body and just an HTTP response header it is false at STAGE_ICAP_HDR
// and true at STAGE_RES_HDR.
bool QV_Icap_Analyser::answerHasNoBodyLeft(const MsgPtr& out, int32_t stage) const {
  if (out->bodyType != BODY_NULL) return false;
  if (stage < STAGE_REQ_HDR && out->reqHdrOffset != -1) return false;
  if (stage < STAGE_RES_HDR && out->resHdrOffset != -1) return false;
  return true;
}

void QV_Icap_Analyser::finishAnswer(const MsgPtr& out, std::string&, bool) {
  // An answer that is not final yet (a partial answer) ends only once its
  // input has been decided.
  if (!out->isComplete) return;
  IcapLog(m_log, 9, m_sid, "%s.Send output message without body complete, url:'%s'", kOut, out->url.c_str());
  out->sendStage = STAGE_COMPLETE;
  completeSendMesage();
}

// Takes one step of the current answer. In the header stages sendStage names the last part dealt
// with, so each case handles the part after it, and an absent part falls through to the next.
int32_t QV_Icap_Analyser::produceBlock(std::string& block) {
  if (m_out_stat == S_CLOSE) return BLOCK_BREAK;
  if (m_out_stat == S_NO_DATA) return BLOCK_NONE;
  if (m_out_msg < 0 || m_out_msg >= queueSize() || !m_queue[m_out_msg]->out_msg) return BLOCK_NONE;
  // These shared pointer copies keep the pair and both messages alive for the whole call, even if
  // completeSendMesage changes the queue.
  const boost::shared_ptr<QV_Message_Pair> pair = m_queue[m_out_msg];
  const MsgPtr in = pair->in_msg;
  const MsgPtr out = pair->out_msg;
  if (!out->isComplete && !m_is_partial_answer && !in->isFiltered) return BLOCK_NONE;
  IcapLog(m_log, 11, m_sid,
          "%s.Send output message MsgID=%s, Queue ID=%d, url='%s', send status %d, out array size %d, partial "
          "send status %d",
          kOut, out->getmsgid(), m_out_msg, out->url.c_str(), out->sendStage, queueSize(), in->bodyStarted);
  if (m_out_stat == S_BREAK_TRANSFER && out->sendStage != STAGE_NOTHING) {
    // Bytes of this answer have left; it cannot be finished correctly.
    m_is_in_analysed = false;
    IcapLog(m_log, 9, m_sid, "%s.Break transfer output message, url:'%s'", kOut, out->url.c_str());
    return breakTransfer();
  }

  switch (out->sendStage) {
    case STAGE_NOTHING: {
      IcapLog(m_log, 9, m_sid, "%s.Send output message started, url:'%s'", kOut, out->url.c_str());
      // A stopping child closes the connection after this answer: the client
      // learns it here and sends nothing more on it. Whether it is the last
      // is decided now, as its header leaves, not when it was built.
      if (isClosingAnswer()) out->setIcapHdrField(g_field_name_connection, g_field_val_close, true);
      {
        std::string connection;
        // Read back from the header instead of trusting isClosingAnswer, so a close that the
        // answer already carried counts as announced too.
        if (out->getFirstIcapHdrField(g_field_name_connection, connection) == 1 &&
            strcasecmp(connection.c_str(), g_field_val_close.c_str()) == 0)
          m_close_announced = true;
      }
      out->getIcapHdr(block, HDR_ALL);
      out->sendStage = STAGE_ICAP_HDR;
      IcapLog(m_log, 11, m_sid, "%s.Send ICAP header complete", kOut);
      if (!out->isComplete && out->bodyType != BODY_NULL && out->body->source == QV_Msg_Data::SOURCE_OBJECT &&
          out->body->bodyObject) {
        // Once bytes of the answer have left, curing may not change the object.
        out->body->bodyObject->setChangable(false);
      }
      if (answerHasNoBodyLeft(out, STAGE_ICAP_HDR)) finishAnswer(out, block, true);
      return BLOCK_DONE;
    }
    case STAGE_ICAP_HDR:
      out->sendStage = STAGE_REQ_HDR;
      if (out->getHttpReqHdr(block, HDR_ALL) == 1) {
        IcapLog(m_log, 11, m_sid, "%s.Send HTTP Request header complete", kOut);
        if (answerHasNoBodyLeft(out, STAGE_REQ_HDR)) finishAnswer(out, block, true);
        return BLOCK_DONE;
      }
      /* fall through */
    case STAGE_REQ_HDR:
      out->sendStage = STAGE_RES_HDR;
      if (out->getHttpResHdr(block, HDR_ALL) == 1) {
        IcapLog(m_log, 11, m_sid, "%s.Send HTTP Response header complete", kOut);
        if (answerHasNoBodyLeft(out, STAGE_RES_HDR)) finishAnswer(out, block, true);
        return BLOCK_DONE;
      }
      /* fall through */
    case STAGE_RES_HDR:
      // An unfinished answer waits here at STAGE_RES_HDR. A finished one ends without bytes of its
      // own, and the loop in nextBlockOut then moves on to the next answer or the close.
      if (out->bodyType == BODY_NULL) {
        if (!out->isComplete) return block.empty() ? BLOCK_NONE : BLOCK_DONE;
        finishAnswer(out, block, true);
        return BLOCK_DONE;
      }
      out->sendStage = STAGE_BODY;
      // These positions belong to the analyser, not to the message, so the previous answer's
      // values must be cleared before the first body step.
      m_read_offset = 0;
      m_chunk_size = 0;
      m_sendpos = 0;
      /* fall through */
    case STAGE_BODY:
      return bodyStep(in, out, block);
    default:
      return BLOCK_DONE;
  }
}

// Sets the pace by how far the input is decided. A complete answer goes in steps of up to
// kMaxSendSize, a filtered one as fast as its data arrives, and an undecided one by a tenth of its
// unsent bytes, which holds most of the body back.
int32_t QV_Icap_Analyser::bodyStep(const MsgPtr& in, const MsgPtr& out, std::string& block) {
  const int64_t length = static_cast<int64_t>(out->body->getLength());
  if (length < 0) {
    IcapLog(m_log, 1, m_sid, "Can't get body file size, msg session: '%s'", in->getmsgid());
    return breakTransfer();
  }
  long send_size;
  const int64_t remainder = length - m_read_offset;
  if (out->isComplete) {
    send_size = kMaxSendSize;
  } else if (in->isFiltered) {
    send_size = remainder < kMaxSendSize ? static_cast<long>(remainder) : kMaxSendSize;
    if (remainder == 0 && m_chunk_size == 0) {
      IcapLog(m_log, 11, m_sid,
              "%s.Skip message sending paused, reply data length '%lld', send offset '%lld', chunk size '%lld'", kOut,
              static_cast<long long>(length), static_cast<long long>(m_read_offset),
              static_cast<long long>(m_chunk_size));
      return BLOCK_NONE;
    }
  } else {
    // Unless kMaxSendSize is lower, 1000 unsent bytes give a step of 100, and the next 900 give
    // 90. Below 50 unsent bytes the step is 4 or less and sending pauses.
    const int64_t tenth = remainder / 10;
    send_size = tenth < kMaxSendSize ? static_cast<long>(tenth) : kMaxSendSize;
    if (send_size <= 4) {
      IcapLog(m_log, 11, m_sid,
              "%s.Message sending paused, reply data length '%lld', send offset '%lld', chunk size '%lld'", kOut,
              static_cast<long long>(length), static_cast<long long>(m_read_offset),
              static_cast<long long>(m_chunk_size));
      return BLOCK_NONE;
    }
  }
  return get_next_body_block(length, send_size, block);
}

// Adds one piece of the open chunk, opening a chunk first when m_chunk_size is 0. A chunk can span
// many calls: its hexadecimal size line leaves with the first piece and its CRLF with the last.
int32_t QV_Icap_Analyser::get_next_body_block(int64_t length, long send_size, std::string& block) {
  const MsgPtr out = m_queue[m_out_msg]->out_msg;
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s, Queue ID=%d, body_size=%lld, send size=%ld, chunk size=%lld, sendpos=%lld",
          "get_next_body_block", out->getmsgid(), m_out_msg, static_cast<long long>(length), send_size,
          static_cast<long long>(m_chunk_size), static_cast<long long>(m_sendpos));
  if (m_chunk_size == 0) {
    const int32_t opened = get_next_chunk_size(length, send_size);
    if (opened != BLOCK_DONE) return opened;
  }
  if (length > 0 && m_chunk_size > 0) {
    // The unread rest plus what this chunk has sent must cover the announced size. For a first
    // chunk of 1000 with 300 sent, a length of 1000 gives 700 + 300 and passes; a body shrunk to
    // 900 gives 600 + 300 and breaks the transfer.
    if (length - m_read_offset + m_sendpos < m_chunk_size) {
      IcapLog(m_log, 1, m_sid,
              "MsgID=%s, Queue ID=%d. Error - chunk size too big. read offset: '%lld' chunk size: '%lld'",
              out->getmsgid(), m_out_msg, static_cast<long long>(m_read_offset),
              static_cast<long long>(m_chunk_size));
      return breakTransfer();
    }
    long piece = send_size;
    if (m_chunk_size - m_sendpos < piece) piece = static_cast<long>(m_chunk_size - m_sendpos);
    if (m_sendpos == 0) block += string_printf("%llx\r\n", static_cast<unsigned long long>(m_chunk_size));
    IcapLog(m_log, 13, m_sid, "%s.MsgID=%s, cur send size=%ld, chunk size=%lld, sendpos=%lld",
            "get_next_body_block", out->getmsgid(), piece, static_cast<long long>(m_chunk_size),
            static_cast<long long>(m_sendpos));
    const long got = out->body->readBlock(m_piece, piece, m_read_offset);
    if (got != piece) {
      IcapLog(m_log, 1, m_sid,
              "MsgID=%s, Queue ID=%d. Can't read msg body data. rlen=%ld cur_send_size=%ld read offset=%lld",
              out->getmsgid(), m_out_msg, got, piece, static_cast<long long>(m_read_offset));
      return breakTransfer();
    }
    m_read_offset += got;
    m_sendpos += got;
    block += m_piece;
    if (m_sendpos == m_chunk_size) {
      m_chunk_size = 0;
      block += kCrlf;
    }
  }
  // The closing zero chunk waits for isComplete, since the body may grow until then. It shares the
  // block with the last data, and for an empty body it is the whole block.
  if (out->isComplete && m_read_offset == length && m_chunk_size == 0) {
    block += "0\r\n\r\n";
    out->sendStage = STAGE_COMPLETE;
    IcapLog(m_log, 9, m_sid, "%s.Send output message complete, url:'%s'", "get_next_body_block",
            out->url.c_str());
    out->body->CloseStream();
    completeSendMesage();
  }
  return BLOCK_DONE;
}

// Takes the unread bytes, capped at kMaxChunk, as the next chunk's size. It may exceed send_size:
// if the caps allow, an undecided body of 1000 bytes opens one chunk of 1000 and fills it from 100
// bytes downwards.
int32_t QV_Icap_Analyser::get_next_chunk_size(int64_t length, long send_size) {
  const boost::shared_ptr<QV_Message_Pair>& pair = m_queue[m_out_msg];
  const MsgPtr& out = pair->out_msg;
  const bool filtered = pair->in_msg->isFiltered;
  int64_t size = length - m_read_offset;
  if (size > kMaxChunk) size = kMaxChunk;
  IcapLog(m_log, 11, m_sid,
          "%s.MsgID=%s, Queue ID=%d, read offset=%lld, body length=%lld, new chunk size=%lld, analyse flags=%ld:%ld",
          "get_next_chunk_size", out->getmsgid(), m_out_msg, static_cast<long long>(m_read_offset),
          static_cast<long long>(length), static_cast<long long>(size),
          static_cast<long>(pair->in_msg->isComplete), static_cast<long>(out->isComplete));
  if (size < 0 || (size == 0 && !filtered && !out->isComplete)) {
    IcapLog(m_log, 1, m_sid,
            "Wrong next chunk size. MsgID=%s, Queue ID=%d, read offset=%lld, body length=%lld, new chunk "
            "size=%lld, analyse flags=%ld:%ld",
            out->getmsgid(), m_out_msg, static_cast<long long>(m_read_offset), static_cast<long long>(length),
            static_cast<long long>(size), static_cast<long>(pair->in_msg->isComplete),
            static_cast<long>(out->isComplete));
    return breakTransfer();
  }
  m_chunk_size = size;
  // A complete answer accepts any size, zero included, so that the closing chunk can be reached.
  // Otherwise the data must cover send_size, or reach 128 bytes once the input is filtered.
  if (size >= send_size || out->isComplete || (filtered && size >= 128)) {
    m_sendpos = 0;
    return BLOCK_DONE;
  }
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s, Queue ID=%d. Data part too small(new chunk size - %lld) sending skiped ",
          "get_next_chunk_size", out->getmsgid(), m_out_msg, static_cast<long long>(size));
  // Back to 0, so that the next call measures the body again instead of taking this size for an
  // open chunk.
  m_chunk_size = 0;
  return BLOCK_NONE;
}

}  // namespace ICAP_Parser
