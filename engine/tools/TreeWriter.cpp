// Writing tree files and reading tree descriptions.
#include "engine/tools/TreeWriter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace treewrite {

namespace {

// Builds the stream in memory. Header comes first, then the nodes, whose fields all pass through
// Bytes, and Finish last. With a block size other than 0, a CRC follows each full block and the
// partial one at the end.
class StreamWriter {
 public:
  explicit StreamWriter(uint32_t block) : block_(block) {}

  void Header() {
    const uint8_t head[10] = {0xAD, 0xAD, 1, 0, 0, 0, static_cast<uint8_t>(block_), static_cast<uint8_t>(block_ >> 8),
                              static_cast<uint8_t>(block_ >> 16), static_cast<uint8_t>(block_ >> 24)};
    out_.insert(out_.end(), head, head + 10);
    // The header counts towards the first block's size but bypasses the CRC. With blocks of 1020,
    // the first holds 1010 bytes of node data.
    in_block_ = 10;
  }

  // Cuts the data at block boundaries, so a single field may have a CRC in its middle. With block
  // 1020 and 1018 bytes in the block, a U32 puts out two bytes, the CRC, then the other two.
  void Bytes(const void* data, size_t count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
      size_t take = count;
      if (block_ != 0 && block_ - in_block_ < take) take = block_ - in_block_;
      out_.insert(out_.end(), bytes, bytes + take);
      crc_ = CountCRC32WithCRC(static_cast<unsigned>(take), bytes, crc_);
      in_block_ += static_cast<uint32_t>(take);
      pending_ += take;
      bytes += take;
      count -= take;
      if (block_ != 0 && in_block_ == block_) Check();
    }
  }

  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    Bytes(b, 4);
  }

  std::vector<uint8_t> Finish() {
    // A block that ended exactly at its limit already has its CRC, and pending_ is 0 then, so no
    // second one is added.
    if (block_ != 0 && pending_ > 0) Check();
    return out_;
  }

  // Writes one value from its in-memory form. Strings and data blocks get a 16-bit byte count in
  // front, the other types have a fixed width, and a type that fits no branch writes nothing.
  void Scalar(uint32_t type, const uint8_t* memory) {
    if (type == 40 || type == 41) {
      void* pointer;
      memcpy(&pointer, memory, sizeof(pointer));
      if (pointer == nullptr) {
        // A null string is marked by the length 0xFFFF with no bytes after it, which keeps it
        // apart from an empty string of length 0.
        U16(0xFFFF);
        return;
      }
      size_t bytes = 0;
      if (type == 40) {
        bytes = strlen(static_cast<char*>(pointer));
      } else {
        // The length is counted in bytes, two for each unit, and leaves out the terminating zero:
        // three units give 6.
        const uint16_t* wide = static_cast<uint16_t*>(pointer);
        while (wide[bytes / 2] != 0) bytes += 2;
      }
      U16(static_cast<uint16_t>(bytes));
      Bytes(pointer, bytes);
    } else if (type == 42) {
      DATA_Block block;
      memcpy(&block, memory, sizeof(block));
      U16(static_cast<uint16_t>(block.length));
      Bytes(block.data, block.length);
    } else if (type == 10) {
      // Type 10 takes four bytes in memory but one byte, 0 or 1, in the stream.
      uint32_t v;
      memcpy(&v, memory, 4);
      U8(v != 0 ? 1 : 0);
    } else {
      // Indexed by type: type 5 takes 4 bytes and type 13 takes 16. Types 0 and 1 have no bytes.
      static const unsigned kWidth[18] = {0, 0, 1, 2, 2, 4, 1, 1, 2, 4, 1, 8, 8, 16, 4, 4, 8, 8};
      if (type < 18) Bytes(memory, kWidth[type]);
    }
  }

  void Value(DATA_Property* p) {
    const uint32_t type = DATA_TypeOf(p->id);
    if ((p->id & DATA_ARRAY_FLAG) == 0) {
      Scalar(type, p->v.bytes);
      return;
    }
    DATA_Array& a = p->v.array;
    U16(static_cast<uint16_t>(a.count));
    U16(a.delta);
    if (type == 10) {
      // Arrays of type 10 are packed eight to a byte, lowest bit first. Ten elements take (10 + 7)
      // / 8 = 2 bytes, and element 9 is bit 1 of the second byte.
      std::vector<uint8_t> bits((a.count + 7) / 8, 0);
      for (uint32_t i = 0; i < a.count; ++i) {
        uint32_t v;
        memcpy(&v, a.items + 4 * i, 4);
        if (v != 0) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1 << (i % 8)));
      }
      Bytes(bits.data(), bits.size());
      return;
    }
    for (uint32_t i = 0; i < a.count; ++i) Scalar(type, a.items + static_cast<size_t>(i) * a.element_size);
  }

  // Writes flags, identifier, value, properties, the DATA_ID_OWNER end mark and then the children.
  // It recurses once per tree level, not once per sibling.
  void Node(DATA_Node* node, bool with_siblings) {
    uint8_t flags = 0;
    if (DATA_TypeOf(node->self.prop.id) != 1) flags |= 1;
    if (node->child != nullptr) flags |= 2;
    // Only the first node of a sibling list carries flag 4. For children A, B and C, A is written
    // with its subtree, then B and C without the flag, then 0xFF. Passing false for B keeps it
    // from writing C again.
    if (with_siblings && node->sibling != nullptr) flags |= 4;
    U8(flags);
    U32(node->self.prop.id);
    if ((flags & 1) != 0) Value(&node->self.prop);
    for (DATA_Property* p = PROP_Get_Next(&node->self.prop); p != nullptr; p = PROP_Get_Next(p)) {
      U32(p->id);
      Value(p);
    }
    U32(DATA_ID_OWNER);
    if (node->child != nullptr) Node(node->child, true);
    if ((flags & 4) != 0) {
      for (DATA_Node* s = node->sibling; s != nullptr; s = s->sibling) Node(s, false);
      // Flags never exceed 7, so 0xFF cannot be taken for the start of another node.
      U8(0xFF);
    }
  }

 private:
  // Appends the CRC straight to out_, not through Bytes, so that it counts neither towards the
  // next block's size nor its CRC.
  void Check() {
    uint32_t crc = crc_;
    uint8_t b[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                    static_cast<uint8_t>(crc >> 24)};
    out_.insert(out_.end(), b, b + 4);
    crc_ = 0xFFFFFFFFu;
    in_block_ = 0;
    pending_ = 0;
  }

  uint32_t block_;
  uint32_t in_block_ = 0;
  // Bytes put out since the last CRC, without the header, unlike in_block_.
  size_t pending_ = 0;
  uint32_t crc_ = 0xFFFFFFFFu;
  std::vector<uint8_t> out_;
};

bool ParseId(const std::string& text, uint32_t& id) {
  unsigned type = 0, number = 0;
  char array[4] = {0};
  // The count of converted fields tells the forms apart: "40:7" gives 2 and "40:7:a" gives 3,
  // which sets the array flag.
  int n = sscanf(text.c_str(), "%u:%u:%1s", &type, &number, array);
  if (n < 2 || type > 63 || number > 0xFFFFFF || (n == 3 && array[0] != 'a')) return false;
  id = DATA_MakeId(type, number, n == 3);
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked first because strtoul would also accept a sign or a blank, as in
    // "+1". An empty text succeeds with no bytes, and SetOne refuses that.
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

bool ParseInteger(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix, so "0x10" is 16 and "010" is 8. errno is cleared
  // beforehand because strtoull sets it on overflow but does not reset it on success.
  value = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// Stores one element or scalar value given as text into the property.
bool SetOne(DATA_LibraryContext_s* library, DATA_Property* p, const std::string& text, bool array) {
  const uint32_t type = DATA_TypeOf(p->id);
  std::vector<uint8_t> bytes;
  if (type == 40) {
    // Inserting at the current count appends, so array elements keep the order of the text.
    return array ? PROP_Arr_Insert(library, p, PROP_Arr_Count(p), text.c_str(), 0) != 0
                 : PROP_Set_Val(library, p, text.c_str(), 0) != 0;
  }
  if (type == 41) {
    std::vector<uint16_t> wide(text.begin(), text.end());
    wide.push_back(0);
    return array ? PROP_Arr_Insert(library, p, PROP_Arr_Count(p), wide.data(), static_cast<unsigned>(wide.size() * 2)) != 0
                 : PROP_Set_Val(library, p, wide.data(), 0) != 0;
  }
  if (type == 42 || type == 13) {
    if (!ParseHex(text, bytes) || bytes.empty() || (type == 13 && bytes.size() != 16)) return false;
    return array ? PROP_Arr_Insert(library, p, PROP_Arr_Count(p), bytes.data(), static_cast<unsigned>(bytes.size())) != 0
                 : PROP_Set_Val(library, p, bytes.data(), static_cast<unsigned>(bytes.size())) != 0;
  }
  uint64_t value = 0;
  if (!ParseInteger(text, value)) return false;
  unsigned width = DATA_ElementSize(type);
  if (width == 0) return false;
  if (array) {
    uint8_t element[8] = {0};
    memcpy(element, &value, width < 8 ? width : 8);
    return PROP_Arr_Insert(library, p, PROP_Arr_Count(p), element, width) != 0;
  }
  if (width == 8) return PROP_Set_Val(library, p, &value, 8) != 0;
  // Scalars narrower than 8 bytes travel in the pointer argument itself, while 8-byte ones are
  // passed by address.
  return PROP_Set_Val(library, p, reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), 0) != 0;
}

bool SetValue(DATA_LibraryContext_s* library, DATA_Property* p, const std::string& text) {
  // Type 1 carries no value, so any text after its identifier is an error. Other scalars may leave
  // the text out and stay as they were added.
  if (DATA_TypeOf(p->id) == 1) return text.empty();
  if ((p->id & DATA_ARRAY_FLAG) == 0) return text.empty() || SetOne(library, p, text, false);
  if (text == "-" || text.empty()) return true;
  const char separator = DATA_TypeOf(p->id) == 40 || DATA_TypeOf(p->id) == 41 ? '|' : ',';
  size_t at = 0;
  // "1,2" stores "1", then "2" as the piece without a separator after it. An empty piece counts as
  // an element: "a||b" gives three strings, while "1,,2" fails as an integer.
  for (;;) {
    size_t end = text.find(separator, at);
    if (!SetOne(library, p, text.substr(at, end == std::string::npos ? std::string::npos : end - at), true)) {
      return false;
    }
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

}  // namespace

std::vector<uint8_t> SerializeStream(DATA_Node* root, uint32_t block) {
  StreamWriter writer(block);
  writer.Header();
  writer.Node(root, false);
  return writer.Finish();
}

std::vector<uint8_t> TreeFile(DATA_Node* root, const std::string& header, uint32_t block) {
  std::vector<uint8_t> stream = SerializeStream(root, block);
  // The 12 fixed bytes are the magic (4), the header length (2) and six zeros that come after the
  // text. For the header "AB", the text is at 6, the zeros at 8 to 13 and the stream at 14.
  std::vector<uint8_t> out(12 + header.size() + stream.size(), 0);
  memcpy(out.data(), "QVsw", 4);
  out[4] = static_cast<uint8_t>(header.size());
  out[5] = static_cast<uint8_t>(header.size() >> 8);
  if (!header.empty()) memcpy(out.data() + 6, header.data(), header.size());
  memcpy(out.data() + 12 + header.size(), stream.data(), stream.size());
  return out;
}

// spec.root must be null on entry. On success the caller owns the tree and removes it with the
// same library. After a failure spec.root is null again.
bool ParseTreeDescription(const std::string& text, DATA_LibraryContext_s* library, TreeSpec& spec,
                          std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<DATA_Node*> open;  // open[level]: the node at that indentation level
  // Frees the partly built tree and returns false, so that each error path can return its result
  // directly.
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    if (spec.root != nullptr) DATA_Remove(library, spec.root, nullptr);
    spec.root = nullptr;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] == '#') continue;
    if (indent % 2 != 0) return fail("indentation is two blanks a level");
    size_t level = indent / 2;
    std::string rest = line.substr(indent);
    size_t space = rest.find(' ');
    std::string word = rest.substr(0, space);
    std::string args = space == std::string::npos ? std::string() : rest.substr(space + 1);
    if (word == "header" && level == 0) {
      spec.header = args;
      continue;
    }
    if (word == "block" && level == 0) {
      uint64_t block = 0;
      // The stream header already fills 10 bytes of the first block. With a smaller size, the
      // unsigned room computed in Bytes would wrap around.
      if (!ParseInteger(args, block) || (block != 0 && block <= 10) || block > 0xFFFFFFFFu) {
        return fail("block takes 0 or a size above 10");
      }
      spec.block = static_cast<uint32_t>(block);
      continue;
    }
    if (word != "node" && word != "prop") return fail("unknown word \"" + word + "\"");
    // Only the first blank separates, so the value keeps its own blanks: "40:7 a b" gives the
    // identifier "40:7" and the value "a b".
    space = args.find(' ');
    std::string id_text = args.substr(0, space);
    std::string value = space == std::string::npos ? std::string() : args.substr(space + 1);
    uint32_t id = 0;
    if (!ParseId(id_text, id) || !DATA_ValidType(DATA_TypeOf(id))) return fail("bad identifier " + id_text);
    if (word == "prop") {
      // A property at level n belongs to open[n - 1]. It leaves `open` unchanged, so properties
      // may also follow child nodes.
      if (level == 0 || level > open.size()) return fail("a property belongs under a node");
      DATA_Property* p = DATA_Add_Prop(library, open[level - 1], nullptr, id, nullptr, 0);
      if (p == nullptr) return fail("property " + id_text + " given twice");
      if (!SetValue(library, p, value)) return fail("bad value for " + id_text);
      continue;
    }
    if (level == 0 && spec.root != nullptr) return fail("one root node");
    if (level > open.size() || (level > 0 && open.size() < level)) return fail("node nested too deep");
    DATA_Node* parent = level == 0 ? nullptr : open[level - 1];
    DATA_Node* node = DATA_Add(library, parent, nullptr, id, nullptr, 0);
    if (node == nullptr) return fail("node " + id_text + " given twice under one parent");
    // Recorded before the value is set, so that fail can free the root when its value is bad.
    if (level == 0) spec.root = node;
    if (!SetValue(library, &node->self.prop, value)) return fail("bad value for " + id_text);
    // Closes the nodes at this level and below. With root, A and B open, a node C at level 1
    // leaves root and C, and later lines at level 2 go under C.
    open.resize(level);
    open.push_back(node);
  }
  if (spec.root == nullptr) return fail("no root node");
  return true;
}

}  // namespace treewrite
