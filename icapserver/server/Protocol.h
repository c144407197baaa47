// IcapServer::Protocol<Descriptor, Parser>: the protocol object of one
// accepted ICAP connection.
//
// Toward the reactor it is the asynchronous protocol of the connection's
// descriptor (Net::AsyncFdProto): the descriptor's handler reports every
// completed read and write, end of input, errors and time-outs, asks whether
// the connection is busy and tells it when the child shuts down. Toward its
// parser glue (Parser, made by ParserCreator) it is the ProtocolBase that
// reads, writes, closes and runs the one-shot send-delay timer of
// `maxsenddelaytime` seconds on the reactor's event queue.
//
// The send-delay timer runs on through the child's graceful stop: it carries
// a partial answer still owed. Close is an HTTP server's close when answer
// bytes may still be lost to a reset: the write side is shut, and input is
// read and dropped for a bounded while (see Close). Where the server ends
// the connection on its own (a stop), the end after the answer that told
// the client so waits a moment for the client's own first (see
// CloseAfterAnswer). The end of the client's input, and a read time-out,
// go to the glue, which answers what was read whole before it closes (see
// Eof); a failed read or write and a write time-out end the connection at
// once (see WriteError). Every wait of the connection (the read deadline of
// each phase, the guard, the linger and the end's hold) counts in
// milliseconds of the monotonic clock (Net::Manager::ClockMs), so that a
// step of the wall clock neither cuts nor stretches it; the variables below
// marked (ClockMs) hold its readings, which are no times of day.
//
// Ownership: the descriptor's handler holds the protocol; the protocol holds
// its glue; the timer's callback holds the protocol while the timer is
// registered. The descriptor and the reactor are held weakly; once the
// reactor has dropped the descriptor, reads, writes and closes do nothing.
//
// With report level 11 or more and a file log, every block read and written
// is dumped into the log, with credentials masked (TrafficDump).
//
// Single-threaded. Public header of the server component.
#ifndef ICAPSERVER_SERVER_PROTOCOL_H
#define ICAPSERVER_SERVER_PROTOCOL_H

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <algorithm>
#include <string>

#include "icapserver/net/AsyncFd.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/EventCallback.h"
#include "icapserver/server/ICAPParser.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ProtocolBase.h"
#include "icapserver/server/ServerLog.h"
#include "icapserver/server/TrafficDump.h"

namespace IcapServer {

template <class Descriptor, class Parser>
class Protocol : public ProtocolBase,
                 public Net::AsyncFdProto<Descriptor>,
                 public boost::enable_shared_from_this<Protocol<Descriptor, Parser> > {
 public:
  // The glue is made here by ParserCreator with `engine` and this object.
  template <class Engine>
  Protocol(Engine* engine, const boost::weak_ptr<Net::Manager>& reactor)
      : timer_(false), event_id_(0), reactor_(reactor), shutdown_(false), lingering_(false), linger_id_(-1),
        linger_bytes_(0), linger_unsent_(0), linger_since_(0) {
    parser_ = ParserCreator<Parser, Engine>::create(engine, this);
    read_timeout_ms_ = Config ? static_cast<int64_t>(Config->icapserver_network.timeout) * 1000 : 0;
    phase_since_ = Net::Manager::ClockMs();
    last_input_ = phase_since_;
  }
  ~Protocol() override {
    if (LogOn(MoxLog::DEBUG1)) Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d ~Protocol()", Pid());
  }
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // ProtocolBase, called by the glue.
  void AsyncRead(boost::shared_ptr<Net::MemBuff> buffer, unsigned size) override {
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d AsyncRead() len=%d", Pid(), static_cast<int>(size));
    // A closed connection reads nothing; a closing one reads only to drop
    // what comes.
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor && descriptor->get_fd() >= 0 && !lingering_) {
      read_base_ = buffer->Length() > 0 ? buffer->Length() : 0;
      descriptor->start_read(buffer, size);
    }
  }
  void AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer) override {
    Dump(out_dump_, "AsyncWrite()", buffer);
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    // The write time-out starts anew only where nothing is queued or under
    // way (queue_write); the bytes taken count from where its wait begins
    // (WriteWaits). A buffer queued behind others forgets none of the
    // client's progress.
    descriptor->queue_write(buffer);
  }
  // Ends the connection from this side once its last answer has been
  // handed to the socket. A close with input unread makes the kernel answer
  // with a reset, which drops every answer byte the client has not
  // acknowledged yet, and on some systems what it has not read. So when
  // answer bytes are unacknowledged or input waits unread, the close is an
  // HTTP server's: the write side is shut (the client reads the answer and
  // then its end), and what the client sends is read and dropped until it
  // closes too, until kLingerSeconds have passed without answer bytes
  // leaving, past kLingerBytes, or kLingerTotalSeconds after the close
  // however the client reads (the kernel still sends what it holds of the
  // answer once the socket is closed, as long as no input is left unread).
  // The graceful stop waits for it.
  void Close() override {
    if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Close()", Pid());
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    CancelActionTimeout();
    boost::shared_ptr<Net::Events> events = Events();
    const int unsent = Unsent(descriptor);
    if (!events || (unsent == 0 && !InputWaiting(descriptor_)) || ::shutdown(descriptor->get_fd(), SHUT_WR) != 0) {
      descriptor->socket()->Close();
      return;
    }
    BeginLinger(descriptor, events, unsent);
  }
  // The connection's last answer, which told the client that the
  // connection closes because the server ends it on its own (a stop: the
  // client had not asked for the end), has just been handed to the socket
  // in whole. The client closes its end once it has read the answer. An end
  // sent now reaches it together with the answer's last bytes, and a client
  // that reads both at once may take the end for an answer cut short and
  // drop what it holds of the answer. So this side's end waits for the
  // client's, for at most kEndHoldSeconds, while what the client sends is
  // read and dropped; then the connection ends as Close ends it, within
  // kLingerTotalSeconds of this call in all. Where the client asked for the
  // end, or an error ends the connection, the glue calls Close instead.
  void CloseAfterAnswer() override {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    boost::shared_ptr<Net::Events> events = Events();
    if (!events) {
      Close();
      return;
    }
    if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d CloseAfterAnswer()", Pid());
    CancelActionTimeout();
    end_held_ = true;
    BeginLinger(descriptor, events, Unsent(descriptor));
  }
  void SetActionTimeout() override {
    if (timer_) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG,
                    "PROCESS pid = %d Warning SetAction() called when previour action is in the progress", Pid());
      return;
    }
    boost::shared_ptr<Net::Events> events = Events();
    if (!events) return;
    const int seconds = Config ? Config->icapserver_protocol.maxsenddelaytime : 10;
    boost::shared_ptr<Net::Events::Callback> callback(new SendDelay(this->shared_from_this()));
    event_id_ = events->AddEvent(callback, seconds, nullptr);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d SetActionTimeout event_id=%d set %d sec", Pid(), event_id_,
                  seconds);
    timer_ = true;
  }
  void CancelActionTimeout() override {
    if (timer_) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d CancelActionTimeout event_id=event_id", Pid());
      boost::shared_ptr<Net::Events> events = Events();
      if (events) events->RemoveEvent(event_id_);
    }
    timer_ = false;
  }
  void Hold(bool on) override {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor && descriptor->get_fd() >= 0) descriptor->hold(on);
  }
  bool UnreadInput() const override { return InputWaiting(descriptor_); }

  // Net::AsyncProtoIO, called by the descriptor's handler.
  //
  // A failed read or write (a reset among them) and a client that has not
  // taken answer bytes for `timeout` seconds end the connection at once:
  // no answer it owes can reach the client any more. The socket is closed
  // here, so that nothing the reactor still has to report for it (the end
  // of input that follows a reset, seen by the read side in the same turn)
  // can keep it; the reactor drops the descriptor with the protocol, the
  // glue and the bodies it holds.
  void WriteError(boost::weak_ptr<Descriptor> fd) override { Failed(fd, "WriteError():", true); }
  void ReadError(boost::weak_ptr<Descriptor> fd) override { Failed(fd, "ReadError():", true); }
  // The socket did not take the write at once: the write time-out's wait
  // begins (the reactor tells it at the first poll that does not find the
  // socket ready, once per arming of the write, or where the time-out ran
  // out before any poll came to it, as it starts anew). The answer bytes
  // the client has taken count from here. Asked here only: a write that
  // the socket takes at once costs no look.
  void WriteWaits(boost::weak_ptr<Descriptor> fd) override {
    descriptor_ = fd;
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor && descriptor->get_fd() >= 0 && !lingering_) taken_mark_ = Taken(descriptor);
  }
  // The reactor's write time-out: `timeout` seconds since the write was
  // asked for or the socket last took bytes. The client has taken answer
  // bytes meanwhile when the bytes handed to the socket less those still
  // in its send queue have grown since the wait began (WriteWaits; a slow
  // reader frees too little of a large send buffer to make it writable
  // within the time-out): the write time-out starts anew. Otherwise the
  // connection ends (see WriteError). What the client's system took of the
  // answer before the wait began (its receive buffer filling behind the
  // last write) counts for nothing.
  void WriteTimeout(boost::weak_ptr<Descriptor> fd) override {
    descriptor_ = fd;
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor && descriptor->get_fd() >= 0 && !lingering_) {
      const int64_t taken = Taken(descriptor);
      const int64_t before = taken_mark_;
      taken_mark_ = taken;
      if (taken > before) {
        if (LogOn(MoxLog::DEBUG2))
          Log->PutLog(true, MoxLog::DEBUG2,
                      "PROCESS pid = %d WriteTimeout(): %lld answer bytes taken, writing goes on", Pid(),
                      static_cast<long long>(taken - before));
        descriptor->watch_write();
        return;
      }
    }
    Failed(fd, "WriteTimeout()", false);
  }
  // The read time-out (the connection's own, see Guard; the reactor's is
  // not set for ICAP connections, but a descriptor with one comes here
  // too): the client owed input toward a request, or sent no request, for
  // `timeout` seconds, and what it had sent by then has been read (see
  // JudgeReadDeadline). Reading stops, as at the end of the client's input:
  // the glue answers what was read whole and then closes (see
  // ICAPParser::InputTimedOut). A closing connection ends now.
  void ReadTimeout(boost::weak_ptr<Descriptor> fd) override {
    descriptor_ = fd;
    if (lingering_ || !Open()) {
      Ended("PROCESS pid = %d ReadTimeout(): closing connection ended");
      return;
    }
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d ReadTimeout(): reading stops", Pid());
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor->reading()) descriptor->stop_read();
    parser_->InputTimedOut();
    Recheck();
  }
  // The connection was accepted and its first read asked for: its guard
  // starts (the read time-out of a connection that sends nothing).
  void Started(boost::weak_ptr<Descriptor> fd) {
    descriptor_ = fd;
    Recheck();
  }
  // The client ended its side. A closing connection ends now; otherwise
  // the glue answers the requests read whole before the end and then
  // closes (the send-delay timer may carry one of those answers). Only a
  // healthy connection comes here: one whose read or write failed before
  // has been closed by the failure.
  void Eof(boost::weak_ptr<Descriptor> fd) override {
    descriptor_ = fd;
    if (lingering_ || !Open()) {
      Ended("PROCESS pid = %d Eof(): client closed connection");
      return;
    }
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Eof(): client ended its input", Pid());
    parser_->InputEnded();
    Recheck();
  }
  void ReadDone(boost::weak_ptr<Descriptor> fd, boost::shared_ptr<Net::MemBuff> buffer) override {
    descriptor_ = fd;
    if (lingering_) {
      Drained(buffer);
      return;
    }
    Dump(in_dump_, "ReadDone()", buffer);
    bytes_read_ += std::max<int64_t>(buffer->Length() - read_base_, 0);
    // Only bytes toward a request are the client's progress.
    const int64_t before = parser_->request_bytes();
    parser_->ReadDone(buffer);
    if (parser_->request_bytes() > before) last_input_ = Net::Manager::ClockMs();
    // The bytes that waited when the read deadline was due are read now.
    if (unread_mark_ >= 0 && bytes_read_ >= unread_mark_)
      JudgeReadDeadline();
    else
      Recheck();
  }
  void WriteDone(boost::weak_ptr<Descriptor> fd, boost::shared_ptr<Net::MemBuff>) override {
    descriptor_ = fd;
    if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s", Pid(), "WriteDone");
    parser_->WriteDone();
    Recheck();
  }
  bool Busy(boost::weak_ptr<Descriptor> fd) const override {
    const bool busy = lingering_ || parser_->isBusy() || (shutdown_ && InputWaiting(fd));
    if (LogOn(MoxLog::DEBUG1))
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d Check busy result=%d", Pid(), busy ? 1 : 0);
    return busy;
  }
  // The child stops gracefully. A connection on which a request has begun
  // to arrive, even if not read yet, is kept for its answer; one that owes
  // nothing is closed by the glue.
  void Shutdown(boost::weak_ptr<Descriptor> fd) override {
    shutdown_ = true;
    descriptor_ = fd;
    parser_->Shutdown(InputWaiting(fd));
    if (Open()) Watch();
  }

  // The send-delay timer, through EventCallback.
  bool Fn(int id, void*) {
    if (LogOn(MoxLog::DEBUG1)) Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d EventCallback() id=%d", Pid(), id);
    if (id != event_id_) throw Error(Error::RUNTIME, "Protocol(): wrong event_id");
    parser_->ActionTimeoutDone();
    timer_ = false;
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Call parser ActionTimeoutDone progress=%d", Pid(),
                  timer_ ? 1 : 0);
    Recheck();
    return false;
  }
  void Shutdown(int, void*) {
    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Shutdown parser", Pid());
    parser_->ActionTimeoutDone();
  }

  // The linger timer, through Linger: ends the linger once no answer byte
  // has left for kLingerSeconds (all of them acknowledged, or a client that
  // reads nothing). True keeps it going.
  bool LingerTick() {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!lingering_ || !descriptor || descriptor->get_fd() < 0) return false;
    const int unsent = Unsent(descriptor);
    const int64_t now = Net::Manager::ClockMs();
    if (end_held_) return EndHoldTick(descriptor, unsent, now);
    if (unsent < linger_unsent_) linger_since_ = now;
    linger_unsent_ = unsent;
    if (now - linger_began_ >= static_cast<int64_t>(kLingerTotalSeconds) * 1000) {
      // What came meanwhile is read, so that the close does not reset the
      // connection and drop the answer bytes still on their way.
      DropWaitingInput(descriptor->get_fd());
      EndLinger("PROCESS pid = %d Linger ended by its total time");
      return false;
    }
    if (now - linger_since_ < static_cast<int64_t>(kLingerSeconds) * 1000) return true;
    EndLinger("PROCESS pid = %d Linger ended by time");
    return false;
  }

  // The guard timer, through Guard: the read time-out, and a reset seen
  // while no read is pending. One-shot; it arms the next look itself.
  void GuardTick() {
    guard_id_ = -1;
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    if (!descriptor->reading() && ResetSeen(descriptor->get_fd())) {
      Failed(descriptor_, "Reset seen while answers are owed:", false);
      return;
    }
    JudgeReadDeadline();
  }

  const boost::shared_ptr<Parser>& parser() const { return parser_; }
  // The guard timer is armed, and what the read time-out counts.
  bool guarded() const { return guard_id_ >= 0; }
  ReadPhase read_phase() const { return phase_; }
  bool lingering() const { return lingering_; }
  // The connection's end waits for the client's (CloseAfterAnswer).
  bool end_held() const { return end_held_; }
  bool timer() const { return timer_; }
  int event_id() const { return event_id_; }
  bool shutting_down() const { return shutdown_; }

 private:
  static int Pid() { return static_cast<int>(getpid()); }

  // A closing connection reads and drops at most this many bytes ...
  static constexpr int64_t kLingerBytes = 256 * 1024;
  // ... in reads of this size, ...
  static constexpr unsigned kDrainSize = 16384;
  // ... and waits this long after the last answer bytes left, ...
  static constexpr int kLingerSeconds = 2;
  // ... and this long in all: a client that reads slowly holds its child
  // no longer.
  static constexpr int kLingerTotalSeconds = 10;
  // After a connection's last answer, this side's end waits this long for
  // the client's (CloseAfterAnswer); the linger's wait without answer bytes
  // leaving counts from then, its total time from the call.
  static constexpr int kEndHoldSeconds = 2;

  // The phase of the read time-out as the glue sees it now; a new phase
  // counts from now.
  void UpdatePhase() {
    const ReadPhase phase = parser_->read_phase();
    if (phase == phase_) return;
    phase_ = phase;
    phase_since_ = Net::Manager::ClockMs();
  }

  // When the read time-out runs out (ClockMs), or -1 while none runs.
  int64_t ReadDeadline() const {
    if (read_timeout_ms_ <= 0) return -1;
    switch (phase_) {
      case READ_IDLE:
      case READ_HEADER:
      case READ_TRAILER:
        return phase_since_ + read_timeout_ms_;
      case READ_BODY:
        return std::max(phase_since_, last_input_) + read_timeout_ms_;
      default:
        return -1;
    }
  }

  // Ends the input when the read deadline has passed. Bytes that wait in
  // the socket unread when it is judged reached it while this process did
  // not read them (it was stopped, or starved of the processor, or busy
  // elsewhere): they are the client's progress, not its silence. So,
  // while a read is pending, those bytes are read first and the deadline
  // is judged again once they are (ReadDone); only those bytes, counted
  // when the deadline is first found passed: whatever came after them is
  // judged by the deadline as it then stands, so that a client cannot keep
  // a connection by sending bytes that make no progress (blank lines
  // between requests, a header that never ends) without a pause.
  void JudgeReadDeadline() {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    UpdatePhase();
    const int64_t deadline = ReadDeadline();
    if (deadline < 0 || Net::Manager::ClockMs() < deadline) {
      unread_mark_ = -1;
      ArmGuard();
      return;
    }
    if (descriptor->reading()) {
      if (unread_mark_ < 0) {
        const int waiting = Waiting(descriptor->get_fd());
        if (waiting > 0) unread_mark_ = bytes_read_ + waiting;
      }
      if (unread_mark_ > bytes_read_) {
        if (LogOn(MoxLog::DEBUG2))
          Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Read deadline: %lld bytes waiting are read first",
                      Pid(), static_cast<long long>(unread_mark_ - bytes_read_));
        ArmGuard();
        return;
      }
    }
    unread_mark_ = -1;
    ReadTimeout(descriptor_);
  }

  // After every event of the connection: the phase, and the guard armed
  // for what it has to watch.
  void Recheck() {
    if (!Open() || lingering_) return;
    UpdatePhase();
    ArmGuard();
  }

  // Arms the guard for the read deadline, and for a look each second while
  // no read is pending (a reset is seen by no read then: after the
  // client's end of input, or while reading is paused, answers owed). An
  // armed guard due later than needed is armed again.
  void ArmGuard() {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0 || lingering_) return;
    const int64_t now = Net::Manager::ClockMs();
    int64_t due = ReadDeadline();
    if (!descriptor->reading() && (due < 0 || due > now + 1000)) due = now + 1000;
    // The bytes that waited when the deadline passed are being read, and
    // the last of them judges it (JudgeReadDeadline): meanwhile a look each
    // second, in case reading stops first.
    if (unread_mark_ >= 0 && due >= 0 && due <= now) due = now + 1000;
    if (due < 0) return;
    boost::shared_ptr<Net::Events> events = Events();
    if (!events) return;
    if (guard_id_ >= 0) {
      if (guard_due_ <= due + 500) return;
      events->RemoveEvent(guard_id_);
      guard_id_ = -1;
    }
    const int64_t left = due > now ? due - now : 0;
    const int seconds = static_cast<int>((left + 999) / 1000);
    boost::shared_ptr<Net::Events::Callback> callback(new Guard(this->shared_from_this()));
    guard_id_ = events->AddEvent(callback, seconds, nullptr);
    guard_due_ = now + static_cast<int64_t>(seconds) * 1000;
  }

  // The client reset the connection: its socket reports an error.
  static bool ResetSeen(int fd) {
    pollfd record = {fd, 0, 0};
    return ::poll(&record, 1, 0) == 1 && (record.revents & POLLERR) != 0;
  }

  // Answer bytes the client has taken (acknowledged) on this connection.
  static int64_t Taken(const boost::shared_ptr<Descriptor>& descriptor) {
    return descriptor->socket()->BytesSent() - Unsent(descriptor);
  }

  // The guard timer; it holds the protocol weakly and runs on through the
  // graceful stop, whose connections it still watches.
  class Guard : public Net::Events::Callback {
   public:
    explicit Guard(const boost::weak_ptr<Protocol>& protocol) : protocol_(protocol) {}
    bool Fn(int, void*) override {
      boost::shared_ptr<Protocol> protocol = protocol_.lock();
      if (protocol) protocol->GuardTick();
      return false;
    }
    bool RunsAfterShutdown(int, void*) override { return true; }

   private:
    boost::weak_ptr<Protocol> protocol_;
  };

  void BeginLinger(const boost::shared_ptr<Descriptor>& descriptor, const boost::shared_ptr<Net::Events>& events,
                   int unsent) {
    lingering_ = true;
    linger_bytes_ = 0;
    linger_unsent_ = unsent;
    linger_since_ = Net::Manager::ClockMs();
    linger_began_ = linger_since_;
    boost::shared_ptr<Net::Events::Callback> callback(new Linger(this->shared_from_this()));
    linger_id_ = events->AddEvent(callback, 1, nullptr);
    if (!descriptor->reading()) descriptor->start_read(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), kDrainSize);
  }

  // The linger timer while the end waits for the client's: once
  // kEndHoldSeconds have passed, the connection ends as Close ends it (the
  // write side shut, or the socket closed when nothing can be lost).
  bool EndHoldTick(const boost::shared_ptr<Descriptor>& descriptor, int unsent, int64_t now) {
    if (now - linger_began_ < static_cast<int64_t>(kEndHoldSeconds) * 1000) return true;
    end_held_ = false;
    if ((unsent == 0 && !InputWaiting(descriptor_)) || ::shutdown(descriptor->get_fd(), SHUT_WR) != 0) {
      EndLinger("PROCESS pid = %d The client did not end the connection");
      return false;
    }
    linger_unsent_ = unsent;
    linger_since_ = now;
    return true;
  }

  static void DropWaitingInput(int fd) {
    char bytes[4096];
    int64_t dropped = 0;
    while (dropped < kLingerBytes) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += n;
    }
  }

  // The send-delay timer: it carries a partial answer still owed, so it
  // runs on through the child's graceful stop.
  class SendDelay : public EventCallback<Protocol, void> {
   public:
    explicit SendDelay(const boost::shared_ptr<Protocol>& protocol) : EventCallback<Protocol, void>(protocol) {}
    bool RunsAfterShutdown(int, void*) override { return true; }
  };

  // The linger timer of a closing connection, once a second; it holds the
  // protocol weakly and runs through the graceful stop, which waits for it.
  class Linger : public Net::Events::Callback {
   public:
    explicit Linger(const boost::weak_ptr<Protocol>& protocol) : protocol_(protocol) {}
    bool Fn(int, void*) override {
      boost::shared_ptr<Protocol> protocol = protocol_.lock();
      return protocol && protocol->LingerTick();
    }
    bool RunsAfterShutdown(int, void*) override { return true; }

   private:
    boost::weak_ptr<Protocol> protocol_;
  };

  boost::shared_ptr<Net::Events> Events() const {
    boost::shared_ptr<Net::Manager> reactor = reactor_.lock();
    boost::shared_ptr<Net::Events> events;
    if (reactor) events = reactor->GetEvents().lock();
    return events;
  }

  // Bytes written to the socket that the client has not acknowledged yet;
  // 1 when that cannot be told.
  static int Unsent(const boost::shared_ptr<Descriptor>& descriptor) {
    int unsent = 0;
    if (ioctl(descriptor->get_fd(), TIOCOUTQ, &unsent) != 0) return 1;
    return unsent;
  }

  // Input that came after the close: dropped; the linger ends at the
  // client's end or past the limit of bytes.
  void Drained(const boost::shared_ptr<Net::MemBuff>& buffer) {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (!descriptor || descriptor->get_fd() < 0) return;
    linger_bytes_ += buffer->Length() > 0 ? buffer->Length() : 0;
    if (linger_bytes_ > kLingerBytes) {
      EndLinger("PROCESS pid = %d Linger ended: too much input");
      return;
    }
    descriptor->start_read(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), kDrainSize);
  }

  void EndLinger(const char* trace) {
    if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, trace, Pid());
    lingering_ = false;
    end_held_ = false;
    boost::shared_ptr<Net::Events> events = Events();
    if (events) events->RemoveEvent(linger_id_);
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (descriptor) descriptor->socket()->Close();
  }

  // Looks after every turn of a graceful stop whether the connection has
  // stopped owing an answer (a moment given to its client has passed), and
  // closes it then. Holds the protocol weakly; ends with the connection.
  class StopWatch : public Net::Events::Callback1 {
   public:
    explicit StopWatch(const boost::weak_ptr<Protocol>& protocol) : protocol_(protocol) {}
    bool BeforePoll(int, void*) override { return !protocol_.expired(); }
    // False once the connection is gone or closed, which ends the watch.
    bool AfterPoll(int, void*) override {
      boost::shared_ptr<Protocol> protocol = protocol_.lock();
      if (!protocol || !protocol->Open()) return false;
      if (InputWaiting(protocol->descriptor_)) return true;
      return !protocol->parser_->close_if_idle();
    }

   private:
    boost::weak_ptr<Protocol> protocol_;
  };

  void Watch() {
    boost::shared_ptr<Net::Events> events = Events();
    if (!events) return;
    boost::shared_ptr<Net::Events::Callback1> watch(new StopWatch(this->shared_from_this()));
    events->AddEvent(watch, nullptr);
  }

  // The connection's socket is still open.
  bool Open() const {
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    return descriptor && descriptor->get_fd() >= 0;
  }

  // Bytes have reached the connection that are not read yet.
  static bool InputWaiting(const boost::weak_ptr<Descriptor>& fd) {
    boost::shared_ptr<Descriptor> descriptor = fd.lock();
    return descriptor && descriptor->get_fd() >= 0 && Waiting(descriptor->get_fd()) > 0;
  }
  // How many; 0 when that cannot be told.
  static int Waiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? waiting : 0;
  }

  // The connection cannot go on: a hold no longer keeps it.
  void Ended(const char* trace) {
    if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, trace, Pid());
    CancelActionTimeout();
    Hold(false);
    if (lingering_) EndLinger("PROCESS pid = %d Linger ended by the client");
  }

  // A read or write failed, or the client took nothing for too long: the
  // connection ends now, whatever it still owes (see WriteError).
  // `error`: the socket's text says why.
  void Failed(const boost::weak_ptr<Descriptor>& fd, const char* what, bool error) {
    if (!fd.expired()) descriptor_ = fd;
    boost::shared_ptr<Descriptor> descriptor = descriptor_.lock();
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s %s, the connection ends", Pid(), what,
                  error && descriptor ? descriptor->socket()->LastErrStr() : "");
    CancelActionTimeout();
    Hold(false);
    if (lingering_) {
      EndLinger("PROCESS pid = %d Linger ended by the failure");
      return;
    }
    if (descriptor) descriptor->socket()->Close();
  }

  // The raw dump of one block; built only when the log would write it.
  void Dump(TrafficDump& state, const char* what, const boost::shared_ptr<Net::MemBuff>& buffer) {
    if (!LogOn(MoxLog::DEBUG2) || Log->IsSyslog() || buffer->Length() <= 0) return;
    const std::string prefix = "PROCESS pid = " + std::to_string(Pid()) + " " + what;
    const std::string masked = state.Mask(buffer->Get(), static_cast<size_t>(buffer->Length()));
    Log->PutBin(MoxLog::DEBUG2, prefix.c_str(), masked.data(), static_cast<int>(masked.size()));
  }

  boost::weak_ptr<Descriptor> descriptor_;
  boost::shared_ptr<Parser> parser_;
  bool timer_;
  int event_id_;
  boost::weak_ptr<Net::Manager> reactor_;
  bool shutdown_;
  // Closing: the write side is shut and input is read and dropped.
  bool lingering_;
  // Closing after the last answer: input is read and dropped, and the write
  // side is shut only once the client has not ended within kEndHoldSeconds.
  bool end_held_ = false;
  int linger_id_;
  int64_t linger_bytes_;
  int linger_unsent_;
  // When the linger began or its unsent bytes last went down (ClockMs).
  int64_t linger_since_;
  // When the linger began (ClockMs).
  int64_t linger_began_ = 0;
  TrafficDump in_dump_;
  TrafficDump out_dump_;
  // The read time-out (`timeout`, milliseconds; 0: none) and what it
  // counts: the phase, since when (ClockMs), the last input received
  // toward a request.
  int64_t read_timeout_ms_ = 0;
  ReadPhase phase_ = READ_IDLE;
  int64_t phase_since_ = 0;
  int64_t last_input_ = 0;
  // Bytes read on the connection, the length of the pending read's buffer
  // before it, and, while the bytes that waited unread when the read
  // deadline was due are being read first, the count at which they all
  // are (-1: none; see JudgeReadDeadline).
  int64_t bytes_read_ = 0;
  int64_t read_base_ = 0;
  int64_t unread_mark_ = -1;
  // The guard timer's event (-1: none) and when it is due (ClockMs).
  int guard_id_ = -1;
  int64_t guard_due_ = 0;
  // Answer bytes the client had taken where the write time-out's wait
  // began (WriteWaits), or at its last end that found progress.
  int64_t taken_mark_ = 0;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_PROTOCOL_H
