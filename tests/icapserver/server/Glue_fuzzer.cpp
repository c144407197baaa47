// Drives one connection's parser glue with arbitrary ICAP input, as the
// protocol object would: blocks of random sizes arrive only when a read was
// asked for, every write completes before the next block is taken, the
// send-delay timer fires when armed, and verdicts of held bodies arrive
// late, some only after the connection is gone.
//
// Input: byte 0 the settings (bit 0 answer mode partial, bit 1 allow204,
// bit 2 verdicts held until the timer fires, bit 3 the input ends after
// the stream, bit 4 by the read time-out rather than the client), byte 1
// the seed of the block sizes; the rest is the stream.
//
// Checked: nothing crashes or leaks; the glue never asks for a second read
// while one is pending nor writes while a block is in flight; once the
// input is read and no verdict is held, it stops writing; after the end of
// the input it reads no more, and closes once its answers are out.
#include <stdlib.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "icapserver/server/Filter.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/ICAPParser.h"
#include "icapserver/server/ObjectStream.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "glue fault: %s\n", what);
  abort();
}

class CheckingProtocol : public IcapServer::ProtocolBase {
 public:
  void AsyncRead(boost::shared_ptr<Net::MemBuff>, unsigned size) override {
    Check(!read_pending, "a second read while one is pending");
    Check(size == 2048, "reads after the first ask for 2048 bytes");
    read_pending = true;
  }
  void AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer) override {
    Check(!write_pending, "a write while a block is in flight");
    Check(buffer->Length() > 0, "an empty block written");
    write_pending = true;
  }
  void Close() override { closed = true; }
  void SetActionTimeout() override {
    Check(!timer, "a second send-delay timer");
    timer = true;
  }
  void CancelActionTimeout() override { timer = false; }
  void Hold(bool on) override {
    Check(on != held, "a hold asked for twice, or released when there is none");
    held = on;
  }

  bool read_pending = true;  // the accept handler's first read
  bool write_pending = false;
  bool closed = false;
  bool timer = false;
  bool held = false;
};

struct HoldingEngine {
  void ProcessObject(const boost::shared_ptr<IcapServer::ObjectStream>& object) {
    if (hold)
      held.push_back(object);
    else
      object->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }
  void FilterObject(const boost::shared_ptr<IcapServer::ObjectStream>&) {}
  void Release() {
    std::vector<boost::shared_ptr<IcapServer::ObjectStream> > objects;
    objects.swap(held);
    for (size_t i = 0; i < objects.size(); ++i) objects[i]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }

  bool hold = false;
  std::vector<boost::shared_ptr<IcapServer::ObjectStream> > held;
};

typedef ICAPParser<HoldingEngine, IcapServer::Filter> Glue;

// The reactor drops a connection that waits for neither a read nor a write
// and is not held; one that still owes answers must not be left so.
void CheckKept(Glue& glue, const CheckingProtocol& protocol) {
  Check(protocol.closed || protocol.read_pending || protocol.write_pending || protocol.held || !glue.isBusy(),
        "a connection that owes answers waits for nothing");
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static char folder[] = "/tmp/vantor-glue-fuzz-XXXXXX";
  if (mkdtemp(folder)) setenv("TMP", folder, 1);
  IcapServer::Config.reset(new IcapServer::IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
  MoxConfig::Config::section_icapserver_groups_s group;
  group.clientip = {".*"};
  group.url = {".*"};
  IcapServer::Config->icapserver_groups = {group};
  MoxConfig::Config::section_icapserver_filter_s filter;
  filter.excludemimetype = {"^image/"};
  IcapServer::Config->icapserver_filter = {filter};
  IcapServer::Groups_.reset(new IcapServer::Groups());
}

// Completes writes, and fires the timer, until the glue has nothing to send.
void Drain(Glue& glue, CheckingProtocol& protocol, HoldingEngine& engine, bool release) {
  for (int round = 0; round < 100000 && !protocol.closed; ++round) {
    if (protocol.write_pending) {
      protocol.write_pending = false;
      glue.WriteDone();
      continue;
    }
    if (protocol.timer) {
      protocol.timer = false;
      if (release) engine.Release();
      glue.ActionTimeoutDone();
      continue;
    }
    return;
  }
  Check(protocol.closed, "the glue keeps writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  SetUpOnce();
  IcapServer::Config->icapserver_protocol.answermode = (data[0] & 1) ? 1 : 0;
  IcapServer::Config->icapserver_protocol.allow204 = (data[0] & 2) != 0;
  uint32_t seed = data[1] * 2654435761u + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

  CheckingProtocol protocol;
  HoldingEngine engine;
  engine.hold = (data[0] & 4) != 0;
  boost::shared_ptr<Glue> glue = IcapServer::ParserCreator<Glue, HoldingEngine>::create(&engine, &protocol);
  size_t at = 0;
  while (at < stream.size() && !protocol.closed) {
    if (!protocol.read_pending) {
      // Reading paused while answers drain: let them go out.
      Drain(*glue, protocol, engine, true);
      if (!protocol.read_pending) break;
      continue;
    }
    seed = seed * 1103515245u + 12345u;
    // The first read of a connection takes at most 1024 bytes.
    const size_t block = 1 + (seed >> 16) % (at == 0 ? 1024 : 2048);
    const size_t n = block < stream.size() - at ? block : stream.size() - at;
    protocol.read_pending = false;
    glue->ReadDone(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(stream.data() + at, static_cast<int64_t>(n))));
    at += n;
    CheckKept(*glue, protocol);
    Drain(*glue, protocol, engine, false);
    CheckKept(*glue, protocol);
  }
  const bool input_ends = (data[0] & 8) != 0 && !protocol.closed && protocol.read_pending;
  if (input_ends) {
    protocol.read_pending = false;
    // The client's end, or the read time-out.
    if (data[0] & 16)
      glue->InputTimedOut();
    else
      glue->InputEnded();
    CheckKept(*glue, protocol);
  }
  Drain(*glue, protocol, engine, true);
  CheckKept(*glue, protocol);
  engine.Release();
  Drain(*glue, protocol, engine, true);
  CheckKept(*glue, protocol);
  if (input_ends) {
    Check(!protocol.read_pending, "a read after the end of input");
    Check(protocol.closed, "the connection stays open after the end of input and its answers");
  }
  // Verdicts that arrive after the connection has gone reach nothing.
  engine.hold = true;
  glue.reset();
  engine.Release();
  return 0;
}
