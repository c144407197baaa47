// Replays an ICAP input stream through one connection's parser and answer
// side, as the connection glue drives them, with a scripted anti-virus
// verdict for every body, and returns the exact answer bytes.
//
// The stream is cut into blocks at the given positions. After each block the
// ready answers are written (isSendReady 18, one nextBlockOut per write); at
// the end of the input the send-delay timer fires (each time an answer that
// waits, 17, writes one block), the deferred verdicts arrive one after the
// other, and what becomes ready is written. Shared by the replay tests and
// the parser's fuzz target.
#ifndef TESTS_ICAPSERVER_ICAP_ICAPREPLAY_H
#define TESTS_ICAPSERVER_ICAP_ICAPREPLAY_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

class MoxLog;

namespace icaptest {

// What the scan of one body object answers.
struct Verdict {
  Verdict(int s = 3, bool later = false) : status(s), deferred(later) {}
  int status;           // 3 clean, 2 changed (to `content`), 4 deleted (reply text `page`), 0 never answered
  bool deferred;        // arrives after the whole input instead of at once
  std::string content;  // the cured body
  std::string page;     // the reply text of a deleted body (empty: the default page)
};

struct ReplayScript {
  bool partial = false;      // answer mode partial
  bool allow204 = false;     // the server's allow204
  bool excluded = false;     // isFiltered answers true
  int64_t maxSize = 0;       // the group's largest scanned body (0: no limit)
  bool callbacks = true;     // install the interaction callbacks at all
  int timerFires = 1;        // send-delay timer expiries at the end of the input
  // When above 0: the timer expiries come before the last `heldBack` bytes
  // of the input are read (a body still coming), not at its end.
  size_t heldBack = 0;
  int previewSize = 4096;
  int maxConnections = 100;
  std::vector<Verdict> verdicts;  // per scanned body in order; missing ones are clean
};

struct ReplayResult {
  std::string answers;      // every byte written, in order
  bool closed = false;      // the connection was closed by the answer side or the parser
  int32_t lastState = 0;    // the last result of nextBlockIn
  int checks = 0;           // bodies handed to scanning
  int filtered = 0;         // bodies passed without scanning
  std::vector<std::string> scanned;  // contents of the scanned body objects, in order
};

ReplayResult Replay(const std::string& stream, const std::vector<size_t>& block_sizes,
                    const ReplayScript& script, const boost::shared_ptr<MoxLog>& log = boost::shared_ptr<MoxLog>());

// Block sizes: the whole stream at once, one byte per block, or two blocks
// cut at `at`.
std::vector<size_t> Whole(const std::string& stream);
std::vector<size_t> ByteByByte(const std::string& stream);
std::vector<size_t> CutAt(const std::string& stream, size_t at);

// The answers with every "Date:" value replaced by "<date>".
std::string MaskDate(const std::string& answers);

// The answers with each chunked body re-framed as one chunk: equal for two
// replays whose answers differ only in how the body was cut into chunks.
std::string Unchunked(const std::string& answers);

// A chunked body of `data` in chunks of at most `chunk` bytes, with the last
// chunk (and `last_ext` after its "0", e.g. "; ieof").
std::string Chunked(const std::string& data, size_t chunk, const std::string& last_ext = "");

// A body of n letters whose pattern does not repeat within a short window:
// the bodies the replay tests and the capture scripts' clients send.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace icaptest

#endif  // TESTS_ICAPSERVER_ICAP_ICAPREPLAY_H
