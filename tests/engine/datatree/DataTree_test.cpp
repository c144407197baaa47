// Trees of typed values: the library, the stream and file reader, and the
// writer of the project's tree files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/datatree/DataTree.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/tools/TreeWriter.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks trees from three sides: built and edited in memory, read from byte streams, and written
// from text descriptions. The tests share a fixture that opens a library on the two hooks below
// and closes it afterwards, so a test has to remove the trees it was given before it ends. Parse
// turns a description into a tree, SerializeStream turns a tree into bytes, and Read turns bytes
// back into a tree, which lets a test compare bytes instead of walking two trees. File tests add a
// second library with its own counter.
void* Allocate(size_t size, void* context) {
  ++*static_cast<int*>(context);
  return malloc(size);
}
void Release(void* block, void* context) {
  --*static_cast<int*>(context);
  free(block);
}

// A library whose live allocations are counted, so a test sees leaks and
// double frees at its end.
class TreeTest : public ::testing::Test {
 protected:
  // The address of live_ goes in as the context that both hooks cast back to an int counter.
  void SetUp() override { ASSERT_EQ(DATA_Init_Library(&library_, Allocate, Release, &live_), 1); }
  // The library is closed before the count is compared, so that blocks it holds for itself are not
  // taken for leaks.
  void TearDown() override {
    DATA_Deinit_Library(&library_);
    EXPECT_EQ(live_, 0) << "allocations left";
  }

  struct Reader {
    // This has to stay the first member: only the address of base is handed to the library, and
    // ReadMemory casts the handle it receives back to Reader.
    DATA_Reader base;
    const std::vector<uint8_t>* data;
    size_t at;
  };
  // Hands out at most size bytes and moves on. The end of the data shows as a count of 0 with a
  // return of 1, not as a failure: a 10-byte stream read through 7 bytes gives 7, 3 and then 0.
  static int ReadMemory(void* buffer, unsigned size, unsigned* got, void* handle) {
    Reader* reader = static_cast<Reader*>(handle);
    size_t take = reader->data->size() - reader->at;
    if (take > size) take = size;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (take > 0) memcpy(buffer, reader->data->data() + reader->at, take);
    reader->at += take;
    *got = static_cast<unsigned>(take);
    return 1;
  }
  // Reads a stream through a small buffer, so refills cross every field.
  DATA_Node* Read(const std::vector<uint8_t>& stream, unsigned buffer_size = 7) {
    Reader reader = {{ReadMemory, nullptr}, &stream, 0};
    std::vector<uint8_t> buffer(buffer_size);
    // The reader and the buffer live only for this call. The returned tree belongs to the caller,
    // who gives it back with DATA_Remove.
    return DATA_Deserialize(library_, &reader.base, buffer.data(), buffer_size, nullptr);
  }

  // The caller owns the returned tree. When out is given, its root is the same pointer, so the
  // tree is removed once, not twice.
  DATA_Node* Parse(const std::string& text, treewrite::TreeSpec* out = nullptr) {
    treewrite::TreeSpec spec;
    std::string error;
    // An ASSERT macro cannot stand here, because it returns without a value and this method
    // returns a node.
    EXPECT_TRUE(treewrite::ParseTreeDescription(text, library_, spec, error)) << error;
    if (out != nullptr) *out = spec;
    return spec.root;
  }

  int live_ = 0;
  DATA_LibraryContext_s* library_ = nullptr;
};

// Indentation decides the parent, so 5:200 becomes a child of 1:100. The suffix :a makes a
// property an array, and the nine booleans of 10:20 are one more than a single byte of bits can
// hold.
const char kEveryType[] =
    "header test tree\n"
    "node 7:1 2\n"
    "  prop 2:10 200\n"
    "  prop 3:11 0xBEEF\n"
    "  prop 5:12 0x12345678\n"
    "  prop 10:13 1\n"
    "  prop 11:14 0x1122334455667788\n"
    "  prop 13:15 000102030405060708090A0B0C0D0E0F\n"
    "  prop 40:16 a string with blanks\n"
    "  prop 41:17 wide\n"
    "  prop 42:18 DEADBEEF\n"
    "  prop 5:19:a 1,2,3\n"
    "  prop 10:20:a 1,0,1,1,0,0,0,0,1\n"
    "  prop 40:21:a one|two|three\n"
    "  prop 42:22:a -\n"
    "  node 1:100\n"
    "    node 5:200 7\n"
    "  node 1:101\n"
    "    prop 40:1 second\n"
    "  node 40:102 third\n";

}  // namespace

TEST_F(TreeTest, StreamsRoundTripWithAndWithoutCheckBlocks) {
  DATA_Node* root = Parse(kEveryType);
  ASSERT_NE(root, nullptr);
  // Size 0 writes a stream without check blocks. Size 11 lies right at the limit, since a size of
  // 10 is refused in the test of damaged streams.
  for (uint32_t block : {0u, 11u, 64u, 1020u}) {
    std::vector<uint8_t> stream = treewrite::SerializeStream(root, block);
    DATA_Node* back = Read(stream);
    ASSERT_NE(back, nullptr) << block;
    EXPECT_EQ(treewrite::SerializeStream(back, block), stream) << block;
    // Writing both trees without check blocks compares their contents alone, whatever block size
    // the stream was read with.
    EXPECT_EQ(treewrite::SerializeStream(back, 0), treewrite::SerializeStream(root, 0)) << block;
    // Spot checks of what was read.
    EXPECT_EQ(DATA_Find_Prop(back, nullptr, DATA_MakeId(3, 11))->v.u16, 0xBEEF);
    EXPECT_STREQ(DATA_Find_Prop(back, nullptr, DATA_MakeId(40, 16))->v.string, "a string with blanks");
    DATA_Property* bits = DATA_Find_Prop(back, nullptr, DATA_MakeId(10, 20, true));
    ASSERT_EQ(PROP_Arr_Count(bits), 9u);
    uint32_t values[9];
    // Booleans are packed as bits in a file but come out as 4 bytes each, so nine of them give 9 *
    // 4 = 36.
    EXPECT_EQ(PROP_Arr_Get_Items(bits, 0, values, sizeof(values)), 36u);
    EXPECT_EQ(values[8], 1u);
    EXPECT_EQ(values[7], 0u);
    // A path names one child per level and ends with 0: from the root to 1:100, then to its child
    // 5:200.
    const uint32_t path[] = {DATA_MakeId(1, 100), DATA_MakeId(5, 200), 0};
    EXPECT_EQ(DATA_Find(back, path)->self.prop.v.u32, 7u);
    EXPECT_EQ(DATA_Remove(library_, back, nullptr), 1);
  }
  // A boolean array of 9 elements takes two bytes in a file.
  DATA_Node* small = Parse("node 1:1\n  prop 10:2:a 1,1,1,1,1,1,1,1,1\n");
  std::vector<uint8_t> stream = treewrite::SerializeStream(small, 0);
  // The sum is 29: 10 bytes of stream header, 1 of node flags, 4 for the node's identifier, 4 for
  // the property's, three 2-byte parts of the array, the last parts including its packed bits, and
  // 4 for the closing owner property.
  EXPECT_EQ(stream.size(), 10u + 1 + 4 + 4 + 2 + 2 + 2 + 4);
  DATA_Remove(library_, small, nullptr);
  DATA_Remove(library_, root, nullptr);
}

// Each case must give a null root, and the fixture's count then shows that nodes built before the
// damage was noticed were released as well.
TEST_F(TreeTest, DamagedStreamsAreRefusedAndLeaveNothing) {
  DATA_Node* root = Parse(kEveryType);
  std::vector<uint8_t> blocks = treewrite::SerializeStream(root, 64);
  std::vector<uint8_t> plain = treewrite::SerializeStream(root, 0);
  DATA_Remove(library_, root, nullptr);
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases;
  // The stream is taken by value, so blocks and plain stay intact for the next case. Inverting one
  // bit makes sure that the byte really changes.
  auto flip = [](std::vector<uint8_t> s, size_t at) {
    s[at] ^= 0x40;
    return s;
  };
  // With blocks of 64 bytes, data fills offsets 0 to 63 and the check value begins at 64.
  cases.push_back({"check value of the first block", flip(blocks, 64)});
  cases.push_back({"data byte of the first block", flip(blocks, 30)});
  cases.push_back({"final check value", flip(blocks, blocks.size() - 1)});
  cases.push_back({"stream magic", flip(plain, 0)});
  cases.push_back({"version", flip(plain, 2)});
  cases.push_back({"cut short", std::vector<uint8_t>(plain.begin(), plain.end() - 1)});
  std::vector<uint8_t> flags = plain;
  // Offset 10 is the first byte after the stream header, where the flags of the root stand.
  flags[10] = 8;
  cases.push_back({"flags of 8", flags});
  std::vector<uint8_t> tiny_block = plain;
  // Offset 6 is the low byte of the check block size, which is 0 in a plain stream.
  tiny_block[6] = 10;
  cases.push_back({"check blocks of 10 bytes", tiny_block});
  // Two children with one identifier under one parent.
  DATA_Node* twins = Parse("node 1:1\n  node 1:2\n  node 1:3\n");
  std::vector<uint8_t> duplicate = treewrite::SerializeStream(twins, 0);
  DATA_Remove(library_, twins, nullptr);
  // Identifiers are stored low byte first with the type in the top byte, so 1:3 becomes 3, 0, 0,
  // 1.
  const uint8_t id3[] = {3, 0, 0, 1};
  // The first child's identifier starts at 20: 10 bytes of header, 9 for the root (flags,
  // identifier, owner) and 1 for the child's own flags.
  auto at = std::search(duplicate.begin() + 20, duplicate.end(), id3, id3 + 4);
  // The iterator is written through next, so the test must stop here if nothing was found.
  ASSERT_NE(at, duplicate.end());
  *at = 2;
  cases.push_back({"duplicate child", duplicate});
  for (const Case& c : cases) EXPECT_EQ(Read(c.stream), nullptr) << c.what;
}

TEST_F(TreeTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Writes depth nodes that each hold one child, then a leaf, which makes depth + 1 levels of 9
  // bytes each. All may carry the identifier 1:1, because identifiers only have to differ among
  // the children of one parent.
  auto chain = [](int depth) {
    std::vector<uint8_t> s = {0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < depth; ++i) {
      const uint8_t head[] = {2, 1, 0, 0, 1, 1, 0, 0, 9};  // child follows; id 1:1; owner
      s.insert(s.end(), head, head + sizeof(head));
    }
    const uint8_t leaf[] = {0, 1, 0, 0, 1, 1, 0, 0, 9};
    s.insert(s.end(), leaf, leaf + sizeof(leaf));
    return s;
  };
  // One less than the limit plus the leaf gives exactly kDataMaxDepth levels, which must still be
  // read.
  DATA_Node* ok = Read(chain(kDataMaxDepth - 1), 4096);
  ASSERT_NE(ok, nullptr);
  DATA_Remove(library_, ok, nullptr);
  EXPECT_EQ(Read(chain(kDataMaxDepth + 1), 4096), nullptr);
  EXPECT_EQ(Read(chain(100000), 4096), nullptr);
}

// Siblings after a root have no parent to join: the root is read as before,
// and what was read for them is released (the fixture counts allocations).
TEST_F(TreeTest, SiblingsOfTheRootAreReadAndReleased) {
  const uint8_t stream[] = {0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0,
                            4, 1, 0, 0, 1, 1, 0, 0, 9,  // siblings follow; id 1:1; owner
                            2, 2, 0, 0, 1, 1, 0, 0, 9,  // sibling 1:2 with a child
                            0, 3, 0, 0, 1, 1, 0, 0, 9,  // its child 1:3
                            0, 4, 0, 0, 1, 1, 0, 0, 9,  // sibling 1:4
                            0xFF};
  DATA_Node* root = Read(std::vector<uint8_t>(stream, stream + sizeof(stream)));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->self.prop.id, DATA_MakeId(1, 1));
  EXPECT_EQ(root->sibling, nullptr);
  // Node 1:3 hangs under the sibling 1:2, so it must not turn up as a child of the root.
  EXPECT_EQ(root->child, nullptr);
  EXPECT_EQ(DATA_Remove(library_, root, nullptr), 1);
}

TEST_F(TreeTest, StringsOfNoLengthAndEmptyStrings) {
  const uint8_t stream[] = {0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0,
                            0, 1, 0, 0, 1,                  // flags 0, id 1:1
                            1, 0, 0, 40, 0xFF, 0xFF,        // 40:1 no string
                            2, 0, 0, 40, 0, 0,              // 40:2 empty
                            3, 0, 0, 41, 4, 0, 'h', 0, 'i', 0,  // 41:3 "hi"
                            1, 0, 0, 9};
  DATA_Node* root = Read(std::vector<uint8_t>(stream, stream + sizeof(stream)));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(DATA_Find_Prop(root, nullptr, DATA_MakeId(40, 1))->v.string, nullptr);
  EXPECT_STREQ(DATA_Find_Prop(root, nullptr, DATA_MakeId(40, 2))->v.string, "");
  // The stored length counts bytes, so 4 means two wide characters. The stream holds no
  // terminator, and wide[2] shows that the reader adds one.
  const uint16_t* wide = DATA_Find_Prop(root, nullptr, DATA_MakeId(41, 3))->v.wide;
  EXPECT_EQ(wide[0], 'h');
  EXPECT_EQ(wide[2], 0);
  EXPECT_EQ(DATA_Remove(library_, root, nullptr), 1);
}

TEST_F(TreeTest, NodesPropertiesAndPaths) {
  DATA_Node* root = DATA_Add(library_, nullptr, nullptr, DATA_MakeId(7, 1), reinterpret_cast<void*>(1), 0);
  ASSERT_NE(root, nullptr);
  DATA_Node* a = DATA_Add(library_, root, nullptr, DATA_MakeId(1, 10), nullptr, 0);
  DATA_Node* b = DATA_Add(library_, root, nullptr, DATA_MakeId(1, 11), nullptr, 0);
  // Without bit 31 this is the identifier of b again, so it is refused as a duplicate.
  EXPECT_EQ(DATA_Add(library_, root, nullptr, DATA_MakeId(1, 11) | 0x80000000u, nullptr, 0), nullptr)
      << "bit 31 is ignored";
  EXPECT_EQ(DATA_Add(library_, root, nullptr, DATA_MakeId(0, 12), nullptr, 0), nullptr) << "invalid type";
  // Index element: in a node whose value has type 7, child number v.
  const uint32_t by_index[] = {DATA_ID_INDEX, 0};
  // The root has type 7 and value 1. Children count from 0, so number 1 is b, the second one.
  EXPECT_EQ(DATA_Find(root, by_index), b);
  EXPECT_EQ(DATA_Get_Prev(b, nullptr), a);
  EXPECT_EQ(DATA_Get_Prev(a, nullptr), nullptr);
  EXPECT_EQ(DATA_Get_LastEx(root, nullptr, 0), b);
  // With flag 4 the search runs among the siblings of a, while flags of 0 search the children of
  // the given node.
  EXPECT_EQ(DATA_Get_LastEx(a, nullptr, 4), b);
  EXPECT_EQ(DATA_Get_Dad(b, nullptr), root);
  const uint32_t missing[] = {DATA_MakeId(1, 99), 0};
  EXPECT_EQ(DATA_Find(root, missing), nullptr);
  EXPECT_EQ(DATA_Get_Id(root, missing), 0u);
  // Properties keep the owner property last.
  DATA_Property* p1 = DATA_Add_Prop(library_, a, nullptr, DATA_MakeId(5, 1), reinterpret_cast<void*>(5), 0);
  DATA_Property* p2 = DATA_Add_Prop(library_, a, nullptr, DATA_MakeId(40, 2), "text", 0);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(DATA_Add_Prop(library_, a, nullptr, DATA_MakeId(5, 1), nullptr, 0), nullptr) << "duplicate";
  // The walk begins with the owner property although that one is stored last: owner, p1, p2, then
  // null.
  EXPECT_EQ(PROP_Get_Next(DATA_Get_First_Prop(a, nullptr)), p1);
  EXPECT_EQ(PROP_Get_Next(p1), p2);
  EXPECT_EQ(PROP_Get_Next(p2), nullptr) << "the owner property ends the walk";
  EXPECT_EQ(PROP_Get_Dad(p2), a);
  EXPECT_EQ(PROP_Get_Dad(DATA_Get_First_Prop(a, nullptr)), a);
  EXPECT_EQ(DATA_Find_Prop(a, nullptr, DATA_ID_VALUE), DATA_Get_First_Prop(a, nullptr));
  EXPECT_EQ(DATA_Get_Type(a, nullptr, DATA_MakeId(40, 2)), 40u);
  EXPECT_EQ(PROP_Get_Type(nullptr), 1u);
  EXPECT_EQ(PROP_Get_Id(nullptr), DATA_ID_VALUE);
  EXPECT_EQ(DATA_Get_Property_Item_Addr(p1), &p1->v);
  // The owner property of a has type 1 and carries no value, so the address given is the bare
  // number 1 and must not be read through.
  EXPECT_EQ(DATA_Get_Property_Item_Addr(DATA_Get_First_Prop(a, nullptr)), reinterpret_cast<void*>(1));
  // Setting values.
  EXPECT_EQ(DATA_Set_Val(library_, a, nullptr, DATA_MakeId(40, 2), "longer text", 0), 12u);
  EXPECT_STREQ(p2->v.string, "longer text");
  // Type 5 holds 4 bytes, so a size of 2 is turned down with 0.
  EXPECT_EQ(PROP_Set_Val(library_, p1, reinterpret_cast<void*>(9), 2), 0u) << "wrong size";
  EXPECT_EQ(PROP_Set_Val(library_, p1, reinterpret_cast<void*>(9), 4), 4u);
  EXPECT_EQ(p1->v.u32, 9u);
  DATA_Property* empty_block = DATA_Add_Prop(library_, a, nullptr, DATA_MakeId(42, 3), "x", 0);
  ASSERT_NE(empty_block, nullptr) << "size 0 makes an empty block";
  EXPECT_EQ(empty_block->v.block.length, 0u);
  // The prediction covers the 4-byte identifier and the value: 4 + 4 for type 5, 4 + 16 for type
  // 13, and the identifier alone for type 1.
  EXPECT_EQ(PROP_Predict_Size(DATA_MakeId(5, 1)), 8u);
  EXPECT_EQ(PROP_Predict_Size(DATA_MakeId(13, 1)), 20u);
  EXPECT_EQ(PROP_Predict_Size(DATA_MakeId(1, 1)), 4u);
  // Moving nodes: an equal identifier in the way refuses the attach.
  DATA_Node* c = DATA_Add(library_, a, nullptr, DATA_MakeId(1, 11), nullptr, 0);
  // Node c shares the identifier 1:11 with b. That is allowed under a, but under the root the two
  // would collide.
  EXPECT_EQ(DATA_Attach(root, nullptr, c, 0), nullptr);
  // An attach moves the node rather than copying it, so a must have no child left afterwards.
  EXPECT_EQ(DATA_Attach(b, nullptr, c, 0), c);
  EXPECT_EQ(DATA_Get_Dad(c, nullptr), b);
  EXPECT_EQ(a->child, nullptr);
  EXPECT_EQ(DATA_Attach(c, nullptr, root, 0), nullptr) << "a node under its own descendant";
  EXPECT_EQ(DATA_Attach(a, nullptr, c, 4), nullptr) << "sibling b-level identifier 1:11 is in the way";
  // Removing b takes its child c along, so c must not be used or removed after this.
  EXPECT_EQ(DATA_Remove(library_, b, nullptr), 1);
  EXPECT_EQ(root->child, a);
  EXPECT_EQ(a->sibling, nullptr);
  // A path that leads nowhere removes nothing and returns 0, and the root is still there for the
  // next line.
  EXPECT_EQ(DATA_Remove(library_, root, missing), 0);
  EXPECT_EQ(DATA_Remove(library_, root, nullptr), 1);
}

TEST_F(TreeTest, ArraysOfEveryKind) {
  DATA_Node* node = DATA_Add(library_, nullptr, nullptr, DATA_MakeId(1, 1), nullptr, 0);
  DATA_Property* ints = DATA_Add_Prop(library_, node, nullptr, DATA_MakeId(5, 1, true), nullptr, 0);
  const uint32_t three[] = {10, 20, 30};
  EXPECT_EQ(PROP_Arr_Insert(library_, ints, 0, three, sizeof(three)), 12u);
  const uint32_t one = 15;
  // The array is now 10, 15, 20, 30, and the insert at 100 below puts another 15 at its end.
  EXPECT_EQ(PROP_Arr_Insert(library_, ints, 1, &one, 4), 4u);
  EXPECT_EQ(PROP_Arr_Insert(library_, ints, 100, &one, 4), 4u) << "past the end appends";
  EXPECT_EQ(PROP_Arr_Insert(library_, ints, 0, &one, 0), 0u);
  uint32_t out[5];
  // A null buffer asks for the size needed: five elements of 4 bytes are 20.
  EXPECT_EQ(PROP_Arr_Get_Items(ints, 0, nullptr, 0), 20u);
  // Ten bytes have room for two whole elements, so 15 and 20 are copied and 2 bytes stay unused.
  EXPECT_EQ(PROP_Arr_Get_Items(ints, 1, out, 10), 8u) << "whole elements only";
  EXPECT_EQ(out[0], 15u);
  EXPECT_EQ(out[1], 20u);
  EXPECT_EQ(PROP_Arr_Get_Items(ints, 5, out, 20), 0u);
  EXPECT_EQ(PROP_Arr_Delta(ints, 4), 1);
  EXPECT_EQ(PROP_Arr_Delta(ints, 0), 4);
  DATA_Property* strings = DATA_Add_Prop(library_, node, nullptr, DATA_MakeId(40, 2, true), nullptr, 0);
  EXPECT_EQ(PROP_Arr_Insert(library_, strings, 0, "abc", 3), 4u) << "a terminator is added";
  // For strings a size of 0 means "measure it", giving 2 + 1 = 3 bytes, whereas for the integers
  // above it inserts nothing.
  EXPECT_EQ(PROP_Arr_Insert(library_, strings, 1, "de", 0), 3u);
  char text[8];
  // String arrays are read one element at a time: the answer is 4 for "abc" with its terminator,
  // not 7 for both strings.
  EXPECT_EQ(PROP_Arr_Get_Items(strings, 0, nullptr, 0), 4u);
  EXPECT_EQ(PROP_Arr_Get_Items(strings, 1, text, sizeof(text)), 3u);
  EXPECT_STREQ(text, "de");
  DATA_Property* wide = DATA_Add_Prop(library_, node, nullptr, DATA_MakeId(41, 3, true), nullptr, 0);
  const uint16_t hi[] = {'h', 'i', 0};
  EXPECT_EQ(PROP_Arr_Insert(library_, wide, 0, hi, sizeof(hi)), 6u);
  EXPECT_EQ(PROP_Arr_Get_Items(wide, 0, text, 5), 4u) << "cut to an even size";
  DATA_Property* blocks = DATA_Add_Prop(library_, node, nullptr, DATA_MakeId(42, 4, true), nullptr, 0);
  EXPECT_EQ(PROP_Arr_Insert(library_, blocks, 0, "xyz", 3), 3u);
  // An empty block is not inserted: element 0 still yields bytes of "xyz" in the next check.
  EXPECT_EQ(PROP_Arr_Insert(library_, blocks, 0, "xyz", 0), 0u);
  EXPECT_EQ(PROP_Arr_Get_Items(blocks, 0, text, 2), 2u);
  EXPECT_EQ(PROP_Set_Val(library_, blocks, nullptr, 0), 0u);
  EXPECT_EQ(PROP_Arr_Count(blocks), 0u) << "no value empties the array";
  EXPECT_EQ(DATA_Add_Prop(library_, node, nullptr, DATA_MakeId(1, 5, true), nullptr, 0), nullptr)
      << "no arrays of type 1";
  EXPECT_EQ(DATA_Remove(library_, node, nullptr), 1);
}

TEST_F(TreeTest, LibraryRecordsAreSharedOnlyForTheSameValues) {
  DATA_LibraryContext_s* same = library_;
  // Asking again with the same hooks and context succeeds and needs no second close, since the
  // single one in TearDown must bring the count to 0.
  EXPECT_EQ(DATA_Init_Library(&same, Allocate, Release, &live_), 1);
  int other = 0;
  // Only the context differs here, and that is enough to be refused.
  EXPECT_EQ(DATA_Init_Library(&same, Allocate, Release, &other), 0);
  DATA_LibraryContext_s* none = nullptr;
  EXPECT_EQ(DATA_Deinit_Library(&none), 0);
}

TEST_F(TreeTest, TreeFilesThroughTheFileLayer) {
  testsupport::TempDir dir;
  treewrite::TreeSpec spec;
  DATA_Node* root = Parse(kEveryType, &spec);
  std::vector<uint8_t> file = treewrite::TreeFile(root, spec.header, spec.block);
  testsupport::WriteFile(dir.file("keys.vnd"), std::string(file.begin(), file.end()));
  // The smallest file: header of length 0, no check values, one bare node.
  const uint8_t bare[] = {'Q', 'V', 's', 'w', 0, 0, 0, 0, 0, 0, 0, 0, 0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0,
                          0, 1, 0, 0, 1, 1, 0, 0, 9};
  // The size is passed along because the bytes contain zeros, at which a plain C string would end.
  testsupport::WriteFile(dir.file("bare.vnd"), std::string(reinterpret_cast<const char*>(bare), sizeof(bare)));
  std::vector<uint8_t> bad = file;
  bad[1] = 'X';
  testsupport::WriteFile(dir.file("bad.vnd"), std::string(bad.begin(), bad.end()));
  TMoxFileIO* io = moxfio_Create();
  QVDT_LibraryContext_s* qvdt = nullptr;
  int qvdt_live = 0;
  ASSERT_EQ(QVDT_Init_Library(&qvdt, Allocate, Release, &qvdt_live, io), 1);
  // A null file layer is refused, and the library opened above stays usable for the calls that
  // follow.
  EXPECT_EQ(QVDT_Init_Library(&qvdt, Allocate, Release, &qvdt_live, nullptr), 0);
  char* header = nullptr;
  QVDT_Header record;
  ASSERT_EQ(QVDT_DeserializeHeader(qvdt, dir.file("keys.vnd").c_str(), &record, &header), 1);
  EXPECT_STREQ(header, "test tree");
  EXPECT_EQ(record.length, 9);
  // The header text comes from the library's allocator and belongs to the caller, so it goes back
  // through the matching release hook.
  qvdt->release(header, qvdt->context);
  DATA_Node* tree = nullptr;
  ASSERT_EQ(QVDT_Deserialize(qvdt, dir.file("bare.vnd").c_str(), &tree), 1);
  EXPECT_EQ(tree->child, nullptr);
  // A second file is attached under the first root.
  ASSERT_EQ(QVDT_Deserialize(qvdt, dir.file("keys.vnd").c_str(), &tree), 1);
  ASSERT_NE(tree->child, nullptr);
  EXPECT_EQ(DATA_Get_Id(tree->child, nullptr), DATA_MakeId(7, 1));
  DATA_Node* before = tree;
  EXPECT_EQ(QVDT_Deserialize(qvdt, dir.file("bad.vnd").c_str(), &tree), 0);
  EXPECT_EQ(QVDT_Deserialize(qvdt, dir.file("missing.vnd").c_str(), &tree), 0);
  // A failed load must leave the caller's tree as it was, both for a damaged file and for one that
  // does not exist.
  EXPECT_EQ(tree, before);
  // The tree was allocated through qvdt, so it is removed through that library's own data part.
  // Using library_ would lower the wrong counter.
  EXPECT_EQ(DATA_Remove(qvdt->data, tree, nullptr), 1);
  EXPECT_EQ(QVDT_Deinit_Library(&qvdt), 1);
  EXPECT_EQ(qvdt_live, 0);
  // The file layer is released last, after the library that was opened on it has been closed.
  moxfio_Release(io);
  DATA_Remove(library_, root, nullptr);
}

TEST_F(TreeTest, DescriptionErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"node 1:1\n  prop 5:2 nope\n", "line 2"},
      {"node 1:1\nnode 1:2\n", "one root"},
      {"node 1:1\n  node 1:2\n  node 1:2\n", "twice"},
      {"node 0:1\n", "bad identifier"},
      {"prop 5:1 1\n", "belongs under a node"},
      {"block 5\nnode 1:1\n", "block takes"},
      {"# nothing\n", "no root"},
  };
  for (const Case& c : cases) {
    treewrite::TreeSpec spec;
    std::string error;
    EXPECT_FALSE(treewrite::ParseTreeDescription(c.text, library_, spec, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
    // After an error there is no tree for the caller to remove, so nodes parsed before the bad
    // line have to be released by the parser.
    EXPECT_EQ(spec.root, nullptr);
  }
}

TEST_F(TreeTest, WriterToolBuildsAReadableFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("tree.txt"), kEveryType);
  const std::string tool = testsupport::BinaryDir() + "/engine/tools/vantor-treewrite";
  ASSERT_EQ(testsupport::RunCommand(testsupport::RunProgramScript() + " " + tool + " " + dir.file("tree.txt") + " " +
                                    dir.file("tree.vnd")),
            0);
  std::string bytes = testsupport::ReadFile(dir.file("tree.vnd"));
  treewrite::TreeSpec spec;
  DATA_Node* root = Parse(kEveryType, &spec);
  std::vector<uint8_t> expected = treewrite::TreeFile(root, spec.header, spec.block);
  // The tool runs as a separate program and must write the same bytes that the writer functions
  // give inside this process.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  DATA_Remove(library_, root, nullptr);
  testsupport::WriteFile(dir.file("bad.txt"), "node 1:1\nnode 1:2\n");
  EXPECT_NE(testsupport::RunCommand(testsupport::RunProgramScript() + " " + tool + " " + dir.file("bad.txt") + " " +
                                    dir.file("bad.vnd") + " 2>/dev/null"),
            0);
  // A description with two roots must fail before any output file is left behind.
  EXPECT_FALSE(testsupport::FileExists(dir.file("bad.vnd")));
}
