// Signature records, keys and the check of signed data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/sign/Sign.h"
#include "engine/sign/SignMath.h"
#include "engine/sign/SignTools.h"
#include "tests/engine/sign/SignTestSupport.h"

using signtest::Bytes;
using signtest::Check;
using signtest::MakeKey;
using signtest::ProjectKey;
using signtest::Signed;

namespace {

// Repeatable filler: the same seed gives the same bytes on each run, so a failure can be
// reproduced. Bits 16 to 23 of the state are used because the low bits of such a generator repeat
// after short periods.
std::vector<uint8_t> Sample(size_t length, uint8_t seed = 7) {
  std::vector<uint8_t> data(length);
  uint32_t x = seed;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

// Generated once per process, so each test sees the same signer and may keep pointers to its
// public key. The key itself differs from run to run, so no test can expect fixed bytes from it.
const signtool::PrivateKey& Foreign() {
  static signtool::PrivateKey key = MakeKey("Foreign Test Signer Number One");
  return key;
}

}  // namespace

TEST(SignSha, MatchesTheStandardDigestWithWordsWrittenLowByteFirst) {
  struct Case {
    std::string input;
    uint32_t words[5];
  } cases[] = {
      {"abc", {0xA9993E36u, 0x4706816Au, 0xBA3E2571u, 0x7850C26Cu, 0x9CD0D89Du}},
      {"", {0xDA39A3EEu, 0x5E6B4B0Du, 0x3255BFEFu, 0x95601890u, 0xAFD80709u}},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {0x84983E44u, 0x1C3BD26Eu, 0xBAAE4AA1u, 0xF95129E5u, 0xE54670F1u}},
  };
  // The empty input makes both calls zero bytes long. The 56-byte input leaves no room in its
  // 64-byte block for the padding byte and the 8-byte length, so finishing it takes a second
  // block.
  for (const Case& c : cases) {
    CTN_SHA_STATE state;
    CTN_SHAInit(&state);
    // Fed in two calls so the block carry-over is exercised.
    size_t half = c.input.size() / 2;
    CTN_SHABuffer(&state, c.input.data(), static_cast<uint32_t>(half));
    CTN_SHABuffer(&state, c.input.data() + half, static_cast<uint32_t>(c.input.size() - half));
    CTN_SHAEnd(&state);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(state.h[i], c.words[i]) << c.input;
      // Rebuilds each word with its low byte first, the reverse of the standard's output order:
      // for "abc" the digest starts 36 3E 99 A9 for the word A9993E36.
      uint32_t written = state.digest[4 * i] | (state.digest[4 * i + 1] << 8) | (state.digest[4 * i + 2] << 16) |
                         (static_cast<uint32_t>(state.digest[4 * i + 3]) << 24);
      EXPECT_EQ(written, c.words[i]) << c.input;
    }
  }
}

TEST(SignText, RoundTripsAndSizes) {
  // The counts cover each remainder of a division by 3. 27 and 228 are the sizes of a binary
  // signature and of the built-in key.
  for (int count : {1, 2, 3, 4, 27, 228}) {
    std::vector<uint8_t> data = Sample(static_cast<size_t>(count), static_cast<uint8_t>(count));
    std::vector<char> text(400);
    int chars = BinToText(data.data(), count, text.data(), static_cast<int>(text.size()));
    // Each 3 bytes become 4 characters, and a rest of 1 or 2 bytes becomes 2 or 3 characters with
    // no padding. So 4 bytes give 4 + 2 = 6 characters, and 228 give 304, which fits the 400
    // provided.
    EXPECT_EQ(chars, count / 3 * 4 + (count % 3 == 2 ? 3 : count % 3 == 1 ? 2 : 0));
    for (int i = 0; i < chars; ++i) EXPECT_NE(strchr(kSignAlphabet, text[i]), nullptr);
    std::vector<uint8_t> back(400);
    EXPECT_EQ(TextToBin(text.data(), chars, back.data(), static_cast<int>(back.size())), count);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  }
  uint8_t out[8];
  char text[8];
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(BinToText(data, 3, text, 3), 0) << "output too small";
  EXPECT_EQ(BinToText(data, 0, text, 8), 0);
  EXPECT_EQ(BinToText(text, 3, text, 8), 0) << "same input and output";
  EXPECT_EQ(TextToBin("ABCDE", 5, out, 3), 0) << "needs 5 / 4 * 3 + 1 bytes";
  // The two characters before the space carry 12 bits, enough for one whole byte.
  EXPECT_EQ(TextToBin("AB CD", 5, out, 8), 1) << "a character outside the alphabet ends decoding";
  EXPECT_EQ(TextToBin(nullptr, 4, out, 8), 0);
  // Overlapping ranges: text written over its own input.
  std::vector<uint8_t> buffer(64);
  std::vector<uint8_t> input = Sample(30);
  memcpy(buffer.data(), input.data(), input.size());
  char expected[40];
  // The reference text is made in a separate buffer, since the next call destroys its own input.
  // BinToTextEx accepts the shared buffer that BinToText refuses above.
  ASSERT_EQ(BinToText(input.data(), 30, expected, 40), 40);
  EXPECT_EQ(BinToTextEx(buffer.data(), 30, reinterpret_cast<char*>(buffer.data()), 64), 40);
  EXPECT_EQ(memcmp(buffer.data(), expected, 40), 0);
}

TEST(SignByteRoutines, SumsAndHooks) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x02};
  // 0xFF + 0xFF + 0x02 = 0x200: the sum must carry past one byte, not wrap at 256.
  EXPECT_EQ(sign_calc_hash_value(bytes, 3), 0x200u);
  EXPECT_EQ(sign_calc_hash_value(bytes, 0), 0u);
  EXPECT_EQ(my_strl("abcdef"), 6);
  EXPECT_EQ(__CTS_func_MC(), 16777215u);
  EXPECT_EQ(s_mcmp("abc", "abc", 3), 0);
  EXPECT_NE(s_mcmp("abc", "abd", 3), 0);
}

TEST(SignKeys, BuiltInKeyIsThisBuildsPublicKey) {
  int needed = 0;
  // A null buffer asks only for the size. The caller then supplies at least that many bytes, and
  // one byte less (227) is refused.
  EXPECT_EQ(sign_get_qv_key(nullptr, 0, &needed), 0);
  EXPECT_EQ(needed, 228);
  std::vector<uint8_t> key(228);
  EXPECT_EQ(sign_get_qv_key(key.data(), 227, &needed), SIGN_ERR_BUFFER);
  EXPECT_EQ(sign_get_qv_key(key.data(), 228, &needed), 0);
  EXPECT_EQ(key, ProjectKey().public_key);
  CTN_NotContext* context = CTN_NotConstructor();
  ASSERT_NE(context, nullptr);
  int length = 0;
  EXPECT_EQ(sign_load_open_key(context, key.data(), &length), 0);
  EXPECT_EQ(length, 228);
  EXPECT_STREQ(context->signer, signtool::kProjectKeyName);
  // The built-in key fills three 64-byte numbers. The fourth slot must report size 0, not a
  // leftover value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(context->number_sizes[i], 64);
  EXPECT_EQ(context->number_sizes[3], 0);
  CTN_NotDestructor(context);
}

namespace {

// A raw key: length L, name of n characters, the rest zero, with a correct
// check value unless told otherwise.
std::vector<uint8_t> RawKey(int length, int name_length, int version = 1, bool good_sum = true) {
  // The buffer stays at 400 bytes whatever length the key claims, so that a loader reading up to
  // the claimed length stays inside it for the lengths used here, 34 to 397.
  std::vector<uint8_t> key(400, 0);
  // The layout, low byte first: check value in bytes 0 to 3, length in 4 and 5, version from 6,
  // name length from 10, name from 12.
  key[4] = static_cast<uint8_t>(length);
  key[5] = static_cast<uint8_t>(length >> 8);
  key[6] = static_cast<uint8_t>(version);
  key[10] = static_cast<uint8_t>(name_length);
  for (int i = 0; i < name_length && 12 + i < 400; ++i) key[12 + i] = 'n';
  // The check value sums the bytes from 4 up to the claimed length. A length outside 4 to 400
  // falls back to the whole buffer, which keeps the subtraction below from going negative.
  int covered = length >= 4 && length <= 400 ? length : 400;
  uint32_t sum = sign_calc_hash_value(&key[4], static_cast<uint32_t>(covered - 4)) + (good_sum ? 0 : 1);
  // Must come last, since the sum covers the length, version and name written above.
  memcpy(&key[0], &sum, 4);
  return key;
}

}  // namespace

TEST(SignKeys, LoadingRefusesMalformedKeys) {
  // The cases sit on both sides of each limit. The shortest key is exactly 12 bytes of fields plus
  // a 23-character name, 35 in all; a 128-character name in a key of that length would end at byte
  // 140 and is refused.
  struct Case {
    const char* what;
    std::vector<uint8_t> key;
    int result;
  } cases[] = {
      {"shortest", RawKey(35, 23), 0},
      {"longest", RawKey(396, 128), 0},
      {"length 34", RawKey(34, 22), SIGN_ERR_BAD_KEY},
      {"length 397", RawKey(397, 23), SIGN_ERR_BAD_KEY},
      {"check value", RawKey(100, 30, 1, false), SIGN_ERR_BAD_KEY},
      {"version 2", RawKey(100, 30, 2), SIGN_ERR_KEY_VERSION},
      {"version 0", RawKey(100, 30, 0), 0},
      {"name 22", RawKey(100, 22), SIGN_ERR_BAD_KEY},
      {"name 129", RawKey(200, 129), SIGN_ERR_BAD_KEY},
      {"name runs past the key", RawKey(35, 128), SIGN_ERR_BAD_KEY},
  };
  for (const Case& c : cases) {
    CTN_NotContext context;
    EXPECT_EQ(sign_load_open_key(&context, c.key.data(), nullptr), c.result) << c.what;
    // Loading with no context must give the same verdict, so a key can be checked without storing
    // it.
    EXPECT_EQ(sign_load_open_key(nullptr, c.key.data(), nullptr), c.result) << c.what;
  }
  EXPECT_EQ(sign_load_open_key(nullptr, nullptr, nullptr), SIGN_ERR_NO_KEY);
}

TEST(SignKeys, TextFormsLoadLikeTheRawForm) {
  const std::vector<uint8_t>& raw = Foreign().public_key;
  std::string text1 = signtool::PublicKeyText(raw);
  // Only the four-digit version prefix is replaced. The encoded body is unchanged, so both texts
  // must decode to the same key.
  std::string text2 = "0002" + text1.substr(4);
  EXPECT_EQ(sign_get_txt_stream_version(text1.c_str()), 1);
  EXPECT_EQ(sign_get_txt_stream_version(text2.c_str()), 2);
  EXPECT_EQ(sign_get_txt_stream_version(raw.data()), 0);
  EXPECT_EQ(sign_get_txt_stream_version(nullptr), SIGN_ERR_NO_KEY);
  CTN_NotContext from_raw, from_text1, from_text2;
  // The comparisons below cover the whole struct, so all three contexts need the same starting
  // state, including in fields that loading may leave alone.
  CTN_NotInitVariables(&from_raw);
  CTN_NotInitVariables(&from_text1);
  CTN_NotInitVariables(&from_text2);
  int length = 0;
  ASSERT_EQ(sign_load_open_key(&from_raw, raw.data(), nullptr), 0);
  ASSERT_EQ(sign_load_open_key(&from_text1, text1.c_str(), &length), 0);
  // The reported length is that of the decoded key, not of the text.
  EXPECT_EQ(length, static_cast<int>(raw.size()));
  ASSERT_EQ(sign_load_open_key(&from_text2, text2.c_str(), nullptr), 0);
  EXPECT_EQ(memcmp(&from_raw, &from_text1, sizeof(from_raw)), 0);
  EXPECT_EQ(memcmp(&from_raw, &from_text2, sizeof(from_raw)), 0);
  // Decoded size above 396 bytes.
  std::string long_text = "0001" + std::string(529, 'A');
  // 529 characters are 132 groups of 4 and one more, so by the size rule above they need 132 * 3 +
  // 1 = 397 bytes, one over the limit.
  EXPECT_EQ(sign_load_open_key(nullptr, long_text.c_str(), nullptr), SIGN_ERR_BAD_KEY);
  std::string cut = text1.substr(0, 20);
  // Without the prefix 16 characters remain, which decode to 12 bytes: fewer than even the
  // shortest valid key.
  EXPECT_EQ(sign_load_open_key(nullptr, cut.c_str(), nullptr), SIGN_ERR_BAD_KEY) << "decoded key shorter than L";
}

TEST(SignCheck, SignedDataVerifiesAndEveryDamageIsCaught) {
  const std::vector<uint8_t> data = Sample(5000);
  const std::vector<uint8_t> good = Signed(data, ProjectKey());
  ASSERT_EQ(good.size(), data.size() + 64);
  // Starts at -1 so that a check which never sets the length cannot pass for one that does.
  int signed_length = -1;
  EXPECT_EQ(Check(good, 1, nullptr, 0, 0, kSignReadPiece, &signed_length), 0);
  EXPECT_EQ(signed_length, 5000);
  const size_t record = data.size();
  // Damage to the data or to the signature text, bytes 26 to 61 of the record, leaves a record
  // that is found but fails. Damage to the header, signer field or trailer means no record is
  // recognised for the key, hence the different result.
  struct Case {
    const char* what;
    size_t at;
    int result;
  } cases[] = {
      {"data byte", 1234, SIGN_ERR_BAD_SIGNATURE},
      {"first data byte", 0, SIGN_ERR_BAD_SIGNATURE},
      {"last data byte", record - 1, SIGN_ERR_BAD_SIGNATURE},
      {"signature text start", record + 26, SIGN_ERR_BAD_SIGNATURE},
      {"signature text end", record + 61, SIGN_ERR_BAD_SIGNATURE},
      {"record header", record + 2, SIGN_ERR_NO_RECORD},
      {"record trailer", record + 63, SIGN_ERR_NO_RECORD},
      {"signer field", record + 10, SIGN_ERR_NO_RECORD},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damage to one byte. A text byte becomes 'A', or 'B' if
    // it was 'A', so it always changes.
    std::vector<uint8_t> bad = good;
    // Stay inside the alphabet for text bytes so the text still decodes.
    bad[c.at] = c.at >= record + 26 && c.at < record + 62 ? (bad[c.at] == 'A' ? 'B' : 'A') : bad[c.at] ^ 0x01;
    EXPECT_EQ(Check(bad), c.result) << c.what;
  }
  std::vector<uint8_t> followed = good;
  followed.push_back('x');
  EXPECT_EQ(Check(followed), SIGN_ERR_NO_RECORD) << "a record followed by data is data";
  EXPECT_EQ(Check(Signed(data, Foreign())), SIGN_ERR_NO_RECORD) << "foreign signer";
  EXPECT_EQ(Check(std::vector<uint8_t>()), SIGN_ERR_NO_RECORD) << "empty file";
  EXPECT_EQ(Check(data), SIGN_ERR_NO_RECORD) << "no record";
}

TEST(SignCheck, RecordsInsideTheDataAreData) {
  std::vector<uint8_t> inner = Signed(Sample(300), ProjectKey());
  // A signed block followed by more data, then signed as a whole.
  std::vector<uint8_t> data = inner;
  std::vector<uint8_t> tail = Sample(100, 3);
  data.insert(data.end(), tail.begin(), tail.end());
  int signed_length = 0;
  EXPECT_EQ(Check(Signed(data, ProjectKey()), 1, nullptr, 0, 0, kSignReadPiece, &signed_length), 0);
  // 300 + 64 + 100 = 464 bytes: the inner record counts as signed data, and only the last record
  // is left out.
  EXPECT_EQ(signed_length, static_cast<int>(data.size()));
  // A 64-byte frame with the record header but no 0xAD 0xAD is data, also
  // right before a real record.
  std::vector<uint8_t> frame(kSignRecordHeader, kSignRecordHeader + 4);
  // The filler also covers the last two bytes, where a real record has its trailer.
  frame.resize(64, 'z');
  std::vector<uint8_t> with_frame = Sample(50);
  with_frame.insert(with_frame.end(), frame.begin(), frame.end());
  EXPECT_EQ(Check(Signed(with_frame, ProjectKey()), 1, nullptr, 0, 0, kSignReadPiece, &signed_length), 0);
  // 50 sample bytes plus the 64-byte frame. A result of 50 would mean that the frame had been
  // taken for a record.
  EXPECT_EQ(signed_length, 114);
}

TEST(SignCheck, RecordRunSplitAtEveryOffsetOfThePieces) {
  // Two records (built-in and foreign signer) so the run crosses a piece
  // border at each of its 128 bytes, and at the record border.
  const void* keys[] = {Foreign().public_key.data()};
  // The data ends `offset` bytes before the second piece border and 128 bytes of records follow.
  // At 0 the run starts on the border, at 64 the border falls between the two records, and at 128
  // the file ends on it.
  for (int offset = 0; offset <= 128; ++offset) {
    std::vector<uint8_t> data = Sample(static_cast<size_t>(2 * kSignReadPiece - offset), static_cast<uint8_t>(offset));
    std::vector<uint8_t> file = Signed(Signed(data, ProjectKey()), Foreign());
    // All keys are required, so both records must survive the split; with any key accepted, one
    // lost record could go unnoticed.
    ASSERT_EQ(Check(file, 1, keys, 1, 1), 0) << "offset " << offset;
  }
  // The same file read in small pieces of every size from 65 to 200.
  std::vector<uint8_t> file = Signed(Signed(Sample(700), Foreign()), ProjectKey());
  // 65 is the smallest piece the check accepts, one byte more than a record. Pieces this small
  // make the 128-byte run cross borders at many different places.
  for (int piece = 65; piece <= 200; ++piece) ASSERT_EQ(Check(file, 1, keys, 1, 1, piece), 0) << piece;
}

TEST(SignCheck, KeyListRules) {
  signtool::PrivateKey second = MakeKey("Second Test Signer Key Name");
  const std::vector<uint8_t> data = Sample(999);
  const void* keys[] = {Foreign().public_key.data(), second.public_key.data()};
  std::vector<uint8_t> only_project = Signed(data, ProjectKey());
  // The records stand in the order project, foreign, second, so the damage below hits the second
  // signer's record alone.
  std::vector<uint8_t> all_three = Signed(Signed(only_project, Foreign()), second);
  std::vector<uint8_t> bad_second = all_three;
  // 20 bytes from the end is byte 44 of the last record, inside its signature text, so the record
  // is still recognised but no longer verifies.
  bad_second[bad_second.size() - 20] = bad_second[bad_second.size() - 20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    int use_builtin;
    int all_keys;
    int result;
  } cases[] = {
      {"any key: the first verifies", &only_project, 1, 0, 0},
      {"any key: a list key verifies", &all_three, 0, 0, 0},
      {"all keys: two missing", &only_project, 1, 1, SIGN_ERR_NO_RECORD},
      {"all keys: all three", &all_three, 1, 1, 0},
      {"all keys: a bad record", &bad_second, 1, 1, SIGN_ERR_BAD_SIGNATURE},
      {"any key: a bad record and no others", &bad_second, 0, 0, 0},
  };
  // Both list keys are passed in each case. With `all_keys` 0 one good record outweighs a bad one;
  // with 1 a bad or missing record fails the check.
  for (const Case& c : cases) EXPECT_EQ(Check(*c.file, c.use_builtin, keys, 2, c.all_keys), c.result) << c.what;
  std::vector<uint8_t> only_bad = Signed(data, second);
  only_bad[only_bad.size() - 20] = only_bad[only_bad.size() - 20] == 'A' ? 'B' : 'A';
  // The built-in and foreign keys find no record here, yet the failed match of the second key must
  // show in the result instead of a plain "no record".
  EXPECT_EQ(Check(only_bad, 1, keys, 2, 0), SIGN_ERR_BAD_SIGNATURE) << "a record matched but none verified";
  const void* with_null[] = {Foreign().public_key.data(), nullptr};
  // The first key has no record in this file, and that decides the result. In the next check the
  // first key verifies, so the null entry behind it is what fails.
  EXPECT_EQ(Check(only_project, 0, with_null, 2, 1), SIGN_ERR_NO_RECORD);
  EXPECT_EQ(Check(Signed(only_project, Foreign()), 0, with_null, 2, 1), SIGN_ERR_NO_KEY);
  std::vector<uint8_t> malformed = RawKey(34, 23);
  const void* bad_key[] = {malformed.data()};
  // A malformed list key is an error of its own, even when any one key would be enough.
  EXPECT_EQ(Check(only_project, 0, bad_key, 1, 0), SIGN_ERR_BAD_KEY);
}

TEST(SignCheck, HandsOutTheRecordThatVerified) {
  std::vector<uint8_t> file = Signed(Signed(Sample(300), Foreign()), ProjectKey());
  // The foreign signer signed first, so its record is the earlier of the two, 128 bytes from the
  // end. These pointers hold only while `file` is not resized.
  const uint8_t* foreign_record = &file[file.size() - 128];
  const uint8_t* project_record = &file[file.size() - 64];
  const void* keys[] = {Foreign().public_key.data()};
  struct Case {
    int use_builtin;
    const uint8_t* expected;
  } cases[] = {{1, project_record}, {0, foreign_record}};
  for (const Case& c : cases) {
    signtest::MemoryReader reader = {&file, 0};
    std::vector<uint8_t> buffer(kSignReadPiece);
    uint8_t verified[64] = {0};
    // Each case allows a single key. With the foreign key the record handed out must be the
    // earlier one, which a check that simply copied the last record would get wrong.
    ASSERT_EQ(sign_check_buffer_record(signtest::ReadMemory, &reader, buffer.data(), kSignReadPiece, nullptr,
                                       c.use_builtin, c.use_builtin ? nullptr : keys, c.use_builtin ? 0 : 1, 0,
                                       verified),
              0);
    EXPECT_EQ(memcmp(verified, c.expected, 64), 0) << c.use_builtin;
  }
}

namespace {

int FailingRead(void*, void*, int) { return -1; }
// Claims one byte more than the buffer can hold; the check must treat that as a read error and not
// use the count as a data length.
int GreedyRead(void*, void*, int size) { return size + 1; }

}  // namespace

TEST(SignCheck, ArgumentsAndReadErrors) {
  std::vector<uint8_t> file = Signed(Sample(10), ProjectKey());
  const void* keys[] = {Foreign().public_key.data()};
  // The buffer must be larger than one 64-byte record: 64 is refused and 65 is enough.
  EXPECT_EQ(Check(file, 1, nullptr, 0, 0, 64), SIGN_ERR_BUFFER);
  EXPECT_EQ(Check(file, 1, nullptr, 0, 0, 65), 0);
  EXPECT_EQ(Check(file, 0, nullptr, 0), SIGN_ERR_NO_KEY);
  // A key list with a count of zero is refused even though the built-in key is allowed. The call
  // with a null list and a count of zero, two lines up, is accepted.
  EXPECT_EQ(Check(file, 1, keys, 0), SIGN_ERR_NO_KEY);
  std::vector<uint8_t> buffer(100);
  EXPECT_EQ(sign_check_buffer_callback(FailingRead, nullptr, buffer.data(), 100, nullptr, 1, nullptr, 0, 0),
            SIGN_ERR_READ);
  EXPECT_EQ(sign_check_buffer_callback(GreedyRead, nullptr, buffer.data(), 100, nullptr, 1, nullptr, 0, 0),
            SIGN_ERR_READ);
  // Without a callback the buffer is the whole data.
  std::vector<uint8_t> whole = file;
  EXPECT_EQ(sign_check_buffer_callback(nullptr, nullptr, whole.data(), static_cast<int>(whole.size()), nullptr, 1,
                                       nullptr, 0, 0),
            0);
}

TEST(SignCheck, AtMostTwentyTrailingRecords) {
  std::vector<uint8_t> file = Signed(Sample(200), ProjectKey());
  std::string error;
  // The project record is the oldest of the twenty, with nineteen foreign ones after it, so the
  // built-in key verifies only if the check reaches back through the whole run.
  for (int i = 1; i < 20; ++i) file = Signed(file, Foreign());
  EXPECT_EQ(Check(file), 0) << "twenty records";
  std::vector<uint8_t> more = file;
  EXPECT_FALSE(signtool::AppendSignature(Foreign(), more, error)) << "the signer stops at twenty";
  // A twenty-first record appended by hand: the run no longer counts.
  more.insert(more.end(), file.end() - 64, file.end());
  EXPECT_EQ(Check(more), SIGN_ERR_NO_RECORD);
  // Many frames that only look like records, then data, then a signature.
  std::vector<uint8_t> frames;
  for (int i = 0; i < 100; ++i) frames.insert(frames.end(), file.end() - 64, file.end());
  // This one byte separates the hundred frames from the signature added next, so the trailing run
  // is a single record and the limit of twenty does not apply.
  frames.push_back('!');
  EXPECT_EQ(Check(Signed(frames, ProjectKey())), 0);
}

TEST(SignMath, SignatureEquationHolds) {
  // v = G^A * Y^B equals G^k for the k the signer chose: checked through a
  // record made by the signer and the verification's v.
  std::vector<uint8_t> data = Sample(77);
  CTN_SHA_STATE state;
  CTN_SHAInit(&state);
  CTN_SHABuffer(&state, data.data(), static_cast<uint32_t>(data.size()));
  CTN_SHAEnd(&state);
  uint8_t record[64];
  std::string error;
  ASSERT_TRUE(signtool::MakeRecord(ProjectKey(), state, record, error)) << error;
  CTN_NotContext context;
  CTN_NotInitVariables(&context);
  ASSERT_EQ(sign_load_open_key(&context, ProjectKey().public_key.data(), nullptr), 0);
  // The verification needs the same finished digest that the signer used; no data is read again
  // here.
  context.data = state;
  uint8_t signature[30];
  // The 36 characters from byte 26 of the record decode to 27 bytes: 18 for `part_a`, then 9 for
  // `part_b`.
  ASSERT_EQ(TextToBin(reinterpret_cast<const char*>(record) + 26, 36, signature, sizeof(signature)), 27);
  memcpy(context.part_a, signature, 18);
  memcpy(context.part_b, signature + 18, 9);
  EXPECT_EQ(CTN_VerifyNot(&context), 0);
  context.part_a[0] ^= 1;
  EXPECT_EQ(CTN_VerifyNot(&context), CTN_VERIFY_FAILED);
  // Flipping the same bit again restores the signature, so the last failure can come only from the
  // altered key table.
  context.part_a[0] ^= 1;
  // A key whose table is not Y^2, Y^3 is refused.
  context.numbers[2][5] ^= 1;
  EXPECT_EQ(CTN_VerifyNot(&context), CTN_VERIFY_FAILED);
}
