// QV_Icap_Analyser: the answer side of one ICAP connection.
//
// It lives inside the connection's QV_Icap_Parser. The parser hands it each
// incoming message as soon as it starts reading it (addNewInputMsg); the
// analyser keeps the messages in arrival order, each paired with its answer
// (the message-pair queue), decides the answers (analyseInArray: error,
// OPTIONS, "100 Continue", 204, 200 with the message as it came or changed,
// the block page, a partial answer, a break of the transfer), builds them
// and streams them block by block (nextBlockOut): the ICAP header block, the
// encapsulated HTTP header blocks, then the body in HTTP/1.1 chunks of at
// most 65535 bytes, sent in pieces of at most 2048 bytes.
//
// The connection asks isSendReady before it writes: SEND_NOTHING (16),
// SEND_WAIT (17: arm the send-delay timer), SEND_READY (18). It closes when
// isStreamClose is true after a write, or when nextBlockOut returns
// BLOCK_BREAK (20). The analyser never touches a socket.
//
// One analyser per connection, used from one thread; not copied. Settings
// (m_is_allow204, m_is_partial_answer, m_istag, ...) are public members that
// the connection sets once. Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_ICAP_ANALYSER_H
#define ICAPSERVER_ICAP_QV_ICAP_ANALYSER_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/icap/IcapTypes.h"

class MoxLog;

namespace ICAP_Parser {

class QV_ICAP_Message;

// One incoming message and its answer (empty until decided). A preview and
// its continuation are two pairs that share one input message.
class QV_Message_Pair {
 public:
  explicit QV_Message_Pair(const boost::shared_ptr<QV_ICAP_Message>& in) : in_msg(in) {}
  boost::shared_ptr<QV_ICAP_Message> in_msg;
  boost::shared_ptr<QV_ICAP_Message> out_msg;
};

class QV_Icap_Analyser {
 public:
  // Output states (m_out_stat).
  enum out_state : int32_t {
    S_NO_DATA = 1,         // no answer is ready to be sent
    S_SEND = 2,            // answers are waiting or being sent
    S_LAST_SEND = 3,       // the answer being sent is the connection's last
    S_BREAK_TRANSFER = 4,  // the answer being streamed must be broken off
    S_CLOSE = 5,           // close the connection; no answer is accepted
  };
  // Results of isSendReady.
  enum send_ready : int32_t { SEND_NOTHING = 16, SEND_WAIT = 17, SEND_READY = 18 };
  // Results of nextBlockOut.
  enum block_result : int32_t {
    BLOCK_NONE = 0,      // nothing can be sent now
    BLOCK_DONE = 1,      // a block was produced (it may be empty)
    BLOCK_TOO_BIG = 19,  // buffer form: the block does not fit; it is kept for the next call
    BLOCK_BREAK = 20,    // the transfer was broken off or the connection is to close
  };
  // Output steps of an answer (its sendStage).
  enum send_stage : int32_t {
    STAGE_NOTHING = 0,
    STAGE_ICAP_HDR = 2,
    STAGE_REQ_HDR = 4,
    STAGE_RES_HDR = 6,
    STAGE_BODY = 7,
    STAGE_COMPLETE = 8,
  };
  // Receive status of an input message (its bodyStarted).
  enum receive_status : int32_t { RECV_HEADERS = 0, RECV_BODY = 1, RECV_PARTIAL_SENT = 2 };

  // Input is not read while more pairs than this are queued (answers not
  // yet sent), so a peer that pipelines without reading cannot grow the
  // queue without bound.
  static const size_t kMaxQueuedMessages = 64;
  // Largest chunk of an answer body, and the most body bytes in one block.
  static const int64_t kMaxChunk = 65535;
  static const long kMaxSendSize = 2048;

  QV_Icap_Analyser();
  ~QV_Icap_Analyser();
  QV_Icap_Analyser(const QV_Icap_Analyser&) = delete;
  QV_Icap_Analyser& operator=(const QV_Icap_Analyser&) = delete;

  // The connection's log and short id (the parser's).
  void setLog(const boost::shared_ptr<MoxLog>& log, const std::string& sid);
  void setPreviewSize(int n);
  void setMaxConnections(int n);
  void setReqmod();
  void setRespmod();

  // Message-pair queue.
  int32_t addNewInputMsg();
  // The input message of the last pair; empty (and logged) for an empty queue.
  boost::shared_ptr<QV_ICAP_Message> getCurrentInputMsg();
  bool addOutputMsg(int index, const boost::shared_ptr<QV_ICAP_Message>& answer);
  bool isContinue(icap_method& method);
  void clearSendMessages();

  // Decisions.
  int32_t analyseInArray();
  bool isReallyAllow204(int index);
  bool is_msg_sending_begin(int index);
  void setNewContentLength(int index);

  // Builders.
  int addIcapDateField(boost::shared_ptr<QV_ICAP_Message>& msg, bool replace);
  int addIcapServerField(boost::shared_ptr<QV_ICAP_Message>& msg, bool replace);
  int addIcapISTagField(boost::shared_ptr<QV_ICAP_Message>& msg, bool replace);
  int addIcapResDataWOServer(boost::shared_ptr<QV_ICAP_Message>& msg, uint32_t code, bool close, bool replace);
  int addIcapResData(boost::shared_ptr<QV_ICAP_Message>& msg, uint32_t code, bool close, bool replace);
  int addHttpResData(boost::shared_ptr<QV_ICAP_Message>& msg, uint32_t code);
  int addErrorResponse(int index, uint32_t code, bool close, const std::string& url);
  int addOptionsResponse(int index, bool close);
  int addResAvOutputMessage(int index, bool close, const std::string& url);
  int addReqAvOutputMessage(int index, bool close, const std::string& url);

  // Output. The string form replaces `block`; see block_result.
  int32_t nextBlockOut(std::string& block);
  // Buffer form: copies the block and a terminating NUL; BLOCK_TOO_BIG when
  // block and NUL exceed `capacity` (nothing is written then, and the block
  // is handed out by the next call).
  int32_t nextBlockOut(char* buffer, long capacity, long& length);
  int32_t breakTransfer();
  int32_t get_next_body_block(int64_t length, long send_size, std::string& block);
  int32_t get_next_chunk_size(int64_t length, long send_size);

  // Send readiness and completion.
  int32_t isSendReady();
  void completeSendMesage();
  bool isBusy();
  // The last request was answered "100 Continue" and its rest is awaited.
  bool awaitsRest() const;
  // The last answer that went out completely answered an OPTIONS request.
  bool optionsAnsweredLast() const { return m_options_last; }
  // During a graceful stop: the answer at m_out_msg is the last one owed on
  // the connection (no request after it has begun to arrive, its bytes
  // m_input_waiting included), so it tells the client that the connection
  // closes.
  bool isClosingAnswer() const;
  // An answer whose header said "Connection: close" has begun to go out: no
  // request after it is taken, and the connection closes after it.
  bool closeAnnounced() const { return m_close_announced; }
  bool isStreamClose() const { return m_out_stat == S_CLOSE; }
  // The connection closes because a request asked for it ("Connection:
  // close") or an error ends it, rather than because the server stops.
  bool closeByRequestOrError() const { return !m_is_in_analysed; }
  // True while input should not be read: too many pairs wait for their
  // answers to be sent.
  bool isInputPaused() const { return m_queue.size() > kMaxQueuedMessages; }

  bool m_is_in_analysed;
  bool m_is_partial_answer;
  bool m_is_allow204;
  bool m_is_reqmod;
  bool m_is_respmod;
  bool m_is_shutdown;
  // Set by the owner before it asks for answer blocks: bytes past the last
  // queued request are buffered, or wait unread on the connection (the
  // first line of a request still coming).
  bool m_input_waiting;
  bool m_options_last;
  bool m_close_announced;
  int32_t m_out_stat;
  int32_t m_in_msg;
  int32_t m_out_msg;
  int64_t m_read_offset;  // body bytes of the answer being sent already taken
  int64_t m_sendpos;      // bytes of the open chunk already sent
  int64_t m_chunk_size;   // size of the open chunk; 0 when none is open
  std::string m_piece;    // body bytes read for the block being built; kept for its memory
  std::string m_transfer_ignore;
  std::string m_transfer_complete;
  std::string m_options_ttl;
  std::string m_istag;
  std::string m_server;
  std::string m_preview;
  std::string m_max_connections;
  std::string m_sid;
  int32_t m_proc_num;
  int32_t m_del_num;
  boost::shared_ptr<MoxLog> m_log;
  std::vector<boost::shared_ptr<QV_Message_Pair> > m_queue;

 private:
  typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;

  int queueSize() const { return static_cast<int>(m_queue.size()); }
  // Logs a warning with the queue counters after `text`.
  void queueWarning(const char* text);
  MsgPtr newMessage();
  // The 200 answer: a copy of the input message at index.
  MsgPtr okAnswer(int index, bool close);
  int addAvOutputMessage(int index, bool close, const std::string& url, const char* name,
                         const std::string& default_page);
  int32_t produceBlock(std::string& block);
  int32_t bodyStep(const MsgPtr& in, const MsgPtr& out, std::string& block);
  void finishAnswer(const MsgPtr& out, std::string& block, bool log_url);
  bool answerHasNoBodyLeft(const MsgPtr& out, int32_t stage) const;

  std::string pending_block_;  // a block the buffer form could not hand out
  bool has_pending_block_;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_ICAP_ANALYSER_H
