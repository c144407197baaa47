// MoxConfig::ConfigIni: reads INI files into a parameter tree.
//
// The dialect:
//   - "[name]" opens a section, "[a:b]" the group b nested in a (any depth);
//     text after the first "]" is joined to the name ("[abc]def" is "abcdef");
//     a line "[abc" without "]" is ignored;
//   - "key = value": the key is trimmed and lower-cased, the value trimmed and
//     then stripped of every double quote; later "=" belong to the value;
//   - a key given more than once in a section becomes a list in file order;
//   - a line whose very first byte is "#" or ";" is a comment;
//   - other lines store nothing; there are no syntax errors.
// Section and key names are lower-cased (A-Z only); values keep their case.
// Keys before any header go to the section named "". A header finds an
// existing section of its name wherever it is nested (depth-first, in byte
// order of the names) and continues it.
//
// Several files are read in order; each later file is laid over the tree with
// `QVPARAM::Params::Split`.
//
// Reading costs time in proportion to the file: a header is resolved once,
// through an index of the sections by name that gives the same answer as the
// depth-first search, and the key lines that follow store into its section.
//
// Lines are read whole. A line longer than `kMaxLineLength` bytes, or a
// section nested deeper than `kMaxDepth` levels, is refused with code 2.
//
// Errors: `ConfigError` 7 for a file that cannot be opened, 2 for a key that
// names a group section ("bad value type in array"); `QVPARAM::Error` 3 when a
// header part names a text or list of its parent. The tree keeps what was
// stored before the error. Nothing is caught here.
#ifndef ICAPSERVER_CONFIG_CONFIGINI_H
#define ICAPSERVER_CONFIG_CONFIGINI_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "icapserver/config/Config_Base.h"
#include "icapserver/config/Params.h"

namespace MoxConfig {

class SectionIndex;

class ConfigIni : public Config_Base {
 public:
  static constexpr size_t kMaxLineLength = 65536;
  static constexpr unsigned kMaxDepth = 32;

  explicit ConfigIni(const char* path);
  explicit ConfigIni(const std::vector<std::string>& paths);
  ~ConfigIni() override;
  ConfigIni(const ConfigIni&) = delete;
  ConfigIni& operator=(const ConfigIni&) = delete;

  void Load() override;
  QVPARAM::Params* GetParams() override { return &params_; }

  // Reads one file into the tree below `root`.
  void get_sections(const char* path, QVPARAM::Params* root);
  // Reads INI text held in memory into the tree below `root`, exactly as
  // get_sections reads a file of that content.
  void ReadText(const std::string& text, QVPARAM::Params* root);
  // Stores one line: creates the sections of `section` ("a:b") and, for a
  // non-empty key, stores or appends the value.
  void store_section(const std::string& section, const std::string& key, const std::string& value,
                     QVPARAM::Params* root);
  // The first section named `name` anywhere below `params` (depth-first, in
  // byte order of names), or null.
  QVPARAM::Params* get_params(QVPARAM::Params* params, const std::string& name);
  // Adds an empty section under `name` (QVPARAM::Error 3 when the name exists).
  QVPARAM::Params* create_params_section(QVPARAM::Params* params, const std::string& name);

  // The section name of the line being read (or read last), as held: "a:b".
  const std::string& GetCurrentSection() const { return section_; }

 private:
  // Reads the lines that `next_byte` yields (EOF at the end) into the tree.
  template <class NextByte>
  void ReadLines(NextByte next_byte, QVPARAM::Params* root);
  // Reads the next line into `line`; false at the end of the input.
  template <class NextByte>
  bool ReadLine(NextByte& next_byte, std::string& line);
  void ParseLine(std::string line, QVPARAM::Params* root);
  // The section that `section` ("a:b") names below `root`, made when
  // missing; found through `index`, or by the depth-first search when null.
  QVPARAM::Params* ResolveSection(const std::string& section, const std::string& key, QVPARAM::Params* root,
                                  SectionIndex* index);
  // Stores a key line's value in `target`, the section that `section` names.
  void StoreValue(QVPARAM::Params* target, const std::string& section, const std::string& key,
                  const std::string& value);
  QVPARAM::Params* find_params(QVPARAM::Params* params, const std::string& name, unsigned depth,
                               unsigned* found_depth);
  void CloseFile();

  QVPARAM::Params params_;
  std::vector<std::string> paths_;
  FILE* file_;
  std::string section_;
  // While reading: the sections of the tree being read, and the section of
  // the current header (null until one is resolved).
  std::unique_ptr<SectionIndex> index_;
  QVPARAM::Params* current_;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIGINI_H
