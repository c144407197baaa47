// ICAPParser<Engine, Filter>: the glue between one ICAP connection and its
// parser. It owns the connection's ICAP_Parser::QV_Icap_Parser (with the
// answer side, QV_Icap_Analyser, inside it), feeds it every block read,
// decides after each event whether answer bytes go out now, later (the
// send-delay timer) or not at all, and asks its connection (ProtocolBase)
// to read, write or close. Only the instance over IcapServer::IcapObjectEngine
// and IcapServer::Filter serves connections; tests may use others.
//
// Its icapInteractionCallbacks is the parser's link to the server side:
// whether a body is scanned (the client group's request filter), complete
// bodies to the object engine, and scan results back to the connection.
// The callbacks object is shared with every scan object of the connection
// and may outlive the glue; the glue's destructor detaches it, so a late scan
// result is only recorded on its body object.
//
// At most one answer block is in flight: a block is taken from the analyser
// only after the previous write completed (the writing flag). While the
// analyser holds too many unsent answers the glue stops reading, so that a
// client that pipelines without reading its answers finds the connection
// full rather than the child's memory, and resumes once they have drained.
// Meanwhile the connection may wait for neither a read nor a write (the
// answer at the head waits for its verdict or its send delay), so the glue
// holds it with the reactor for as long as the pause lasts.
//
// When the child stops gracefully, a connection that owes no answer is
// closed at once; one that owes one is kept until its last answer, which
// says "Connection: close", has gone out. Once such an answer has begun,
// no request after it is taken: what the client sends after its last
// request is read and dropped for as long as the answer is owed, so that
// the pending read keeps the connection with the reactor (which drops a
// descriptor that waits for nothing, and with it the connection) through
// the scan and the send delay. An answer whose header left before the stop
// could not say it: its connection gets a moment for the client's next
// request, which is answered with "Connection: close", and is closed when
// none came.
//
// A connection ends right after the answer that closes it where its client
// asked for the end or an error ends it; only where the server ends it on
// its own (a stop) does the end wait for the client's (Protocol's
// CloseAfterAnswer). The end of the client's input (a half-close) says
// that no request follows, not that no answer is wanted: every request read
// whole before it is answered, in order, and the connection closes after
// the last of those answers; a request cut by the end gets none. A read
// time-out ends the input the same way, but the end is then the server's
// own: the last answer owed says so, and the end waits for the client's.
// The read time-out runs only while the client owes input toward a request
// (read_phase): never while answers are owed and no request arrives, so a
// request read whole may wait long for its verdict (a bases load) and the
// client's next request is still taken; nor while reading is paused for
// unsent answers, since the client cannot send then.
//
// Single-threaded. Re-entry is expected: a body the engine passes at once
// runs statusChanged (and possibly a write) from inside the parser, inside
// ReadDone. Public header of the server component.
#ifndef ICAPSERVER_SERVER_ICAPPARSER_H
#define ICAPSERVER_SERVER_ICAPPARSER_H

#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Analyser.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ProtocolBase.h"
#include "icapserver/server/QV_Object_Adapter.h"
#include "icapserver/server/ServerLog.h"

// The protocol settings of one connection's parser.
struct icap_settings {
  int32_t answer_mode;  // 0 complete, 1 partial
  bool allow204;
  int32_t preview_size;
  int32_t max_connections;
  std::string istag;
  std::string transfer_ignore;
  std::string reqmod_service;
  std::string respmod_service;
};

template <class Engine, class FilterT>
class ICAPParser {
 public:
  // Size of every read after the first.
  static constexpr unsigned kReadSize = 2048;

  class icapInteractionCallbacks : public ICAP_Parser::InteractionCallbacks {
   public:
    icapInteractionCallbacks(ICAPParser* glue, const boost::shared_ptr<MoxLog>& log) : glue_(glue), log_(log) {}

    void CheckFile(const boost::shared_ptr<ICAP_Parser::QV_ICAP_Message>& message,
                   const boost::shared_ptr<ICAP_Parser::QV_Object_Stream>& body) override {
      body->setAvStatus(IcapServer::AV_STATUS_CHECKING, nullptr);
      if (!glue_) return;
      glue_->engine_->ProcessObject(adapter(message, body));
    }
    void statusChanged() override {
      if (glue_) glue_->statusChanged();
    }
    void ResetParser() override { glue_ = nullptr; }
    bool isFiltered(ICAP_Parser::FilteringData& data, int64_t& max_size) override {
      if (!glue_) return false;
      FilterT filter(data.url, data.clientIp);
      max_size = 0;
      if (filter.ExcludeMime(data.contentType) || filter.ExcludeUrl()) return true;
      max_size = filter.MaxReqLength();
      return false;
    }
    void FilterFile(const boost::shared_ptr<ICAP_Parser::QV_ICAP_Message>& message,
                    const boost::shared_ptr<ICAP_Parser::QV_Object_Stream>& body) override {
      if (!glue_) return;
      glue_->engine_->FilterObject(adapter(message, body));
    }

   private:
    boost::shared_ptr<IcapServer::ObjectStream> adapter(
        const boost::shared_ptr<ICAP_Parser::QV_ICAP_Message>& message,
        const boost::shared_ptr<ICAP_Parser::QV_Object_Stream>& body) {
      return boost::shared_ptr<IcapServer::ObjectStream>(
          new ICAP_Parser::QV_Object_Adapter(message, body, glue_->callbacks_, log_));
    }

    ICAPParser* glue_;
    boost::shared_ptr<MoxLog> log_;
  };

  ICAPParser(Engine* engine, IcapServer::ProtocolBase* protocol)
      : parser_(IcapServer::Log), protocol_(protocol), engine_(engine), writing_(false), timer_(false),
        read_paused_(false), stopping_(false), quiet_since_(Net::Manager::ClockMs()) {
    callbacks_.reset(new icapInteractionCallbacks(this, IcapServer::Log));
    parser_.callbacks = callbacks_;
  }
  ~ICAPParser() {
    callbacks_->ResetParser();
    callbacks_.reset();
  }
  ICAPParser(const ICAPParser&) = delete;
  ICAPParser& operator=(const ICAPParser&) = delete;

  void setICAPParameters(icap_settings& settings) {
    parser_.setServicesInfo(settings.reqmod_service, settings.respmod_service);
    ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    analyser.setPreviewSize(settings.preview_size);
    analyser.setMaxConnections(settings.max_connections);
    analyser.m_is_allow204 = settings.allow204;
    analyser.m_istag = settings.istag;
    if (settings.answer_mode == 0)
      analyser.m_is_partial_answer = false;
    else if (settings.answer_mode == 1)
      analyser.m_is_partial_answer = true;
    analyser.m_transfer_ignore = settings.transfer_ignore;
  }

  // One read completed with this block.
  void ReadDone(boost::shared_ptr<Net::MemBuff> block) {
    if (input_closed()) {
      // Sent after the client was told that the connection closes.
      if (IcapServer::LogOn(MoxLog::DEBUG2))
        IcapServer::Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s %d bytes dropped", Pid(), "ReadDone",
                                static_cast<int>(block->Length()));
      next_read();
      return;
    }
    if (block->Length() > 0) quiet_since_ = -1;
    const int32_t result =
        parser_.nextBlockIn(block->Get(), static_cast<unsigned long>(block->Length() < 0 ? 0 : block->Length()));
    if (result == ICAP_Parser::PARSER_STORE_FAILED) {
      protocol_->Close();
      return;
    }
    next_read();
    if (parser_.msgFound && IcapServer::LogOn(MoxLog::DEBUG))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s full msg was found", Pid(), "ReadDone");
    if (writing_) return;
    send_decision("ReadDone");
    if (stopping_) close_if_idle();
  }

  // The write of the last block completed.
  void WriteDone() {
    writing_ = false;
    ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    if (analyser.isStreamClose()) {
      // The last block of the connection's last answer has gone out whole.
      // The client that asked for the end, or got an error, expects it now;
      // one whose connection a stop ends is given the end's first move.
      if (analyser.closeByRequestOrError())
        protocol_->Close();
      else
        protocol_->CloseAfterAnswer();
      return;
    }
    // An answer that did not say the connection closes leaves it open for
    // the client's next request, which may be on its way.
    if (!parser_.isBusy()) quiet_since_ = Net::Manager::ClockMs();
    statusChanged();
    resume_reading();
    if (stopping_) close_if_idle();
    close_if_ended();
  }

  // The client ended its input: nothing more is read. The connection is
  // held with the reactor until the answers to the requests read whole
  // have gone out (the write time-out still ends a client that takes
  // none), and then closes.
  void InputEnded() {
    if (input_ended_) return;
    input_ended_ = true;
    if (IcapServer::LogOn(MoxLog::DEBUG2))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Input ended, answers owed: %d", Pid(),
                              answers_owed() ? 1 : 0);
    if (!close_if_ended()) protocol_->Hold(true);
  }

  // The read time-out (see read_phase): reading stops as at the end of the
  // client's input, and the answers to the requests read whole before the
  // request it cuts go out. The end is this
  // side's own, as in a stop: the last answer owed says that the
  // connection closes where its header has not left yet, and the end
  // after it waits a moment for the client's (CloseAfterAnswer), so that a
  // client that reads the answer's last bytes together with the end does
  // not take the end for an answer cut short.
  void InputTimedOut() {
    if (input_ended_) return;
    parser_.analyser.m_is_shutdown = true;
    // The partial answer of a request that the time-out cuts is cut too:
    // its end need not wait for the client.
    end_after_answer_ = answers_owed() || (writing_ && !answering_cut_request());
    InputEnded();
  }

  // The send-delay timer expired, or the child is shutting down.
  void ActionTimeoutDone() {
    if (IcapServer::LogOn(MoxLog::DEBUG3))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG3, "PROCESS pid = %d %s", Pid(), "ActionTimeoutDone");
    if (writing_) return;
    const int32_t data_stat = parser_.analyser.isSendReady();
    if (data_stat == ICAP_Parser::QV_Icap_Analyser::SEND_WAIT ||
        data_stat == ICAP_Parser::QV_Icap_Analyser::SEND_READY)
      CallAsyncWrite();
  }

  // A body object reached its final status (or a write completed).
  void statusChanged() {
    parser_.analyser.analyseInArray();
    if (writing_) return;
    send_decision("statusChanged");
    close_if_ended();
  }

  // Writes at most one block.
  void CallAsyncWrite() {
    ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    if (analyser.isStreamClose()) {
      protocol_->Close();
      return;
    }
    setActionTm(false, false);
    // During a stop, a request that has begun to reach the connection, read
    // or not, keeps the answer before it from closing the connection.
    analyser.m_input_waiting = parser_.inputWaiting() || (stopping_ && protocol_->UnreadInput());
    std::string text;
    const int32_t result = analyser.nextBlockOut(text);
    if (result == ICAP_Parser::QV_Icap_Analyser::BLOCK_DONE && !text.empty()) {
      protocol_->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(text)));
      writing_ = true;
    } else if (result == ICAP_Parser::QV_Icap_Analyser::BLOCK_DONE) {
      writing_ = false;
    } else if (analyser.isStreamClose()) {
      protocol_->Close();
    } else {
      writing_ = false;
    }
  }

  void setActionTm(bool set, bool force) {
    if (IcapServer::LogOn(MoxLog::DEBUG3))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG3, "PROCESS pid = %d %s. set=%d, force=%d", Pid(), "setActionTm",
                              set ? 1 : 0, force ? 1 : 0);
    if (!set) {
      protocol_->CancelActionTimeout();
      timer_ = false;
      return;
    }
    if (timer_ && !force) return;
    if (timer_) protocol_->CancelActionTimeout();
    protocol_->SetActionTimeout();
    timer_ = true;
  }

  // The connection owes an answer: a request has begun to arrive and is not
  // answered in full (its first bytes read, the rest of a body after
  // "100 Continue", an answer not yet decided or still being written). A
  // stopping child also waits a moment on a connection accepted, or whose
  // last answer went out without saying that the connection closes, just
  // before: its client may be sending its next request.
  bool isBusy() { return writing_ || parser_.isBusy() || request_grace(); }
  // The child stops gracefully: the last answer owed says that the
  // connection closes, and a connection that owes nothing is closed now,
  // unless `input_waiting` (bytes of a request have reached it unread).
  void Shutdown(bool input_waiting = false) {
    parser_.analyser.m_is_shutdown = true;
    stopping_ = true;
    if (!input_waiting) close_if_idle();
  }

  // During a graceful stop a connection that owes nothing is closed, so
  // that its client sends its next request to another child. True when it
  // was closed now.
  bool close_if_idle() {
    if (!stopping_ || isBusy()) return false;
    if (IcapServer::LogOn(MoxLog::DEBUG2))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s", Pid(), "Idle connection closed");
    protocol_->Close();
    return true;
  }

  // What the read time-out counts now (see ReadPhase). The only place that
  // tells it; the first of these steps that applies decides:
  //   1. no more input is taken (the client ended it, the time-out did, a
  //      parse error, or the last answer closes the connection): none;
  //   2. this side reads nothing now (too many answers queued, or the
  //      client was told that the connection closes): none, whatever the
  //      client still owes, since it cannot send it;
  //   3. a request is arriving: the parser's stage of it;
  //   4. no request is arriving (empty lines begin none): the rest of a
  //      previewed body after "100 Continue" is the client's to send;
  //      otherwise nothing while answers are owed, and idle once none are.
  IcapServer::ReadPhase read_phase() {
    const ICAP_Parser::input_stage stage = parser_.inputStage();
    if (input_ended_ || stage == ICAP_Parser::INPUT_OVER || parser_.analyser.isStreamClose())
      return IcapServer::READ_NONE;
    if (read_paused_ || input_closed()) return IcapServer::READ_NONE;
    switch (stage) {
      case ICAP_Parser::INPUT_HEADER:
        return IcapServer::READ_HEADER;
      case ICAP_Parser::INPUT_BODY:
        return IcapServer::READ_BODY;
      case ICAP_Parser::INPUT_TRAILER:
        return IcapServer::READ_TRAILER;
      default:
        break;
    }
    if (rest_awaited()) return IcapServer::READ_BODY;
    if (writing_ || parser_.analyser.isBusy()) return IcapServer::READ_NONE;
    return IcapServer::READ_IDLE;
  }

  // Bytes the client has sent toward its requests so far (empty lines
  // between them are none): the read time-out's measure of its progress.
  int64_t request_bytes() const { return parser_.messageBytes(); }

  ICAP_Parser::QV_Icap_Parser& parser() { return parser_; }
  bool input_ended() const { return input_ended_; }
  bool writing() const { return writing_; }
  bool timer() const { return timer_; }
  bool read_paused() const { return read_paused_; }

 private:
  static int Pid() { return static_cast<int>(getpid()); }

  // How long a stopping child keeps a connection accepted, or whose last
  // answer went out, just before, for the request that its client sends
  // next.
  static constexpr int64_t kRequestGraceMs = 500;

  bool request_grace() const {
    return stopping_ && quiet_since_ >= 0 && Net::Manager::ClockMs() - quiet_since_ < kRequestGraceMs;
  }

  // "100 Continue" has gone out whole: the rest of the previewed body is
  // the client's to send.
  bool rest_awaited() {
    const ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    if (writing_ || !analyser.awaitsRest()) return false;
    const boost::shared_ptr<ICAP_Parser::QV_Message_Pair>& last = analyser.m_queue.back();
    return last->out_msg && last->out_msg->sendStage == ICAP_Parser::QV_Icap_Analyser::STAGE_COMPLETE;
  }

  // An answer has said that the connection closes and every request before
  // it has been read: nothing that the client sends now is taken.
  bool input_closed() { return parser_.analyser.closeAnnounced() && parser_.betweenMessages(); }

  // After the end of the client's input: an answer is still to go out to a
  // request read whole. A request cut by the end (the last one, half read,
  // or the rest of a previewed body after "100 Continue") is owed nothing.
  bool answers_owed() {
    const ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    if (analyser.isStreamClose()) return false;
    const int next = analyser.m_out_msg;
    const int queued = static_cast<int>(analyser.m_queue.size());
    if (next < 0 || next >= queued) return false;
    return !(next == queued - 1 && parser_.state == ICAP_Parser::PARSER_NEED_DATA);
  }

  // The answer going out is the partial answer of the request still being
  // read, the last one.
  bool answering_cut_request() {
    const ICAP_Parser::QV_Icap_Analyser& analyser = parser_.analyser;
    return parser_.state == ICAP_Parser::PARSER_NEED_DATA &&
           analyser.m_out_msg == static_cast<int>(analyser.m_queue.size()) - 1;
  }

  // Closes a connection whose client has ended its input once nothing more
  // is owed on it. True when it was closed now.
  bool close_if_ended() {
    if (!input_ended_ || ended_closed_ || writing_ || answers_owed()) return false;
    if (IcapServer::LogOn(MoxLog::DEBUG2))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s", Pid(), "Answered up to the input's end");
    ended_closed_ = true;
    if (end_after_answer_)
      protocol_->CloseAfterAnswer();
    else
      protocol_->Close();
    return true;
  }

  // Starts the next read. None while too many answers wait to be sent:
  // the connection is held instead (set_read_paused). Once the input is
  // closed, one that drops what it reads, for as long as an answer is owed:
  // it is the interest that keeps the connection registered (and counted
  // busy by a stopping reactor) while the answer waits for its verdict or
  // its send delay.
  void next_read() {
    if (input_ended_) return;
    if (input_closed()) {
      if (writing_ || parser_.analyser.isBusy())
        protocol_->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), kReadSize);
      set_read_paused(false);
      return;
    }
    if (parser_.isInputPaused()) {
      set_read_paused(true);
      return;
    }
    protocol_->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), kReadSize);
    set_read_paused(false);
  }

  // Answers drained after a pause: parse what is buffered and read again,
  // unless the buffered requests fill the queue once more.
  void resume_reading() {
    if (!read_paused_) return;
    if (input_closed()) {
      next_read();
      return;
    }
    if (parser_.isInputPaused()) return;
    parser_.resumeInput();
    next_read();
    if (!writing_) send_decision("ReadDone");
  }

  // Reading stops for too many unsent answers, or goes on after such a
  // stop. While it is stopped no read is pending, and between answer blocks
  // no write either: the hold keeps the connection with the reactor (which
  // drops a descriptor that waits for nothing), where a stopping child
  // counts it busy for as long as it owes answers.
  void set_read_paused(bool paused) {
    if (paused == read_paused_) return;
    read_paused_ = paused;
    protocol_->Hold(paused);
    if (IcapServer::LogOn(MoxLog::DEBUG))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Reading %s, %d answers unsent", Pid(),
                              paused ? "paused" : "resumed",
                              static_cast<int>(parser_.analyser.m_queue.size()));
  }

  void send_decision(const char* name) {
    const int32_t data_stat = parser_.analyser.isSendReady();
    if (IcapServer::LogOn(MoxLog::DEBUG2))
      IcapServer::Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s wait: %d data_stat: %d", Pid(), name,
                              writing_ ? 1 : 0, data_stat);
    if (data_stat == ICAP_Parser::QV_Icap_Analyser::SEND_READY)
      CallAsyncWrite();
    else if (data_stat == ICAP_Parser::QV_Icap_Analyser::SEND_WAIT)
      setActionTm(true, false);
  }

  ICAP_Parser::QV_Icap_Parser parser_;
  IcapServer::ProtocolBase* protocol_;
  Engine* engine_;
  boost::shared_ptr<icapInteractionCallbacks> callbacks_;
  bool writing_;
  bool timer_;
  bool read_paused_;
  bool stopping_;
  // The client has ended its input (InputEnded), and the connection was
  // closed for it.
  bool input_ended_ = false;
  bool ended_closed_ = false;
  // The input ended by the read time-out while answers were owed: the
  // close after the last of them is this side's own (InputTimedOut).
  bool end_after_answer_ = false;
  // When the connection was accepted or its last answer went out leaving it
  // open and owing nothing (Net::Manager::ClockMs: the monotonic clock, no
  // time of day); -1 once a request has begun after that.
  int64_t quiet_since_;
};

namespace IcapServer {

// Makes and configures the glue of one accepted connection from the
// process configuration.
template <class Parser, class Engine>
struct ParserCreator {
  static boost::shared_ptr<Parser> create(Engine* engine, ProtocolBase* protocol) {
    boost::shared_ptr<Parser> glue(new Parser(engine, protocol));
    icap_settings settings;
    settings.answer_mode = 1;
    settings.allow204 = true;
    settings.preview_size = 0;
    settings.max_connections = 0;
    if (Config) {
      const MoxConfig::Config::section_icapserver_protocol_s& protocol_keys = Config->icapserver_protocol;
      settings.answer_mode = protocol_keys.answermode;
      settings.allow204 = protocol_keys.allow204;
      settings.preview_size = protocol_keys.previewsize;
      settings.max_connections = protocol_keys.maxconnections;
    }
    settings.istag = "VIZEVAZE";
    settings.reqmod_service = "/av/reqmod";
    settings.respmod_service = "/av/respmod";
    glue->setICAPParameters(settings);
    return glue;
  }
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_ICAPPARSER_H
