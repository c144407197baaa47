// Trees of typed values and their files ("QVsw"): the procedural tree
// library (DATA_* for nodes, PROP_* for properties) and the reader of tree
// files (QVDT_*). Nothing here throws or logs: results are 0/null or 1.
//
// Identifiers: bits 0-23 a number, bits 24-29 the value type, bit 30 the
// array flag; bit 31 is ignored (identifiers compare on their low 31 bits).
// 0x09000001 is the owner property that ends every node's property list
// (and a node's property list in a file); 0x07000001 as a path element
// selects a child by index; 0x01000000 stands for a node's own value.
//
// Value types and their forms (memory / file scalar / array element):
//   1             no value / nothing / arrays refused
//   2, 6, 7       1 byte
//   3, 4, 8       2 bytes
//   5, 9, 14, 15  4 bytes
//   10            boolean: 4 bytes 0 or 1 / 1 byte / packed bits in files
//   11, 12, 16, 17  8 bytes
//   13            16 bytes
//   40            terminated byte string / u16 length (0xFFFF: none) + bytes
//   41            string of 16-bit characters / u16 length in bytes + chars
//   42            byte block (length, pointer) / u16 length + bytes
//   0, 18-39, 43-63 invalid
//
// Tree file: "QVsw", u16 header length h, h header bytes, 6 further bytes,
// then the stream: 0xAD 0xAD, u32 version 1, u32 check block size B (0:
// none), the root node record. With B, after every B bytes counted from
// the stream magic (the first block carries B - 10 bytes of node records)
// and after a last partial block comes the u32 register of CRC-32 (reflected
// 0xEDB88320, initial 0xFFFFFFFF, no final inversion) over the block's node
// record bytes.
//
// Node record: u8 flags (below 8: 1 value follows, 2 a child record
// follows the properties, 4 sibling records follow), u32 identifier, the
// value, properties (u32 identifier + value) ended by u32 0x09000001, the
// child record, then sibling records ended by the byte 0xFF. An array value
// in a file: u16 count, u16 growth step, the elements.
//
// Records nest at most kDataMaxDepth deep (children and sibling runs);
// deeper files are refused.
//
// Public header: the engine facade and the tree tools use it.
#ifndef ENGINE_DATATREE_DATATREE_H
#define ENGINE_DATATREE_DATATREE_H

#include <cstddef>
#include <cstdint>

class TMoxFileIO;

const uint32_t DATA_ID_OWNER = 0x09000001u;
const uint32_t DATA_ID_INDEX = 0x07000001u;
const uint32_t DATA_ID_VALUE = 0x01000000u;
const uint32_t DATA_ARRAY_FLAG = 0x40000000u;
const int kDataMaxDepth = 200;

inline uint32_t DATA_TypeOf(uint32_t id) { return (id >> 24) & 0x3F; }
inline uint32_t DATA_MakeId(uint32_t type, uint32_t number, bool array = false) {
  return ((type & 0x3F) << 24) | (number & 0xFFFFFF) | (array ? DATA_ARRAY_FLAG : 0);
}

typedef void* (*DATA_AllocFunc)(size_t size, void* context);
typedef void (*DATA_FreeFunc)(void* block, void* context);

struct DATA_LibraryContext_s {
  DATA_AllocFunc alloc;
  DATA_FreeFunc release;
  void* context;
};

struct DATA_Array {
  uint32_t count;
  uint32_t capacity;
  uint16_t delta;         // growth step; 0 counts as 1
  uint16_t element_size;
  uint8_t* items;
};

struct DATA_Block {
  uint32_t length;
  uint8_t* data;
};

// A property: its identifier and its value.
struct DATA_Property {
  uint32_t id;
  union {
    uint8_t bytes[16];
    uint16_t u16;
    uint32_t u32;
    char* string;
    uint16_t* wide;
    DATA_Block block;
    DATA_Array array;
    void* owner;  // the owner property: the node
  } v;
};

// A property-list entry: the link to the next entry, then the property.
struct DATA_PropEntry {
  DATA_PropEntry* next;
  DATA_Property prop;
};

// A node: its links, then its own value property preceded by the head of
// its property list, laid out as a list entry so one walk covers both.
struct DATA_Node {
  DATA_Node* parent;
  DATA_Node* child;
  DATA_Node* sibling;
  DATA_PropEntry self;  // self.next: first list property; self.prop: the value
};

// Path arguments: null, or identifiers searched from the node, ended by 0.
typedef const uint32_t* DATA_Path;

// Reader of a serialised stream: fills `buffer` with up to `size` bytes,
// the count in *got (0 at the end); 0 on failure.
typedef int (*DATA_ReadFunc)(void* buffer, unsigned size, unsigned* got, void* reader);
struct DATA_Reader {
  DATA_ReadFunc read;
  void* handle;  // for LoadFromFileCallBack: the file handle
};

int DATA_Init_Library(DATA_LibraryContext_s** library, DATA_AllocFunc alloc, DATA_FreeFunc release, void* context);
int DATA_Deinit_Library(DATA_LibraryContext_s** library);
DATA_Node* DATA_Deserialize(DATA_LibraryContext_s* library, DATA_Reader* reader, void* buffer, unsigned buffer_size,
                            unsigned* consumed);
DATA_Node* DATA_Add(DATA_LibraryContext_s* library, DATA_Node* parent, DATA_Path path, uint32_t id, const void* value,
                    unsigned size);
DATA_Property* DATA_Add_Prop(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path, uint32_t id,
                             const void* value, unsigned size);
DATA_Node* DATA_Attach(DATA_Node* target, DATA_Path path, DATA_Node* node, unsigned flags);
DATA_Node* DATA_Detach(DATA_Node* node, DATA_Path path);
int DATA_Remove(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path);
DATA_Node* DATA_Find(DATA_Node* node, DATA_Path path);
DATA_Property* DATA_Find_Prop(DATA_Node* node, DATA_Path path, uint32_t id);
uint32_t DATA_Get_Id(DATA_Node* node, DATA_Path path);
DATA_Node* DATA_Get_Dad(DATA_Node* node, DATA_Path path);
DATA_Node* DATA_Get_Prev(DATA_Node* node, DATA_Path path);
DATA_Node* DATA_Get_LastEx(DATA_Node* node, DATA_Path path, unsigned flags);
uint32_t DATA_Get_Type(DATA_Node* node, DATA_Path path, uint32_t id);
DATA_Property* DATA_Get_First_Prop(DATA_Node* node, DATA_Path path);
void* DATA_Get_Property_Item_Addr(DATA_Property* property);
unsigned DATA_Set_Val(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path, uint32_t id,
                      const void* value, unsigned size);
void DATA_Free(DATA_LibraryContext_s* library, DATA_Node* node);

DATA_Property* PROP_Get_Next(DATA_Property* property);
DATA_Node* PROP_Get_Dad(DATA_Property* property);
uint32_t PROP_Get_Type(DATA_Property* property);
uint32_t PROP_Get_Id(DATA_Property* property);
int PROP_Init(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t id, const void* value, unsigned size);
unsigned PROP_Set_Val(DATA_LibraryContext_s* library, DATA_Property* property, const void* value, unsigned size);
void PROP_Free(DATA_LibraryContext_s* library, DATA_Property* property);
unsigned PROP_Predict_Size(uint32_t id);
int PROP_Arr_Init(DATA_Property* property);
uint32_t PROP_Arr_Count(DATA_Property* property);
uint16_t PROP_Arr_Delta(DATA_Property* property, uint16_t step);
int PROP_Arr_Catch_Mem(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t extra);
unsigned PROP_Arr_Insert(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t index, const void* data,
                         unsigned size);
unsigned PROP_Arr_Get_Items(DATA_Property* property, uint32_t first, void* buffer, unsigned size);
int PROP_Arr_Free(DATA_LibraryContext_s* library, DATA_Property* property);
uint32_t CountCRC32WithCRC(unsigned length, const void* data, uint32_t crc);

// Element size of an array of type `type`; 0 for types without arrays.
unsigned DATA_ElementSize(uint32_t type);
// Whether `type` is a valid value type.
bool DATA_ValidType(uint32_t type);

struct QVDT_LibraryContext_s {
  DATA_AllocFunc alloc;
  DATA_FreeFunc release;
  void* context;
  TMoxFileIO* io;
  DATA_LibraryContext_s* data;
  void* wrapped;  // a further library slot, empty here
};

struct QVDT_Header {
  uint16_t length;  // header length h
};

int QVDT_Init_Library(QVDT_LibraryContext_s** library, DATA_AllocFunc alloc, DATA_FreeFunc release, void* context,
                      TMoxFileIO* io);
int QVDT_Deinit_Library(QVDT_LibraryContext_s** library);
int QVDT_Deserialize(QVDT_LibraryContext_s* library, const char* path, DATA_Node** tree);
int QVDT_DeserializeHeader(QVDT_LibraryContext_s* library, const char* path, QVDT_Header* header, char** text);
int QVDT_DeserializeFullHeaders(QVDT_LibraryContext_s* library, void* file, QVDT_Header* header, char** text);
int QVDT_DeserializeHeaders(QVDT_LibraryContext_s* library, void* file, int skip);
int QVDT_DeserializeRead(QVDT_LibraryContext_s* library, const char* path, DATA_Node** tree, DATA_ReadFunc read,
                         DATA_Reader* reader, int skip);
int LoadFromFileCallBack(void* buffer, unsigned size, unsigned* got, void* reader);

#endif  // ENGINE_DATATREE_DATATREE_H
