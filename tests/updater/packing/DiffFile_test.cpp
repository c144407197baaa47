/*
 * Tests difference files from the inside out: the bare payload of control triples and two byte
 * streams, the record that wraps it with a CRC, sizes and a digest, the bundle of records for
 * several bases, and the call that works on files. Good input comes from the writer under test and
 * from a separate Python tool. Broken input is made by changing bytes, with the CRC recomputed
 * where a check behind it is to be reached.
 */
#include "updater/helper/DiffFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/packing/AllocationProbe.h"
#include "tests/updater/packing/PackingFixtures.h"
#include "updater/helper/BaseConvert.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"
#include "updater/helper/PackedFile.h"

namespace {

using packingtest::Bytes;
using testsupport::TempDir;

// One control step: add bytes of the difference stream are summed with base bytes, copy bytes are
// taken from the extra stream, and seek then moves the base position as a signed 32-bit number.
struct Triple {
  uint32_t add;
  uint32_t copy;
  uint32_t seek;
};

// A payload from its parts; the four lengths may be overridden.
Bytes Payload(const std::vector<Triple>& triples, const Bytes& difference, const Bytes& extra, uint32_t new_size,
              int64_t control_length = -1, int64_t difference_length = -1, int64_t extra_length = -1) {
  // Four big-endian words come first: control length K, new size N, difference length D and extra
  // length E. They are filled in below, where a length argument of -1 means the true length, so a
  // test can state a false one over unchanged data.
  Bytes payload(16);
  for (const Triple& t : triples) {
    uint8_t bytes[12];
    StoreBe32(bytes, t.add);
    StoreBe32(bytes + 4, t.copy);
    StoreBe32(bytes + 8, t.seek);
    payload.insert(payload.end(), bytes, bytes + 12);
  }
  StoreBe32(&payload[0], static_cast<uint32_t>(control_length >= 0 ? control_length : triples.size() * 12));
  StoreBe32(&payload[4], new_size);
  StoreBe32(&payload[8], static_cast<uint32_t>(difference_length >= 0 ? difference_length : difference.size()));
  StoreBe32(&payload[12], static_cast<uint32_t>(extra_length >= 0 ? extra_length : extra.size()));
  payload.insert(payload.end(), difference.begin(), difference.end());
  payload.insert(payload.end(), extra.begin(), extra.end());
  return payload;
}

Bytes Iota(size_t size, uint8_t first = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Recomputes the CRC of a record after a test changed it.
void FixRecordCrc(Bytes& record) {
  // The CRC runs from byte 8 to the record's end, leaving out the magic and the CRC itself. Its
  // length comes from the size at 8, which must be right when this is called.
  StoreLe32(&record[4], Crc32Standard(&record[8], LoadLe32(&record[8]) - 8));
}

// Covers the same range as for a record, but a bundle keeps its total at 12.
void FixBundleCrc(Bytes& bundle) {
  StoreLe32(&bundle[4], Crc32Standard(&bundle[8], LoadLe32(&bundle[12]) - 8));
}

Bytes MakeRecord(const Bytes& base, const Bytes& target) {
  Bytes record;
  EXPECT_TRUE(MakeDifferenceRecord(base.data(), base.size(), target.data(), target.size(), record));
  return record;
}

// Clears out first, so tests that expect a refusal to leave the output alone call ApplyDifference
// themselves.
bool Apply(const Bytes& base, const Bytes& difference, Bytes& out) {
  out.clear();
  return ApplyDifference(base.data(), base.size(), difference.data(), difference.size(), out);
}

TEST(DifferencePayloadTest, RunsTriplesOverTheBase) {
  const Bytes base = Iota(32, 100);
  // Sums wrap at 8 bits: 102 + 0xFF gives 101. The base position may lie outside the base, where
  // nothing is added: from -8, difference bytes 1 to 8 come out unchanged, then 9 + 100 = 109 and
  // 10 + 101 = 111. Two seeks of 0x80000000 are -2^31 each and reach -2^32; a 32-bit position
  // would be back at 0 and add 100 to the expected 0.
  const struct {
    const char* name;
    Bytes payload;
    Bytes result;
  } cases[] = {
      {"N = 0 reads no control", Payload({}, {}, {}, 0), {}},
      {"extra bytes only", Payload({{0, 3, 0}}, {}, {7, 8, 9}, 3), {7, 8, 9}},
      {"difference bytes add to the base", Payload({{3, 0, 0}}, {1, 2, 0xFF}, {}, 3), {101, 103, 101}},
      {"seek 0xFFFFFFF0 moves back 16",
       Payload({{16, 0, 0xFFFFFFF0u}, {16, 0, 0}}, Bytes(32, 0), {}, 32),
       Concat(Bytes(base.begin(), base.begin() + 16), Bytes(base.begin(), base.begin() + 16))},
      {"forward seek skips base bytes", Payload({{0, 1, 10}, {2, 0, 0}}, Bytes(2, 0), {5}, 3), {5, 110, 111}},
      {"a seek below 0 adds nothing there",
       Payload({{0, 0, 0xFFFFFFF8u}, {10, 0, 0}}, Iota(10, 1), {}, 10),
       {1, 2, 3, 4, 5, 6, 7, 8, 109, 111}},
      {"positions past the base add nothing", Payload({{0, 0, 30}, {4, 0, 0}}, Bytes(4, 1), {}, 4),
       {131, 132, 1, 1}},
      {"seeks add up beyond 32 bits", Payload({{0, 0, 0x80000000u}, {0, 0, 0x80000000u}, {1, 0, 0}}, {0}, {}, 1),
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {'k'};
    ASSERT_TRUE(ApplyDifferencePayload(base.data(), base.size(), c.payload.data(), c.payload.size(), out));
    EXPECT_EQ(c.result, out);
  }
}

TEST(DifferencePayloadTest, RefusesViolatedBounds) {
  const Bytes base = Iota(32);
  const Bytes ok = Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 4);
  // The good payload has K = 12, D = 2, E = 2 and N = 4. In the wrapping case 0xFFFFFFF4 + 0x10 is
  // 4 in 32 bits and would seem to fit, so the sum needs a wider type. A new size of 5 is more
  // than D + E = 4 can supply, and the same bound rules out 4 GiB.
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"15-byte header", Bytes(ok.begin(), ok.begin() + 15)},
      {"K + D + E past the payload", Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 4, -1, -1, 3)},
      {"K + D + E wrapping 32 bits", Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 4, 0xFFFFFFF4u, 0x10, 0)},
      {"4 GiB new size", Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 0xFFFFFFFFu)},
      {"new size beyond both streams", Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 5)},
      {"add past N", Payload({{5, 0, 0}}, Bytes(5, 0), {}, 4)},
      {"copy past N", Payload({{0, 5, 0}}, {}, Bytes(5, 0), 4)},
      {"add past the difference stream", Payload({{3, 1, 0}}, {0, 0}, {1, 1}, 4)},
      {"copy past the extra stream", Payload({{1, 3, 0}}, {0, 0}, {1, 1}, 4)},
      {"control ends before N", Payload({{1, 1, 0}}, {0, 0}, {1, 1}, 4)},
      {"partial triple", Payload({{2, 2, 0}}, {0, 0}, {1, 1}, 4, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {'k'};
    packingtest::ResetLargestAllocation();
    EXPECT_FALSE(ApplyDifferencePayload(base.data(), base.size(), c.payload.data(), c.payload.size(), out));
    EXPECT_LT(packingtest::LargestAllocation(), 1u << 20);
    EXPECT_EQ(Bytes{'k'}, out);
  }
}

// Records and bundles as they arrive: every broken form fails as a whole,
// a bundle applies the record made for its base.
TEST(DifferenceFileTest, ChecksRecordsAndBundles) {
  const Bytes target = packingtest::TextLike(3000, 1);
  std::vector<Bytes> bases;
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < 3; ++i) {
    // Each base is a different edit of the one target and gets its own record, so the bundle can
    // serve all three.
    bases.push_back(packingtest::Edited(target, 10 + i));
    records.push_back(MakeRecord(bases.back(), target));
  }
  Bytes bundle;
  ASSERT_TRUE(MakeDifferenceBundle(records, bundle));
  Bytes out;
  for (const Bytes& base : bases) {
    ASSERT_TRUE(Apply(base, bundle, out));
    EXPECT_EQ(target, out);
  }
  ASSERT_TRUE(Apply(bases[1], records[1], out));
  EXPECT_EQ(target, out);
  // A valid record for another base is no match.
  EXPECT_FALSE(Apply(bases[0], records[1], out));

  const Bytes& record = records[0];
  // With fix the CRC is made to match again, so that the failure comes from a check behind it.
  auto changed = [](Bytes bytes, size_t at, uint8_t value, bool fix) {
    bytes[at] = value;
    if (fix) FixRecordCrc(bytes);
    return bytes;
  };
  auto bundle_with = [&](size_t at, uint32_t value, bool fix) {
    Bytes b = bundle;
    StoreLe32(&b[at], value);
    if (fix) FixBundleCrc(b);
    return b;
  };
  Bytes damaged_member = bundle;
  // The records start at 32, after a 16-byte header, three sizes and an end mark (16 + 4 * 4), so
  // this hits byte 60 of the second record. The bundle must then fail for the other two bases as
  // well, though their records are intact.
  damaged_member[16 + 4 * 4 + records[0].size() + 60] ^= 0x01;
  Bytes bundle_tail = bundle;
  bundle_tail.push_back(0);

  const struct {
    const char* name;
    Bytes difference;
  } cases[] = {
      {"48 bytes", Bytes(record.begin(), record.begin() + 48)},
      {"unknown magic", changed(record, 0, 'X', false)},
      {"version 1", changed(record, 12, 1, true)},
      {"CRC off by one bit", changed(record, 4, record[4] ^ 0x08, false)},
      {"record size past the file",
       [&] { Bytes r = record; StoreLe32(&r[8], static_cast<uint32_t>(r.size() + 1)); return r; }()},
      {"record size below its header", [&] { Bytes r = record; StoreLe32(&r[8], 7); return r; }()},
      {"payload changed", changed(record, record.size() - 1, record.back() ^ 0x20, true)},
      {"result digest changed", changed(record, 24, record[24] ^ 1, true)},
      {"result size changed", changed(record, 36, record[36] ^ 1, true)},
      {"payload size one more", changed(record, 40, record[40] + 1, true)},
      {"trailer flag added", changed(record, 14, record[14] | 8, true)},
      {"a bundle with one damaged record", damaged_member},
      {"bundle version 2", bundle_with(8, 2, true)},
      {"bundle CRC", bundle_with(4, LoadLe32(&bundle[4]) ^ 0x100, false)},
      {"bundle total past the file", bundle_with(12, static_cast<uint32_t>(bundle.size() + 1), false)},
      {"bundle without sizes", bundle_with(16, 0xFFFFFFFFu, true)},
      {"bundle size past the file", bundle_with(20, 0xFFFFFFF0u, true)},
      {"bundle sizes without end", [&] { Bytes b(bundle.begin(), bundle.begin() + 28); b.resize(60, 0x01);
                                         // The 28 bytes kept end after the three sizes, and the
                                         // padding puts 0x01010101 where the end mark stood. Total
                                         // and CRC are made to agree, so the size list itself is
                                         // what fails.
                                         StoreLe32(&b[12], 60); FixBundleCrc(b); return b; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out = {'k'};
    for (const Bytes& base : bases) {
      packingtest::ResetLargestAllocation();
      EXPECT_FALSE(ApplyDifference(base.data(), base.size(), c.difference.data(), c.difference.size(), out));
      EXPECT_LT(packingtest::LargestAllocation(), 1u << 20);
    }
    EXPECT_EQ(Bytes{'k'}, out);
  }
  // Bytes after a bundle's total are not part of it.
  ASSERT_TRUE(Apply(bases[2], bundle_tail, out));
  EXPECT_EQ(target, out);
}

// Difference files written by an independent Python writer rebuild their
// target, checked with md5sum.
TEST(DifferenceFileTest, AppliesFilesOfAnIndependentWriter) {
  TempDir dir;
  const Bytes base = packingtest::TextLike(40000, 21);
  Bytes target = packingtest::Edited(base, 22);
  // Cuts the size to a multiple of 64; the 6400 bytes added next keep it one.
  target.resize(target.size() / 64 * 64);
  // Content that repeats earlier base content makes the writer seek back.
  target.insert(target.end(), base.begin() + 640, base.begin() + 640 + 6400);
  testsupport::WriteFile(dir.file("base"), packingtest::ToString(base));
  testsupport::WriteFile(dir.file("target"), packingtest::ToString(target));
  const std::string expected = packingtest::Md5Sum(dir, dir.file("target"));
  // A digest of 32 characters shows that md5sum ran; two failed runs could otherwise compare
  // equal.
  ASSERT_EQ(32u, expected.size());
  for (const char* options : {"", "--lzma", "--trailer", "--decoys 2", "--lzma --trailer --decoys 3"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(0, packingtest::RunTool("diff '" + dir.file("base") + "' '" + dir.file("target") + "' '" +
                                      dir.file("d.dif") + "' " + options));
    // Removes the previous round's result, which would match the digest even if nothing were
    // written now.
    std::remove(dir.file("out").c_str());
    ASSERT_TRUE(ApplyDifferenceFile(dir.file("base").c_str(), dir.file("d.dif").c_str(), dir.file("out").c_str()));
    EXPECT_EQ(expected, packingtest::Md5Sum(dir, dir.file("out")));
  }
}

// Records written here for each kind of file rebuild the target, choosing
// the flags that kind needs, and stay small for small edits.
TEST(DifferenceFileTest, WriterRebuildsEveryKindOfFile) {
  // Plain files.
  const Bytes plain = packingtest::TextLike(200000, 31);
  const Bytes edited = packingtest::Edited(plain, 32);
  Bytes record = MakeRecord(plain, edited);
  EXPECT_LT(record.size(), edited.size() / 20);
  Bytes out;
  ASSERT_TRUE(Apply(plain, record, out));
  EXPECT_EQ(edited, out);

  // Packed base files: unpacked, coded, repacked, with the trailer.
  const Bytes old_base = packingtest::PublishedBaseFile(1);
  const Bytes new_base = packingtest::PublishedBaseFile(2);
  ASSERT_FALSE(old_base.empty());
  // The flags are at 14. The LZMA bit is masked out, so the writer may choose either payload form,
  // while the other three flags must be set for a packed base file.
  record = MakeRecord(old_base, new_base);
  EXPECT_EQ(kDifferencePackResult | kDifferenceRestoreEntries | kDifferenceTrailer,
            LoadLe16(&record[14]) & ~kDifferenceLzmaPayload);
  ASSERT_TRUE(Apply(old_base, record, out));
  EXPECT_EQ(new_base, out);
  Bytes normal_old;
  ASSERT_TRUE(NormaliseBase(old_base.data(), old_base.size(), normal_old));
  // The size at 32 is that of the normalised base, not of the packed file the caller holds.
  EXPECT_EQ(normal_old.size(), LoadLe32(&record[32]));

  // Squeezed containers go through their unsqueezed forms.
  const Bytes old_container = packingtest::SqueezedContainer(packingtest::TextLike(50000, 33));
  const Bytes new_container = packingtest::SqueezedContainer(packingtest::Edited(packingtest::TextLike(50000, 33), 34));
  record = MakeRecord(old_container, new_container);
  // An edit can change much of the squeezed data after it, so a record under a quarter of the
  // container points to a difference made on the unsqueezed data.
  EXPECT_LT(record.size(), new_container.size() / 4);
  ASSERT_TRUE(Apply(old_container, record, out));
  EXPECT_EQ(new_container, out);

  // A file that is a base file now but was plain text before.
  record = MakeRecord(plain, new_base);
  // The two sides are handled apart: the text serves as base unchanged, while the result still
  // comes out as a packed base file.
  ASSERT_TRUE(Apply(plain, record, out));
  EXPECT_EQ(new_base, out);
}

TEST(DifferenceFileTest, FileOutputIsReplacedOnlyOnSuccess) {
  TempDir dir;
  const Bytes base = packingtest::TextLike(10000, 41);
  const Bytes target = packingtest::Edited(base, 42);
  Bytes record = MakeRecord(base, target);
  testsupport::WriteFile(dir.file("base"), packingtest::ToString(base));
  testsupport::WriteFile(dir.file("good.dif"), packingtest::ToString(record));
  // good.dif is already on disk, so the flipped bit reaches only bad.dif.
  record[record.size() / 2] ^= 1;
  testsupport::WriteFile(dir.file("bad.dif"), packingtest::ToString(record));
  testsupport::WriteFile(dir.file("out"), "older contents");

  EXPECT_FALSE(ApplyDifferenceFile(dir.file("base").c_str(), dir.file("bad.dif").c_str(), dir.file("out").c_str()));
  EXPECT_FALSE(ApplyDifferenceFile(dir.file("none").c_str(), dir.file("good.dif").c_str(), dir.file("out").c_str()));
  EXPECT_FALSE(ApplyDifferenceFile(dir.file("base").c_str(), dir.file("none").c_str(), dir.file("out").c_str()));
  // A new file longer than the caller allows is not written.
  EXPECT_FALSE(ApplyDifferenceFile(dir.file("base").c_str(), dir.file("good.dif").c_str(), dir.file("out").c_str(),
                                   target.size() - 1));
  EXPECT_EQ("older contents", testsupport::ReadFile(dir.file("out")));
  // The limit is inclusive: a result of exactly target.size() bytes is written, while a limit one
  // byte lower refused it.
  ASSERT_TRUE(ApplyDifferenceFile(dir.file("base").c_str(), dir.file("good.dif").c_str(), dir.file("out").c_str(),
                                  target.size()));
  EXPECT_EQ(packingtest::ToString(target), testsupport::ReadFile(dir.file("out")));
  // No other file may be in the folder, so neither the failed calls nor the good one leave a
  // temporary file. The name list is filtered out because the shell may create it before ls reads
  // the folder.
  EXPECT_EQ((std::vector<std::string>{"bad.dif", "base", "good.dif", "out"}), [&] {
    std::string list = dir.file("list");
    testsupport::RunCommand("ls -A '" + dir.path() + "' | grep -v '^list$' > '" + list + "'");
    return testsupport::ReadLines(list);
  }());
}

}  // namespace

// The cases vary the first three digest bytes and leave the rest zero. First bytes 26 and 0 both
// give aaa, so different digests can share a code, and the code alone cannot identify a base.
TEST(DifferenceFileTest, NameCodeOfABase) {
  struct Case {
    uint8_t first[3];
    const char* code;
  };
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF}, "___"},
      {{0x00, 0x00, 0x00}, "aaa"},
      {{26, 0x00, 0x00}, "aaa"},  // 'a' and 'A' name one file
      {{0x3E, 0x00, 0x00}, "-aa"},
  };
  for (const Case& c : cases) {
    uint8_t digest[16] = {};
    memcpy(digest, c.first, 3);
    EXPECT_EQ(c.code, DifferenceNameCode(digest));
  }
}
