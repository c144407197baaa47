// The engine service's RPC messages: every message survives a round trip
// field by field, the payloads have the sizes and order that the other
// side reads, and short or missing payloads read as zeros and absent texts.
#include "icapserver/engineservice/EngineRpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/MoxCheckResult.h"

namespace {

class EngineRpcTest : public ::testing::Test {
 protected:
  EngineRpcTest() {
    static bool initialised = false;
    // Comm_Init runs once for the whole test program, though the fixture is constructed anew for
    // each test.
    if (!initialised) Comm_Init();
    initialised = true;
    // Only the transport type is set. The connection is never opened here and serves to obtain the
    // packing functions.
    connection_.type = COMM_TRANSPORT_UNIX;
    pack_ = Comm_Get_Pack(&connection_);
    unpack_ = Comm_Get_Unpack(&connection_);
  }

  // Packs the message; the payload bytes.
  template <class Message> std::string Packed(Message message) {
    Comm_Buffer out = {};
    EXPECT_EQ(COMM_OK, RpcPack(pack_, &out, message));
    std::string bytes(out.data ? out.data : "", out.used);
    comm_free(out.data);
    return bytes;
  }

  // Reads a payload as the receiving side of a connection holds it.
  template <class Message> bool Unpacked(const std::string& payload, Message& message) {
    Comm_Buffer in = {};
    if (!payload.empty()) {
      // The extra byte holds a NUL that in.size does not count, so a text cut off in the payload
      // still ends inside the buffer.
      in.data = static_cast<char*>(comm_malloc(payload.size() + 1));
      std::memcpy(in.data, payload.data(), payload.size());
      in.data[payload.size()] = '\0';
    }
    in.size = static_cast<uint32_t>(payload.size());
    const bool complete = RpcUnpack(unpack_, &in, message);
    // The payload is released before the caller looks at the message, so the texts in the message
    // must be copies of its own; the tests release those with RpcFree.
    comm_free(in.data);
    return complete;
  }

  static std::string Text(const char* text) { return text ? text : "(absent)"; }

  Comm_Connection connection_ = {};
  const Comm_Pack* pack_ = nullptr;
  const Comm_Unpack* unpack_ = nullptr;
};

// The value's bytes as they lie in memory: the expected payloads are built in the host's byte
// order, with no padding between fields.
template <class T> std::string Bytes(T value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(T)); }
std::string Nul(const char* text) { return std::string(text) + '\0'; }

TEST_F(EngineRpcTest, CheckFileTravelsFieldByField) {
  char name[] = "/tmp/body";
  CheckFileRequest request = {{0, 0, 0, 1, name}, 42, 0x1FC2, 300};
  const std::string payload = Packed(request);
  // Two bytes, three times four, ten for the name with its NUL and three times four again: 36
  // bytes, in this order.
  EXPECT_EQ(Bytes<uint16_t>(0) + Bytes<uint32_t>(0) + Bytes<uint32_t>(0) + Bytes<uint32_t>(1) + Nul("/tmp/body") +
                Bytes<uint32_t>(42) + Bytes<uint32_t>(0x1FC2) + Bytes<uint32_t>(300),
            payload);
  CheckFileRequest got;
  ASSERT_TRUE(Unpacked(payload, got));
  EXPECT_EQ(0, got.params.kind);
  EXPECT_EQ(1u, got.params.bases_set);
  EXPECT_EQ("/tmp/body", Text(got.params.name));
  EXPECT_EQ(42u, got.file_id);
  EXPECT_EQ(0x1FC2u, got.flags);
  EXPECT_EQ(300u, got.seconds);
  RpcFree(got);
  // RpcFree also clears the pointer, so a released message holds no stale text.
  EXPECT_EQ(nullptr, got.params.name);

  // Empty name lists go out as empty texts and arrive absent.
  char infected[] = "EICAR-Test-File";
  char empty[] = "";
  CheckFileReply reply = {{1, 77, MOX_RES_INFECTED, nullptr, infected, empty, nullptr}, RPC_CHECK_DONE};
  CheckFileReply back;
  ASSERT_TRUE(Unpacked(Packed(reply), back));
  EXPECT_EQ(1u, back.result.flag);
  EXPECT_EQ(77u, back.result.size);
  EXPECT_EQ(uint32_t(MOX_RES_INFECTED), back.result.verdict);
  // text1 went out null and text3 empty. Both travel as a lone NUL, so the receiver cannot tell
  // them apart.
  EXPECT_EQ("(absent)", Text(back.result.text1));
  EXPECT_EQ("EICAR-Test-File", Text(back.result.text2));
  EXPECT_EQ("(absent)", Text(back.result.text3));
  EXPECT_EQ("(absent)", Text(back.result.text4));
  EXPECT_EQ(RPC_CHECK_DONE, back.status);
  RpcFree(back);
}

TEST_F(EngineRpcTest, ManagerMessagesTravelFieldByField) {
  char backup[] = "/var/backup";
  ManagerInitRequest init = {backup, nullptr, 7, 1};
  const std::string init_payload = Packed(init);
  EXPECT_EQ(Nul("/var/backup") + Nul("") + Bytes<uint16_t>(7) + Bytes<uint16_t>(1), init_payload);
  ManagerInitRequest init_back;
  ASSERT_TRUE(Unpacked(init_payload, init_back));
  EXPECT_EQ("/var/backup", Text(init_back.backup_path));
  EXPECT_EQ("(absent)", Text(init_back.second_path));
  EXPECT_EQ(7, init_back.value);
  EXPECT_EQ(1, init_back.flag);
  RpcFree(init_back);

  // A LoadBases request is five fields, its reply nine.
  char dir[] = "/opt/bases";
  LoadBasesRequest load = {dir, {0, 0, 0}, 1};
  const std::string load_payload = Packed(load);
  // Eleven bytes of text with its NUL and four numbers of two bytes: 19.
  EXPECT_EQ(Nul("/opt/bases").size() + 4 * 2, load_payload.size());
  LoadBasesRequest load_back;
  ASSERT_TRUE(Unpacked(load_payload, load_back));
  EXPECT_EQ("/opt/bases", Text(load_back.bases_dir));
  EXPECT_EQ(1, load_back.bases_set);
  RpcFree(load_back);

  char base_name[] = "daily";
  LoadBasesReply loaded = {base_name, 1234, 5678, 2026, 14, 12, 0, nullptr, 0};
  const std::string loaded_payload = Packed(loaded);
  // 6 + 4 + 4 + 2 + 2 + 2 + 4 + 1 + 2 = 27 bytes. The null error text still takes its one NUL,
  // without which the number after it would be read from the wrong place.
  EXPECT_EQ(Nul("daily") + Bytes<uint32_t>(1234) + Bytes<uint32_t>(5678) + Bytes<uint16_t>(2026) +
                Bytes<uint16_t>(14) + Bytes<uint16_t>(12) + Bytes<uint32_t>(0) + Nul("") + Bytes<uint16_t>(0),
            loaded_payload);
  char load_error[] = "Corrupted AV base";
  LoadBasesReply failed = {nullptr, 0, 0, 0, 0, 0, 4, load_error, 0};
  LoadBasesReply failed_back;
  ASSERT_TRUE(Unpacked(Packed(failed), failed_back));
  EXPECT_EQ(4u, failed_back.error_code);
  EXPECT_EQ("Corrupted AV base", Text(failed_back.error_text));
  EXPECT_EQ("(absent)", Text(failed_back.base_name));
  RpcFree(failed_back);

  char path[] = "/tmp/priv/ke1a0001";
  GetLocalServerReply server = {path, 0, nullptr, 0};
  GetLocalServerReply server_back;
  ASSERT_TRUE(Unpacked(Packed(server), server_back));
  EXPECT_EQ("/tmp/priv/ke1a0001", Text(server_back.socket_path));
  EXPECT_EQ(0u, server_back.error_code);
  EXPECT_EQ("(absent)", Text(server_back.error_text));
  RpcFree(server_back);

  RpcStatusReply status = {0};
  EXPECT_EQ(Bytes<uint16_t>(0), Packed(status));
}

TEST_F(EngineRpcTest, ShortOrMissingPayloadsReadAsZerosAndAbsentTexts) {
  char infected[] = "Virus.A";
  CheckFileReply reply = {{1, 2, MOX_RES_INFECTED, nullptr, infected, nullptr, nullptr}, RPC_CHECK_CANCELLED};
  const std::string payload = Packed(reply);
  // Cut anywhere before its end: the read reports it, numbers past the cut
  // read 0 and nothing leaks.
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    CheckFileReply got;
    // Even an empty payload counts as short here, unlike the null buffer further down, which reads
    // as complete.
    EXPECT_FALSE(Unpacked(payload.substr(0, cut), got)) << cut;
    // status is the last field, so even the longest cut leaves it one byte short, and a
    // half-received number must read as 0.
    EXPECT_EQ(0, got.status) << cut;
    // Needed after a failed read too: texts that came whole before the cut may already have been
    // allocated.
    RpcFree(got);
  }
  // No reply at all (a worker that died): everything 0 or absent.
  CheckFileReply missing;
  // A value that must be overwritten: reading from no buffer has to reset the fields, not leave
  // them as they were.
  missing.status = 99;
  missing.result.text2 = nullptr;
  // A null buffer returns true, so the result alone does not reveal a missing reply; the zero
  // fields do.
  EXPECT_TRUE(RpcUnpack(unpack_, nullptr, missing));
  EXPECT_EQ(0u, missing.result.verdict);
  EXPECT_EQ(nullptr, missing.result.text2);
  EXPECT_EQ(0, missing.status);
}

TEST(MoxAVerrorTest, CodesHaveTheirTexts) {
  // Zero and 0x80000000 are different codes: the first means no error, the second already is one.
  EXPECT_STREQ("No error", MoxAVerror::AsText(0));
  EXPECT_STREQ("Unexpected error", MoxAVerror::AsText(0x80000000u));
  EXPECT_STREQ("Corrupted AV base", MoxAVerror::AsText(0x80000004u));
  EXPECT_STREQ("Engine is busy", MoxAVerror::AsText(0x8000000Au));
  EXPECT_STREQ("Out of memory", MoxAVerror::AsText(0x8000000Cu));
  EXPECT_STREQ("Scan error", MoxAVerror::AsText(0x8000000Fu));
  // Codes between the known ones (0x8000000D and 0x8000000E), the one just past 0x8000000F, a
  // small number without the high bit and the largest value all get the same fallback text.
  for (MoxAVerror::moxerror_t code : {0x8000000Du, 0x8000000Eu, 0x80000010u, 1u, 0xFFFFFFFFu})
    EXPECT_STREQ("Unknown error", MoxAVerror::AsText(code)) << std::hex << code;
}

}  // namespace
