// Throughput of one ICAP connection's input and output for a large RESPMOD
// body: parsing the chunked stream fed in 2048-byte reads (the body lands
// in its body object), and producing the answer of the same body block by
// block, each next to the ceiling: the same bytes copied into a file in
// 2048-byte writes.
//
// clang-format off
// Run (from the top of the repository):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=ON && cmake --build build/bench --target bench_icap_parser && build/bench/tests/benchmarks/icap/bench_icap_parser
// clang-format on
//
// bytes_per_second counts body bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Object_Stream.h"

namespace {

using namespace ICAP_Parser;

const size_t kBody = 64u << 20;
const size_t kRead = 2048;  // one read of the connection

class CleanScans : public InteractionCallbacks {
 public:
  void CheckFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>& o) override {
    o->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }
  void statusChanged() override {}
  void ResetParser() override {}
  bool isFiltered(FilteringData&, int64_t&) override { return false; }
  void FilterFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>&) override {}
};

// A RESPMOD request whose body comes in chunks of 64 KiB, as proxies send.
const std::string& Stream() {
  static std::string stream;
  if (stream.empty()) {
    stream =
        "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n"
        "Encapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    const std::string data(65536, 'x');
    for (size_t sent = 0; sent < kBody; sent += data.size()) stream += "10000\r\n" + data + "\r\n";
    stream += "0\r\n\r\n";
  }
  return stream;
}

void Feed(QV_Icap_Parser& parser) {
  const std::string& s = Stream();
  for (size_t at = 0; at < s.size(); at += kRead) {
    const size_t n = s.size() - at < kRead ? s.size() - at : kRead;
    parser.nextBlockIn(s.data() + at, n);
  }
}

QV_Icap_Parser* NewParser() {
  QV_Icap_Parser* parser = new QV_Icap_Parser(boost::shared_ptr<MoxLog>());
  parser->setServicesInfo("/av/reqmod", "/av/respmod");
  parser->callbacks.reset(new CleanScans);
  return parser;
}

void BM_ParseChunkedBody(benchmark::State& state) {
  for (auto _ : state) {
    QV_Icap_Parser* parser = NewParser();
    Feed(*parser);
    if (parser->state != PARSER_NEXT_MESSAGE) state.SkipWithError("the stream did not parse");
    state.PauseTiming();
    delete parser;  // removes the body file
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ParseChunkedBody)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnswerOutput(benchmark::State& state) {
  size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QV_Icap_Parser* parser = NewParser();
    Feed(*parser);
    state.ResumeTiming();
    std::string block;
    while (parser->analyser.isSendReady() == QV_Icap_Analyser::SEND_READY &&
           parser->analyser.nextBlockOut(block) == QV_Icap_Analyser::BLOCK_DONE && !block.empty()) {
      written += block.size();
      benchmark::DoNotOptimize(block.data());
    }
    state.PauseTiming();
    delete parser;
    state.ResumeTiming();
  }
  if (written < kBody) state.SkipWithError("the answer was not written");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_AnswerOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling: the body's bytes copied (memcpy) into a buffer and written
// to a file, 1 MiB at a time.
void BM_CopyIntoFile(benchmark::State& state) {
  const std::string& s = Stream();
  char path[] = "/tmp/bench-icap-copy-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  unlink(path);
  const size_t kStep = 1u << 20;
  std::string buffer(kStep, '\0');
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
    off_t at = 0;
    for (size_t from = 0; from < kBody; from += kStep) {
      memcpy(&buffer[0], s.data() + 100 + from, kStep);
      if (pwrite(fd, buffer.data(), kStep, at) != static_cast<ssize_t>(kStep)) state.SkipWithError("write failed");
      at += kStep;
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CopyIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 60 KB ICAP request header block (lines of up to 10,000 bytes), read
// whole (argument 0) or one byte per read (argument 1): the two should cost
// about the same per byte.
void BM_HeaderBlock(benchmark::State& state) {
  std::string header = "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\n";
  for (int i = 0; header.size() < 60000; ++i) header += "X-Field-" + std::to_string(i) + ": " + std::string(9000, 'v') + "\r\n";
  header += "\r\n";
  const size_t step = state.range(0) ? 1 : header.size();
  for (auto _ : state) {
    QV_Icap_Parser parser((boost::shared_ptr<MoxLog>()));
    parser.setServicesInfo("/av/reqmod", "/av/respmod");
    for (size_t at = 0; at < header.size(); at += step) parser.nextBlockIn(header.data() + at, step);
    if (parser.state != PARSER_NEXT_MESSAGE) state.SkipWithError("the header did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * header.size()));
}
BENCHMARK(BM_HeaderBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
