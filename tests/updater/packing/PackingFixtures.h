// Test data of the packing formats: small base files built field by field,
// pseudo-random and edited contents, and the independent Python tool.
#ifndef TESTS_UPDATER_PACKING_PACKINGFIXTURES_H
#define TESTS_UPDATER_PACKING_PACKINGFIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace packingtest {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text);
std::string ToString(const Bytes& bytes);

// Pseudo-random bytes with repeated stretches, so that packing gains.
Bytes TextLike(size_t size, uint32_t seed);

// `data` with a few bytes changed, a run inserted and a run removed.
Bytes Edited(const Bytes& data, uint32_t seed);

// One block of a test base file before packing.
struct FixtureBlock {
  uint16_t type;
  uint16_t subtype;
  uint32_t items;
  Bytes data;
};

// The usual blocks: File, Memory and CA records whose name fields rise, a
// Jump block without names, a code-module block, a names block and an empty
// block. `seed` varies the contents.
std::vector<FixtureBlock> FixtureBlocks(uint32_t seed);

// An unpacked base file in the 198-byte form (header at 128), or with
// `header_at_64` in the 134-byte form; blocks stored in table order after the
// table.
Bytes BuildBaseFile(const std::vector<FixtureBlock>& blocks, bool header_at_64 = false);

// A published base file: BuildBaseFile packed, followed by a 64-byte trailer.
Bytes PublishedBaseFile(uint32_t seed);

// A squeezed container ("SQZE") of `data` whose header is `header_size`
// bytes, the bytes after the fields numbered.
Bytes SqueezedContainer(const Bytes& data, uint32_t header_size = 32);

// Path of the Python tool and a command line running it.
std::string PackingTool();
int RunTool(const std::string& arguments);

std::string Md5Sum(const testsupport::TempDir& dir, const std::string& path);

}  // namespace packingtest

#endif  // TESTS_UPDATER_PACKING_PACKINGFIXTURES_H
