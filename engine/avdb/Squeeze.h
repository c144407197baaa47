// The squeeze codec of packed base-file blocks and squeezed containers: a
// small LZ77 code with literal bytes and back-references of 1 to 8192 bytes,
// steered by 16-bit control words interleaved with the data bytes.
//
// Stream: a control word (little-endian), whose bits are taken from bit 0
// up; the moment its 16th bit is taken, the next two stream bytes become the
// next control word, before any further data byte. Tokens (control bits in
// the order taken, then data bytes):
//
//   1                      b           literal b
//   0 0 h l                o           copy 2 + 2h + l bytes from 256 - o back
//                                      (o = 0: 256 back)
//   0 1                    lo hi       hi & 7 != 0: copy (hi & 7) + 2 bytes
//   0 1                    lo hi n     hi & 7 == 0: n >= 2 copies n + 1 bytes,
//                                      n == 1 does nothing, n == 0 ends
//
// A long reference reaches 8192 - ((hi >> 3) * 256 + lo) bytes back. Copies
// go byte by byte, so a distance below the count repeats the bytes just
// written.
//
// The packer's match search and token choice are fixed: the same data always
// squeezes to the same bytes (a difference rebuilds a packed file and its
// digest must come out as published).
//
// Public header: the engine's loader and the updater include it.
#ifndef ENGINE_AVDB_SQUEEZE_H
#define ENGINE_AVDB_SQUEEZE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Squeezes `length` source bytes (at least 1) and appends the stream, end
// code included, to `out`. Returns the number of bytes appended. An empty
// source appends nothing and returns 0.
size_t squ(const uint8_t* source, size_t length, std::vector<uint8_t>& out);

// Progress hook of unsqu: called with its argument at the second control-word
// refill and then at every 202nd, so a watcher sees long blocks progress.
typedef void (*UnsqueezeProgress)(void* argument);

// Unsqueezes the stream of `length` bytes at `input` into `output`, which has
// room for `capacity` bytes. Returns the number of bytes produced, or -1 when
// the stream is damaged: it would write beyond `capacity`, copy from before
// the start of the output, or read beyond `length` before its end code.
int64_t unsqu(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
              UnsqueezeProgress progress = nullptr, void* argument = nullptr);

// The most bytes a stream of `stored` bytes can produce (a 256-byte copy
// costs three data bytes and two control bits), so callers can refuse a
// stated unpacked size before allocating for it.
uint64_t UnsqueezeBound(uint64_t stored);

#endif  // ENGINE_AVDB_SQUEEZE_H
