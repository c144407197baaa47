/*
 * Runs ICAP bytes through a real parser and its answer side without a socket. Connection hands
 * blocks to nextBlockIn, then pulls answer blocks until none is ready or the connection closes.
 * Callbacks plays the scanner, settling a body at once or queueing it until End. Both write into
 * one shared ReplayResult, whose closed flag stops further reading and writing. The remaining
 * functions cut streams into blocks, build chunked bodies and normalise answers for comparison.
 */
#include "tests/icapserver/icap/IcapReplay.h"

#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"

namespace icaptest {

namespace {

using ICAP_Parser::QV_ICAP_Message;
using ICAP_Parser::QV_Icap_Analyser;
using ICAP_Parser::QV_Icap_Parser;
using ICAP_Parser::QV_Object_Stream;

typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;
typedef boost::shared_ptr<QV_Object_Stream> ObjPtr;

// Reads by absolute offset until the length is reached, as one read may return less than asked. A
// result of zero or below ends the loop, so a failing object gives a shorter string instead of an
// endless loop.
std::string Contents(QV_Object_Stream& object) {
  std::string all, piece;
  const int64_t length = object.getLength();
  while (static_cast<int64_t>(all.size()) < length) {
    if (object.readBlock(piece, 65536, static_cast<int64_t>(all.size())) <= 0) break;
    all += piece;
  }
  return all;
}

void Apply(QV_Object_Stream& object, const Verdict& v) {
  switch (v.status) {
    case 2:
      // The engine cures the file in place, by its path.
      if (truncate(object.getFileName().c_str(), 0) != 0) abort();
      // Without the truncation a shorter text would leave the old tail: "cured!" written over
      // "hello world" would read "cured!world".
      object.writeBlock(v.content, 0);
      object.setAvStatus(IcapServer::AV_STATUS_CHANGED, nullptr);
      break;
    case 4:
      object.setAvStatus(IcapServer::AV_STATUS_DELETED, v.page.c_str());
      break;
    case 0:
      break;
    default:
      object.setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
      break;
  }
}

// Declared ahead because Callbacks refers to the connection while Connection owns the callbacks;
// statusChanged is defined after both for the same reason.
class Connection;

class Callbacks : public ICAP_Parser::InteractionCallbacks {
 public:
  Callbacks(Connection& conn, const ReplayScript& script, ReplayResult& result)
      : conn_(conn), script_(script), result_(result) {}

  void CheckFile(const MsgPtr&, const ObjPtr& object) override {
    // Verdicts are taken in the order of the calls, with the count before its increment as index.
    // Past the end of the list the default applies: clean, at once.
    const Verdict v = result_.checks < static_cast<int>(script_.verdicts.size()) ? script_.verdicts[result_.checks]
                                                                                 : Verdict();
    ++result_.checks;
    // Replay reads these objects only after End, so a cured body is reported with its cured text.
    scannedObjects.push_back(object);
    object->setAvStatus(IcapServer::AV_STATUS_CHECKING, nullptr);
    if (v.deferred) {
      pending.push_back(std::make_pair(object, v));
    } else {
      // No statusChanged is needed here: the surrounding Read or Drain writes what became ready
      // once the parser returns.
      Apply(*object, v);
    }
  }
  void statusChanged() override;
  void ResetParser() override {}
  bool isFiltered(ICAP_Parser::FilteringData&, int64_t& max_size) override {
    max_size = script_.maxSize;
    return script_.excluded;
  }
  void FilterFile(const MsgPtr&, const ObjPtr&) override { ++result_.filtered; }

  std::vector<ObjPtr> scannedObjects;
  std::vector<std::pair<ObjPtr, Verdict> > pending;

 private:
  Connection& conn_;
  const ReplayScript& script_;
  ReplayResult& result_;
};

// The connection glue, without a socket.
class Connection {
 public:
  Connection(const ReplayScript& script, ReplayResult& result, const boost::shared_ptr<MoxLog>& log)
      : parser(log), result_(result) {
    parser.setServicesInfo("/av/reqmod", "/av/respmod");
    QV_Icap_Analyser& a = parser.analyser;
    a.setPreviewSize(script.previewSize);
    a.setMaxConnections(script.maxConnections);
    a.m_is_allow204 = script.allow204;
    a.m_is_partial_answer = script.partial;
    a.m_istag = "VIZEVAZE";
    a.m_transfer_ignore = "";
    if (script.callbacks) {
      callbacks = boost::make_shared<Callbacks>(*this, script, result);
      parser.callbacks = callbacks;
    }
  }

  void Read(const char* data, size_t n) {
    if (result_.closed) return;
    result_.lastState = parser.nextBlockIn(data, n);
    // Closing before the drain means that nothing more is written after a failed store.
    if (result_.lastState == ICAP_Parser::PARSER_STORE_FAILED) result_.closed = true;
    Drain(false);
  }

  // Writes what the answer side has ready; with `timer`, also what waits.
  void Drain(bool timer) {
    for (;;) {
      // Sampled before writing, so input resumes only when this round of writing lifted the pause.
      // Resuming may produce new answers, hence the loop.
      const bool was_paused = parser.isInputPaused();
      Write(timer);
      if (result_.closed || !was_paused || parser.isInputPaused()) return;
      // Reading resumes once the answers have drained.
      result_.lastState = parser.resumeInput();
    }
  }

  // With `timer`, the send-delay timer has fired: one block is written even
  // when the answer waits (17); after it the timer would be armed again.
  void Write(bool timer) {
    // The guard bounds the loop, so an answer side that reports ready forever cannot hang the
    // test.
    for (int guard = 0; guard < 1000000 && !result_.closed; ++guard) {
      const int32_t ready = parser.analyser.isSendReady();
      const bool fire = timer && ready == QV_Icap_Analyser::SEND_WAIT;
      // Cleared on the first pass whether it fired or not, so a later wait in the same call ends
      // the loop.
      timer = false;
      if (ready != QV_Icap_Analyser::SEND_READY && !fire) {
        // A close the answer side reached is carried out.
        if (parser.analyser.isStreamClose()) result_.closed = true;
        break;
      }
      std::string block;
      const int32_t rc = parser.analyser.nextBlockOut(block);
      if (rc == QV_Icap_Analyser::BLOCK_BREAK) {
        result_.closed = true;
        break;
      }
      if (rc != QV_Icap_Analyser::BLOCK_DONE || block.empty()) {
        if (parser.analyser.isStreamClose()) result_.closed = true;
        break;
      }
      result_.answers += block;
      // Checked after the append, so the last block of a closing answer is still recorded.
      if (parser.analyser.isStreamClose()) result_.closed = true;
    }
  }

  void End(int timer_fires) {
    for (int i = 0; i < timer_fires; ++i) Drain(true);
    if (callbacks) {
      // Indexed with size() reread each time, because statusChanged can resume input, and a body
      // found then may append to pending and invalidate iterators.
      for (size_t i = 0; i < callbacks->pending.size() && !result_.closed; ++i) {
        Apply(*callbacks->pending[i].first, callbacks->pending[i].second);
        callbacks->statusChanged();
      }
    }
    Drain(true);
  }

  QV_Icap_Parser parser;
  boost::shared_ptr<Callbacks> callbacks;

 private:
  ReplayResult& result_;
};

void Callbacks::statusChanged() {
  // The analyser runs first so that whatever the new status makes ready is written by the drain
  // that follows.
  conn_.parser.analyser.analyseInArray();
  conn_.Drain(false);
}

}  // namespace

ReplayResult Replay(const std::string& stream, const std::vector<size_t>& block_sizes, const ReplayScript& script,
                    const boost::shared_ptr<MoxLog>& log) {
  ReplayResult result;
  {
    Connection conn(script, result, log);
    const size_t held = script.heldBack < stream.size() ? script.heldBack : stream.size();
    const size_t first = stream.size() - held;
    size_t at = 0;
    for (size_t size : block_sizes) {
      if (at >= first) break;
      // Clamps a block to the part not held back: with 100 bytes and 5 held, sizes 40 and 60
      // become 40 and 55.
      if (size > first - at) size = first - at;
      conn.Read(stream.data() + at, size);
      at += size;
    }
    if (at < first) conn.Read(stream.data() + at, first - at);
    if (held != 0) {
      for (int i = 0; i < script.timerFires; ++i) conn.Drain(true);
      conn.Read(stream.data() + first, held);
    }
    // With held bytes the timer expiries were already spent above, so End gets none; its closing
    // Drain still fires once.
    conn.End(held != 0 ? 0 : script.timerFires);
    if (conn.callbacks) {
      for (const ObjPtr& object : conn.callbacks->scannedObjects) result.scanned.push_back(Contents(*object));
    }
  }
  return result;
}

// The count comes first and the value second: 300 bytes give one block of 300 here, and 300 blocks
// of 1 in ByteByByte.
std::vector<size_t> Whole(const std::string& stream) { return std::vector<size_t>(1, stream.size()); }

std::vector<size_t> ByteByByte(const std::string& stream) { return std::vector<size_t>(stream.size(), 1); }

std::vector<size_t> CutAt(const std::string& stream, size_t at) {
  std::vector<size_t> sizes;
  sizes.push_back(at);
  sizes.push_back(stream.size() - at);
  return sizes;
}

std::string MaskDate(const std::string& answers) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t date = answers.find("\r\nDate: ", at);
    if (date == std::string::npos) break;
    // Starts 2 past the match to skip the CRLF that opens it; otherwise that same CRLF would be
    // found as the end of the line.
    const size_t end = answers.find("\r\n", date + 2);
    if (end == std::string::npos) break;
    out.append(answers, at, date + 8 - at);
    out += "<date>";
    at = end;
  }
  out.append(answers, at, std::string::npos);
  return out;
}

std::string Unchunked(const std::string& answers) {
  std::string out;
  size_t at = 0;
  while (at < answers.size()) {
    const size_t head_end = answers.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = answers.substr(at, head_end + 4 - at);
    out += head;
    at = head_end + 4;
    const size_t enc = head.find("Encapsulated: ");
    if (enc == std::string::npos) continue;
    const std::string encapsulated = head.substr(enc, head.find("\r\n", enc) - enc);
    const size_t body = encapsulated.find("-body=");
    if (body == std::string::npos || encapsulated.find("null-body") != std::string::npos) continue;
    // The digits start 6 characters into "-body=". The offset counts the embedded headers, so
    // "res-body=137" copies 137 bytes unchanged before the first chunk.
    const size_t headers = static_cast<size_t>(atol(encapsulated.c_str() + body + 6));
    out.append(answers, at, headers);
    at += headers;
    std::string data;
    bool ended = false;
    while (at < answers.size()) {
      const size_t line_end = answers.find("\r\n", at);
      if (line_end == std::string::npos) break;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1f4;x" gives 500.
      const size_t size = static_cast<size_t>(strtoul(answers.substr(at, line_end - at).c_str(), nullptr, 16));
      at = line_end + 2;
      if (size == 0) {
        at += 2;
        ended = true;
        break;
      }
      // The append takes only what exists. A chunk cut short pushes the position past the end,
      // leaving ended false and marking the body as broken off.
      data.append(answers, at, size);
      at += size + 2;
    }
    char frame[64];
    snprintf(frame, sizeof(frame), "[body %zu%s]\r\n", data.size(), ended ? "" : ", broken off");
    out += frame;
    out += data;
  }
  return out;
}

std::string Chunked(const std::string& data, size_t chunk, const std::string& last_ext) {
  std::string out;
  char line[32];
  // The chunk size must be above zero for the loop to advance. "hello world" in fives gives chunks
  // of 5, 5 and 1; empty data gives just the last chunk.
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = data.size() - at < chunk ? data.size() - at : chunk;
    snprintf(line, sizeof(line), "%zx\r\n", n);
    out += line;
    out.append(data, at, n);
    out += "\r\n";
  }
  out += "0" + last_ext + "\r\n\r\n";
  return out;
}

}  // namespace icaptest
