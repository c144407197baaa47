// Writing trees of typed values as tree files ("QVsw"), the format that
// engine/datatree reads, and the readable description of a tree that
// vantor-treewrite takes.
//
// Description: one line a node or property, nested by indentation of two
// blanks a level; blank lines and "#" lines are ignored.
//
//   header TEXT           the file's header text (first line only)
//   block N               check block size (default 1020; 0: none)
//   node ID [VALUE]       a node; under a node (two more blanks) its
//   prop ID VALUE         properties and child nodes
//
// ID is TYPE:NUMBER, with ":a" appended for an array. VALUE by type:
// integers (decimal or 0x-hex) for 2-12 and 14-17, 32 hex digits for 13,
// the rest of the line for 40 and 41, hex bytes for 42; array elements are
// separated by "," ("|" for strings), and "-" is an empty array.
#ifndef ENGINE_TOOLS_TREEWRITER_H
#define ENGINE_TOOLS_TREEWRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/datatree/DataTree.h"

namespace treewrite {

// The serialised stream of the tree at `root` (with its children; a root's
// siblings are not written) with check blocks of `block` bytes.
std::vector<uint8_t> SerializeStream(DATA_Node* root, uint32_t block);
// A whole tree file: magic, header, six zero bytes and the stream.
std::vector<uint8_t> TreeFile(DATA_Node* root, const std::string& header, uint32_t block);

struct TreeSpec {
  std::string header;
  uint32_t block = 1020;
  DATA_Node* root = nullptr;
};
// Builds the tree of a description with `library`. False with a message
// naming the line.
bool ParseTreeDescription(const std::string& text, DATA_LibraryContext_s* library, TreeSpec& spec,
                          std::string& error);

}  // namespace treewrite

#endif  // ENGINE_TOOLS_TREEWRITER_H
