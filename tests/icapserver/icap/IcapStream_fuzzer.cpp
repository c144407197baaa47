// Feeds arbitrary bytes as one connection's ICAP input through the parser
// and the answer side, in blocks of random sizes, with random scan results,
// and reads every answer out.
//
// Input: byte 0 the settings (bit 0 answer mode partial, bit 1 allow204,
// bit 2 every body excluded, bit 3 a 64-byte scan limit, bit 4 verdicts
// arrive late), byte 1 the verdict of each body (two bits each: clean,
// changed, deleted, never answered), byte 2 the seed of the block sizes;
// the rest is the stream.
//
// Checked: nothing crashes or leaks; every answer starts with an ICAP
// status line; and where the answers cannot depend on when bytes arrive
// (bodies are not streamed before their verdict) the same stream read whole
// and in random blocks gives the same answers, or, when the blocks end
// inside a chunk that is waited for, a prefix of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/icap/QV_Icap_Parser.h"
#include "tests/icapserver/icap/IcapReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace icaptest;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const uint8_t verdicts = data[1];
  uint32_t seed = data[2] * 2654435761u + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);

  ReplayScript script;
  script.partial = flags & 1;
  script.allow204 = flags & 2;
  script.excluded = flags & 4;
  script.maxSize = (flags & 8) ? 64 : 0;
  script.timerFires = 3;
  static const int kStatus[] = {3, 2, 4, 0};
  for (int i = 0; i < 4; ++i) {
    Verdict v(kStatus[(verdicts >> (2 * i)) & 3], (flags & 16) != 0);
    v.content = "cured";
    v.page = i % 2 ? "" : "<p>blocked</p>";
    script.verdicts.push_back(v);
  }

  std::vector<size_t> blocks;
  for (size_t total = 0; total < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = 1 + (seed >> 16) % 97;
    blocks.push_back(n);
    total += n;
  }

  const ReplayResult whole = Replay(stream, Whole(stream), script);
  const ReplayResult cut = Replay(stream, blocks, script);
  for (const ReplayResult* r : {&whole, &cut}) {
    if (!r->answers.empty() && r->answers.compare(0, 9, "ICAP/1.0 ") != 0) __builtin_trap();
    Unchunked(r->answers);
  }
  const bool timing_free = !script.partial && !script.excluded && script.maxSize == 0;
  if (timing_free) {
    const std::string all = MaskDate(whole.answers);
    const std::string some = MaskDate(cut.answers);
    // Read in blocks, the rest of a chunk that never arrives is waited for,
    // while read whole its start was decoded (and may have been refused, as
    // a malformed multipart body is): then the answers so far are a prefix.
    const bool waiting = cut.lastState == ICAP_Parser::PARSER_NEED_DATA;
    if (waiting ? all.compare(0, some.size(), some) != 0 : all != some) __builtin_trap();
  }
  return 0;
}
