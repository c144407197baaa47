// Verdict classes: a virus name is classified by its beginning into three
// numbers, the verdict, danger and behaviour identifiers. The classes come
// from "verdicts.ini" of the bases folder or, when that file is missing or
// faulty, from a built-in table of 22 prefixes.
//
// "verdicts.ini" has three sections whose lines refer to each other by
// name: [Danger] "name = id"; [Verdicts] "name = id, danger name";
// [Behaviour] "prefix = id, verdict name". Other sections are ignored.
// Lines are "Key = Value" (read by moxconfig::TConfigReader); blank lines
// and lines starting with '#' or ';' are comments. Names compare exactly,
// case included; of two lines with one key the later is the link target.
//
// Lookup walks the prefixes longest first (two of one length: the earlier
// in the file first) and compares min(name length, prefix length) bytes;
// no match, or an empty list, gives the unmatched class (1, 0, 0).
//
// Not thread-safe; the list is read-only between loads.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_VERDICT_H
#define ICAPSERVER_ENGINESERVICE_VERDICT_H

#include <cstdint>
#include <string>
#include <vector>

class TMoxFileIO;

struct MoxVirusClass {
  uint32_t verdict_id;
  uint32_t danger_id;
  uint32_t behaviour_id;
};

class TMoxVerdicts {
 public:
  // Results of Load.
  enum LoadResult : int {
    LOAD_OK = 0,
    LOAD_UNEXPECTED_SECTION = 1,
    LOAD_NO_FILE = 2,      // the file did not open, or memory ran out
    LOAD_BAD_LINE = 3,     // a malformed line or value
    LOAD_UNRESOLVED = 4,   // a link that names no line
  };

  TMoxVerdicts() {}
  TMoxVerdicts(const TMoxVerdicts&) = delete;
  TMoxVerdicts& operator=(const TMoxVerdicts&) = delete;

  // Reads the file at path through the engine's file layer. After LOAD_OK
  // the list holds its classes; after LOAD_UNRESOLVED the classes built so
  // far; after every other result it is empty. Callers use the built-in
  // table for any result but LOAD_OK.
  int Load(TMoxFileIO* io, const char* path);
  // Replaces the list by the built-in table; true when every row was made.
  bool UseDefaults();
  void Unload() { leaves_.clear(); }
  // The class of the first matching prefix, or the unmatched class. The
  // reference is valid until the list changes.
  const MoxVirusClass& Resolve(const char* virus_name) const;

  // The unmatched class (1, 0, 0).
  static const MoxVirusClass kUnmatched;

 private:
  friend class TVerdictReader;
  struct TVerdictLeaf {
    std::string prefix;
    MoxVirusClass cls;
  };
  // Puts the leaf before the first one whose prefix is not longer.
  void Insert(TVerdictLeaf leaf);

  std::vector<TVerdictLeaf> leaves_;
};

// The classes of the bases folder `bases_path` ("verdicts.ini" there), or
// the built-in table when the file is missing or faulty.
void MoxVerdicts_LoadFolder(TMoxVerdicts* verdicts, const std::string& bases_path);

#endif  // ICAPSERVER_ENGINESERVICE_VERDICT_H
