// Reading base files ("RJ.8"): the header and its release date, the block
// table, the stored bytes of a block (checksum, unscrambling, unsqueezing),
// the names block and the expansion of a name line, code-module items and
// set files. The layouts themselves are in BaseFileFormat.h; the stored
// records and their in-memory forms in BaseRecords.h.
//
// Every count, offset and size read from a file is checked before it is
// used: the block table and every block lie inside the file, an unpacked
// size is capped before memory is taken for it, and a damaged block makes
// its base file damaged. Nothing here throws or logs.
//
// Public header: the bases loader and the base tools use it.
#ifndef ENGINE_AVDB_BASEFILE_H
#define ENGINE_AVDB_BASEFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"

// Results of the readers.
enum TBaseStatus {
  kBaseOk = 0,
  kBaseDamaged = 1,   // a wrong magic, checksum, size, range or count
  kBaseReadError = 2, // the file could not be read
  kBaseNoMemory = 3,
};

// The largest unpacked size of one block that the reader accepts.
const uint32_t kBaseMaxBlockSize = 256u * 1024u * 1024u;

// Positional reads of a base file.
class TBaseReader {
 public:
  virtual ~TBaseReader() {}
  // Exactly `size` bytes at `offset`; false on a short or failed read.
  virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t size) = 0;
  virtual uint64_t Size() = 0;
};

// A base file held in memory.
class TBaseMemoryReader : public TBaseReader {
 public:
  TBaseMemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadAt(uint64_t offset, void* buffer, uint32_t size) override;
  uint64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Release date of a base file, compared field by field.
struct TBaseReleaseDate {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint32_t time;  // hour << 24 | minute << 16 | second << 8 | milliseconds / 10
};
uint32_t PackBaseReleaseTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t milliseconds);
TBaseReleaseDate BaseReleaseDate(const BaseFileHeader& header);
// <0, 0, >0 as a is older than, as old as, newer than b.
int CompareBaseReleaseDates(const TBaseReleaseDate& a, const TBaseReleaseDate& b);

struct TBaseFileInfo {
  uint32_t header_at;   // 64, 128 or 144
  BaseFileHeader header;
  std::vector<BaseBlockRecord> blocks;
};

// Finds the header (the magic at 64, else 128, else 144) and reads the
// block table; checks that the table and every record, module and names
// block lie inside the file.
TBaseStatus ReadBaseFileInfo(TBaseReader& reader, TBaseFileInfo& info);

// The data size of a block: its unpacked size when packed, else its stored
// size.
uint32_t BaseBlockDataSize(const BaseBlockRecord& block);

typedef void (*TBaseProgress)(void* argument);

// Reads a block's data: exactly its stored bytes, their checksum, and for
// a packed block unscrambling and unsqueezing into its unpacked size
// (which must come out exactly). `data` receives the data.
TBaseStatus ReadBaseBlock(TBaseReader& reader, const BaseBlockRecord& block, std::vector<uint8_t>& data,
                          TBaseProgress progress = nullptr, void* argument = nullptr);

// Unsqueezes the stream at `input` (`input_size` bytes) into `output`,
// which has room for `output_size` bytes. The number of bytes produced, or
// -1 for a damaged stream (it would read past its input, write past the
// output or copy from before the start of the output).
int64_t unsqu_y(const uint8_t* input, size_t input_size, uint8_t* output, size_t output_size,
                void (*callback)(void*), void* argument);

// Names block. The loaded area holds a NUL in front of the first line, the
// data with every line-ending LF replaced by NUL, and a closing NUL (so a
// last line without its LF still ends inside the area). Fails
// (damaged) when the data holds fewer line ends than `item_count`.
TBaseStatus LoadNamesArea(const uint8_t* data, uint32_t size, uint32_t item_count, std::vector<char>& area);
// The number of name lines in the area (lines that begin with "#" are no
// names), counting `item_count` lines.
uint32_t CountNames(const std::vector<char>& area, uint32_t item_count);
// The line that starts at `offset` of the names data, or null when the
// offset lies outside the data.
const char* NameLineAt(const char* area, uint32_t data_size, uint32_t offset);
// The full name of the name line `line` inside the area that begins at
// `area` (its leading NUL): leading dots take components from the lines
// above. True with the name in `destination`; false (and an empty text)
// when there is no such name or it does not fit in `size` bytes.
bool BaseMakeFullName(char* destination, size_t size, const char* line, const char* area);
// The line above `line` in the area, or null for the first line.
const char* FindPrevString(const char* line, const char* area);

// One item of a code-module block.
struct TBaseModuleItem {
  const uint8_t* extra;
  uint32_t extra_size;
  const uint8_t* code;  // one i386 COFF object; size 0: a module without code
  uint32_t code_size;
};
// Splits a code-module block; damaged when an item has length 0 or below
// 8 + its extra length, or runs past the data.
TBaseStatus SplitModuleItems(const uint8_t* data, uint32_t size, uint32_t item_count,
                             std::vector<TBaseModuleItem>& items);

// One base file named by a set file.
struct TSetFileEntry {
  std::string path;  // directory, "/" unless it ends with one or is empty, and the line
  std::string base;  // the line up to its last "."
};
// Reads the text of a set file in `directory` named `set_name`. False when
// the directory and the set file's name exceed 511 characters or a line
// with the directory exceeds 510 (the entries read so far are kept).
bool ParseSetFile(const char* text, size_t size, const std::string& directory, const std::string& set_name,
                  std::vector<TSetFileEntry>& entries);

#endif  // ENGINE_AVDB_BASEFILE_H
