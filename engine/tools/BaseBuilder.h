// The base builder: base files and set files from a readable description,
// optionally signed. Used by vantor-basebuild and by tests.
//
// Description (one directive a line; blank lines and lines starting with
// "#" after optional blanks are ignored; numbers are decimal or 0x-hex):
//
//   base FILE                 starts a base file written as FILE
//   header 64|128|144         where its header record stands (default 128)
//   date YYYY-MM-DD HH:MM:SS[.mmm]
//   pack on|off               squeeze and scramble its blocks (default off)
//   name TEXT                 a line of its names block (TEXT verbatim)
//   module SUBTYPE [file=PATH] [code=HEX] [extra=HEX]
//                             an item of the code-module block of SUBTYPE;
//                             PATH relative to the description; no code:
//                             a module without code
//   record TYPE FIELD=VALUE...
//                             a record; TYPE jump, memory, sector, file, ca,
//                             unpack or extract; FIELD names below; fields not
//                             given are 0 except module (0xFFFF: none);
//                             name=TEXT takes the offset of the first names
//                             line equal to TEXT
//   set FILE LINE...          a set file naming LINE... in this order
//
// Fields: file, ca, unpack, extract: len1 off1 value slices sum1 len2 off2
// sum2 module name, and for file: cure cure1..cure5. sector: len1 off1
// value sum1 len2 off2 sum2 module name class-a a1 a2 a3 class-b b1 b2 b3.
// memory: method offset segment length sum first module name cure-offset
// cure-length cure-bytes (hex). jump: length mask mask2 value sum module
// standard p1 p2 p3.
//
// A base file is laid out as the updater's converted files are: the leading
// part (header at the chosen offset, 70 bytes), the block table right after
// it, then the names block, the code-module blocks and the record blocks by
// subtype. The header's file size (+12) counts one signature record when
// the file is to be signed; both header sums (+62, +66) are filled.
#ifndef ENGINE_TOOLS_BASEBUILDER_H
#define ENGINE_TOOLS_BASEBUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sign/SignTools.h"

namespace basebuild {

struct Module {
  uint16_t subtype = 0;
  std::vector<uint8_t> extra;
  std::vector<uint8_t> code;
};

struct Record {
  uint16_t subtype = 0;
  std::vector<uint8_t> stored;
};

struct BaseSpec {
  std::string file;
  uint32_t header_at = 128;
  bool pack = false;
  uint16_t year = 2026, month = 1, day = 1, week_day = 4, hour = 0, minute = 0, second = 0, milliseconds = 0;
  std::vector<std::string> names;
  std::vector<Module> modules;
  std::vector<Record> records;
};

struct SetSpec {
  std::string file;
  std::vector<std::string> lines;
};

struct Description {
  std::vector<BaseSpec> bases;
  std::vector<SetSpec> sets;
};

// `directory` resolves module file paths. False with a message naming the
// line on any error.
bool ParseDescription(const std::string& text, const std::string& directory, Description& description,
                      std::string& error);
// The bytes of one base file; `signed_file` counts one signature record in
// the header's file size.
std::vector<uint8_t> BuildBaseFile(const BaseSpec& base, bool signed_file);
std::vector<uint8_t> BuildSetFile(const SetSpec& set);
// Writes every base and set file into `out_directory`, each signed with
// `key` when it is not null.
bool WriteAll(const Description& description, const std::string& out_directory, const signtool::PrivateKey* key,
              std::string& error);

}  // namespace basebuild

#endif  // ENGINE_TOOLS_BASEBUILDER_H
