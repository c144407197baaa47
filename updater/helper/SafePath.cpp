/*
 * Tests names and paths byte by byte as they are written, without asking the disk, and escapes
 * control bytes for output. IsControlByte takes an unsigned byte, so bytes from 0x80 up do not
 * count as control bytes.
 */
#include "updater/helper/SafePath.h"

#include <cstdio>

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool HasControlCharacter(const std::string& text) {
  for (unsigned char byte : text) {
    if (IsControlByte(byte)) return true;
  }
  return false;
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char byte : name) {
    if (byte == '/' || byte == '\\' || IsControlByte(byte)) return false;
  }
  return true;
}

bool HasParentPiece(const std::string& path) {
  size_t start = 0;
  // The bound is inclusive because the piece after a final separator starts at size(); start then
  // becomes size() + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
  // The final slash makes the prefix end at a piece boundary: "/a/b/" does not hold "/a/bc".
  if (folder.empty() || folder.back() != '/') return false;
  if (HasParentPiece(folder) || HasParentPiece(path)) return false;
  return path.compare(0, folder.size(), folder) == 0;
}

std::string PrintableText(const std::string& text) {
  std::string printable;
  printable.reserve(text.size());
  for (unsigned char byte : text) {
    if (IsControlByte(byte)) {
      // Room for four characters and the closing zero: a line feed becomes \x0A.
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      printable += escaped;
    } else {
      printable += static_cast<char>(byte);
    }
  }
  return printable;
}
