// Internal header of the scan component: reads a page template or a
// notification script whole.
#ifndef ICAPSERVER_SCAN_TEXTFILE_H
#define ICAPSERVER_SCAN_TEXTFILE_H

#include <cstdio>
#include <string>

namespace IcapServer {

// Appends the file's bytes to text, in pieces of 512 bytes until a read
// returns fewer; false when the file does not open.
inline bool ReadTextFile(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char piece[512];
  size_t n;
  do {
    n = fread(piece, 1, sizeof(piece), file);
    text->append(piece, n);
  } while (n == sizeof(piece));
  fclose(file);
  return true;
}

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_TEXTFILE_H
