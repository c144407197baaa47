// Checks that keep names and paths taken from update sources inside the
// folders they are meant for, and a printable form of such texts for log
// lines and error texts.
//
// Public header: the index, sites and configuration readers and the code
// that composes paths from their entries use it.
#ifndef UPDATER_HELPER_SAFEPATH_H
#define UPDATER_HELPER_SAFEPATH_H

#include <string>

#include "updater/helper/STRING.h"

// True for a byte below 0x20 and for 0x7F.
bool IsControlByte(unsigned char byte);
bool HasControlCharacter(const std::string& text);

// A name that stays in the folder it is joined to: not empty, not "." or
// "..", without "/", "\" and control characters.
bool IsPlainFileName(const std::string& name);

// True when a piece of the path between "/" or "\" separators is "..".
bool HasParentPiece(const std::string& path);

// True when `path` lies in `folder` (or is the folder itself): `folder` ends
// with "/", `path` begins with it, and neither holds a ".." piece. Both are
// compared as written, so pass texts that ExpandPath has normalised.
bool IsInsideFolder(const std::string& path, const std::string& folder);

// The text with every control byte written as \xHH, so that a hostile name
// cannot break a log line in two.
std::string PrintableText(const std::string& text);

#endif  // UPDATER_HELPER_SAFEPATH_H
