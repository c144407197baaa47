// Whole-file reads of the XML data files of an update source (index files,
// sites files and "updcfg.xml") with a fixed upper bound, so that a hostile
// or broken source cannot make the updater hold an arbitrary amount of
// memory: a file above the bound is refused before its content is read.
#ifndef UPDATER_HELPER_XMLDATAFILE_H
#define UPDATER_HELPER_XMLDATAFILE_H

#include <cstdint>
#include <vector>

#include "updater/helper/STRING.h"

class Log;

// The largest index, sites or configuration file the updater reads.
const int64_t kMaxXmlDataFileSize = 16 * 1024 * 1024;

// Reads the whole file into `content`. False, with one trace line at level
// 9 under `source` (a NULL log writes nothing), when the file cannot be
// opened or read, is not a regular file, or holds more than
// kMaxXmlDataFileSize bytes (also when it grows past the bound while being
// read). An empty file gives empty content and true.
bool ReadXmlDataFile(const STRING& path, std::vector<unsigned char>& content, Log* log, const char* source);

#endif  // UPDATER_HELPER_XMLDATAFILE_H
