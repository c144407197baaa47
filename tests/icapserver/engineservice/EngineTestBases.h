// Bases for tests of the engine facade and the engine service, made with
// the project's base builder: a kernel module and one record that finds the
// standard anti-virus test file under the name "EICAR-Test-File".
//
// A test that includes this header defines ENGINE_TEST_MODULES (the folder
// of the compiled test kernel module, kernel.obj) and VANTOR_SIGNING_KEY,
// both relative to the top of the build tree, and links base_builder and
// sign_tool.
#ifndef TESTS_ICAPSERVER_ENGINESERVICE_ENGINETESTBASES_H
#define TESTS_ICAPSERVER_ENGINESERVICE_ENGINETESTBASES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/tools/BaseBuilder.h"
#include "tests/engine/sign/SignTestSupport.h"
#include "tests/support/TestSupport.h"

namespace enginetest {

// Bases run i386 module code: only the i386 tree can.
const bool kModuleCode = sizeof(void*) == 4;

inline std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

// The description of base file `file` whose record finds the test file
// under `name`.
inline std::string EicarBase(const std::string& file, const std::string& name = "EICAR-Test-File") {
  const std::string eicar = testsupport::EicarTestString();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(eicar.data());
  const uint32_t word = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8));
  std::string d = "base " + file + "\n";
  d += "  date 2026-12-01 12:34:56.780\n";
  d += "  name " + name + "\n";
  d += "  module 0 file=" + testsupport::InBuildTree(ENGINE_TEST_MODULES "/kernel.obj") + "\n";
  // Both checks inside the 64 bytes the scanner copies into its header page.
  d += "  record file len1=32 off1=0 value=" + Hex(word) + " slices=0x01 sum1=" + Hex(CalcSum(bytes, 32)) +
       " len2=32 off2=32 sum2=" + Hex(CalcSum(bytes + 32, 32)) + " cure=1 name=" + name + "\n";
  return d;
}

// Writes the files of a description into `folder`, signed with `key`
// (null: unsigned).
inline void BuildBases(const std::string& description, const std::string& folder,
                       const signtool::PrivateKey* key = &signtest::ProjectKey()) {
  basebuild::Description parsed;
  std::string error;
  ASSERT_TRUE(basebuild::ParseDescription(description, folder, parsed, error)) << error;
  ASSERT_TRUE(basebuild::WriteAll(parsed, folder, key, error)) << error;
}

// A test "store" archive (the kit's store.c extractor reads it): "STOR",
// then per member a name length byte, the name, a 32-bit little-endian size
// and the bytes; a zero length byte ends it.
inline std::string StoreArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "STOR";
  for (const auto& member : members) {
    out += static_cast<char>(member.first.size());
    out += member.first;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((member.second.size() >> (8 * i)) & 0xFF);
    out += member.second;
  }
  return out + std::string(1, '\0');
}

// The lines that add the store extractor to a base description.
inline std::string StoreExtractor() {
  return "  name Store.Archive\n  module 7 file=" +
         testsupport::InBuildTree(ENGINE_TEST_MODULES "/store.obj") +
         "\n"
         "  record extract len1=2 off1=0 value=0x5453 slices=0x01 module=0 name=Store.Archive\n";
}

// "orv.set" with one base file that finds the test file.
inline void BuildEicarBases(const std::string& folder, const std::string& set = "orv.set") {
  BuildBases(EicarBase("eicar.avc") + "set " + set + " eicar.avc\n", folder);
}

}  // namespace enginetest

#endif  // TESTS_ICAPSERVER_ENGINESERVICE_ENGINETESTBASES_H
