// Memory files over block lists and files over System V segments.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/moxio/TFile.h"
#include "engine/moxio/TMemFile.h"
#include "engine/moxio/TShmFile.h"
#include "tests/engine/moxio/MoxioTestSupport.h"

namespace {

using moxiotest::ContextTest;
using moxiotest::Pattern;

// A caller's list of blocks of the given lengths filled from `bytes`.
struct CallerList {
  // The next pointers and params.first point into this vector, so it gets its full length in the
  // constructor and must not be resized or copied along with the struct afterwards.
  std::vector<moxio::TMemList> nodes;
  // One contiguous buffer behind all the blocks. A read across blocks can be compared with a plain
  // substring of it, and a write through the file shows up in it.
  std::string bytes;
  moxio::TMemListScanParams params;

  // Lengths {100, 200, 50} put the blocks at offsets 0, 100 and 300 of `bytes`. The file size is
  // passed separately and need not equal their sum.
  CallerList(const std::vector<uint32_t>& lengths, uint32_t size) : nodes(lengths.size()) {
    uint32_t total = 0;
    for (uint32_t l : lengths) total += l;
    // Must come before the loop, which stores pointers into this buffer; assigning the string
    // later could move its storage.
    bytes = Pattern(total, 5);
    uint32_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      nodes[i].length = lengths[i];
      nodes[i].data = &bytes[at];
      nodes[i].next = i + 1 < lengths.size() ? &nodes[i + 1] : nullptr;
      at += lengths[i];
    }
    params = moxio::TMemListScanParams();
    params.first = nodes.empty() ? nullptr : &nodes[0];
    params.size = size;
    params.logical_name = "caller object";
  }
};

// Returns the bytes actually read, so a request past the end gives a shorter string and one at the
// end gives "". The read is still expected to succeed then. The file's position is moved and not
// put back.
std::string ReadFrom(moxio::IFile* file, int position, unsigned long count) {
  file->SetPosition(position, moxio::eMoveBegin);
  std::string out(count, '\0');
  unsigned long done = 0;
  EXPECT_TRUE(file->Read(&out[0], count, &done));
  out.resize(done);
  return out;
}

TEST(MemFile, BlockIndexLocatesOffsetsByBisectionOrDivision) {
  struct Case {
    std::vector<uint32_t> lengths;
    uint32_t offset;
    int index;
  } const cases[] = {
      {{100, 200, 50}, 0, 0},    {{100, 200, 50}, 99, 0},  {{100, 200, 50}, 100, 1},
      {{100, 200, 50}, 299, 1},  {{100, 200, 50}, 300, 2}, {{100, 200, 50}, 349, 2},
      {{100, 200, 50}, 350, -1}, {{64, 64, 64, 64}, 191, 2}, {{64, 64, 64, 64}, 256, -1},
      {{}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    CallerList list(c.lengths, 0);
    // The index is given the address of the list's head pointer and not params.size, which is why
    // the list can be built with size 0.
    moxio::TMemListEx index(&list.params.first, nullptr, nullptr);
    ASSERT_TRUE(index.build_index());
    EXPECT_EQ(c.index, index.find_num_index(c.offset));
    // Only the 64-byte lists have equal blocks, where division finds the block: 191 / 64 = 2.
    // Offset 256 would divide to 4, one past the last index, so it must give -1. Unequal and empty
    // lists report a uniform length of 0.
    bool equal = !c.lengths.empty() && c.lengths[0] == 64;
    EXPECT_EQ(equal ? 64u : 0u, index.uniform_length());
  }
}

TEST(MemFile, CallerListReadsInOrderAcrossBlocks) {
  CallerList list({100, 200, 50}, 350);
  moxio::TMemFile* file = moxio::TMemFile::Create(&list.params);
  ASSERT_NE(nullptr, file);
  EXPECT_STREQ("caller object", file->GetLogicalFilename());
  EXPECT_TRUE(ReadFrom(file, 0, 1000) == list.bytes);
  // Takes the last 10 bytes of the first block, all 200 of the second and the first 20 of the
  // third.
  EXPECT_TRUE(ReadFrom(file, 90, 230) == list.bytes.substr(90, 230));
  EXPECT_EQ("", ReadFrom(file, 350, 10));
  // A nonzero start value shows that the failing read itself sets the count to 0.
  unsigned long done = 7;
  file->SetPosition(0, moxio::eMoveBegin);
  EXPECT_FALSE(file->Read(nullptr, 5, &done));
  EXPECT_EQ(0u, done);
  delete file;
}

// Without allocate and free functions the caller's blocks can be read and
// overwritten but the file cannot grow.
TEST(MemFile, CallerListWithoutAllocatorCannotGrow) {
  CallerList list({100, 200}, 300);
  moxio::TMemFile* file = moxio::TMemFile::Create(&list.params);
  ASSERT_NE(nullptr, file);
  file->SetPosition(95, moxio::eMoveBegin);
  unsigned long done = 0;
  EXPECT_TRUE(file->Write("XXXXXXXXXX", 10, &done));
  // The write straddles the blocks, five bytes in each, and lands in the caller's own memory.
  EXPECT_EQ(std::string(10, 'X'), list.bytes.substr(95, 10));
  file->SetPosition(295, moxio::eMoveBegin);
  // 295 + 10 is 305, past the 300 bytes the blocks hold, so the write fails and the caller's size
  // stays as it was.
  EXPECT_FALSE(file->Write("0123456789", 10, &done));
  EXPECT_EQ(300u, list.params.size);
  delete file;
  // Deleting the file must leave the caller's nodes linked as they were, since the caller still
  // owns them.
  EXPECT_EQ(&list.nodes[1], list.nodes[0].next);
  EXPECT_EQ(nullptr, list.nodes[1].next);
}

// Blocks handed out and not yet freed. It is global because the list's callbacks are plain
// functions with no context argument.
int g_allocations = 0;
void* CountedAllocate(unsigned size) {
  ++g_allocations;
  return std::malloc(size);
}
void CountedFree(void* block) {
  --g_allocations;
  std::free(block);
}

// With the caller's functions a "meml://" file appends blocks to the
// caller's list and leaves them there with the final size.
TEST_F(ContextTest, MemListNameGrowsTheCallersList) {
  CallerList list({100}, 100);
  list.params.allocate = &CountedAllocate;
  list.params.free = &CountedFree;
  char name[64];
  // The name is the only thing that leads create_file to the descriptor, so `list` has to stay in
  // place until the file is closed.
  ASSERT_GT(moxio::make_address_name(name, sizeof(name), "meml://", &list.params), 0);
  moxio::TFile* file = moxio::create_file(io_, name, moxio::eOpenExisting, moxio::eAccessReadWrite);
  ASSERT_NE(nullptr, file);
  EXPECT_STREQ("caller object", file->LogicalName());
  // Position 100 is the end of the caller's block, so the write through the TFile below appends
  // instead of overwriting.
  file->Implementation()->SetPosition(100, moxio::eMoveBegin);
  unsigned long done = 0;
  std::string more = Pattern(5000, 9);
  ASSERT_TRUE(file->Write(more.data(), more.size(), &done));
  EXPECT_EQ(5100u, list.params.size);
  EXPECT_TRUE(ReadFrom(file->Implementation(), 100, 5000) == more);
  EXPECT_TRUE(file->Close());

  std::string gathered;
  int blocks = 0;
  for (moxio::TMemList* b = list.params.first; b != nullptr; b = b->next, ++blocks) {
    gathered.append(static_cast<char*>(b->data), b->length);
  }
  EXPECT_EQ(3, blocks);  // the caller's block and two of 4096 bytes
  // The two added blocks have room for 8192 bytes but only 5000 were written, so the unused tail
  // is cut off before comparing.
  EXPECT_TRUE(gathered.substr(0, 5100) == list.bytes + more);
  // Starts after the first node, which belongs to the vector and was never allocated here. Each
  // added block is two allocations, the data and its node, and `next` is read before the node is
  // freed.
  for (moxio::TMemList* b = list.nodes[0].next; b != nullptr;) {
    moxio::TMemList* next = b->next;
    CountedFree(b->data);
    CountedFree(b);
    b = next;
  }
  EXPECT_EQ(0, g_allocations);
}

TEST_F(ContextTest, TempMemoryFileKeepsBlocksForItsSize) {
  moxfio_set_max_memfiles_size(io_, 1 << 20);
  moxio::TTempMemFile* file = moxio::TTempMemFile::Create(&io_->Budget());
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(nullptr, file->GetLogicalFilename());
  unsigned long done = 0;
  ASSERT_TRUE(file->Write(Pattern(5000).data(), 5000, &done));
  // Counts the file's blocks by asking for buffer 0, 1, 2 and so on until the call fails or gives
  // no data.
  auto stretches = [file]() {
    int n = 0;
    const void* data = nullptr;
    while (file->GetDataBuffer(n, &data, nullptr) && data != nullptr) ++n;
    return n;
  };
  EXPECT_EQ(2, stretches());
  uint32_t two_blocks = io_->Budget().GetUsedMemory();
  EXPECT_EQ(file->GetTempSize(), two_blocks);
  // A lower bound, as the budget may also be charged for more than the block data.
  EXPECT_GE(two_blocks, 2u * 4096);

  struct Cut {
    int size;
    // The cuts run on one file, each shorter than the last. 4097 bytes still need a second block,
    // 4096 fit exactly in one, and size 0 keeps none.
    int blocks;
  } const cuts[] = {{4097, 2}, {4096, 1}, {1, 1}, {0, 0}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.size);
    file->SetPosition(cut.size, moxio::eMoveBegin);
    // The file is cut at its current position, so the move has to come first.
    ASSERT_TRUE(file->SetEndOfFile());
    EXPECT_EQ(static_cast<uint32_t>(cut.size), file->GetSize());
    EXPECT_EQ(cut.blocks, stretches());
  }
  EXPECT_EQ(0u, io_->Budget().GetUsedMemory());
  EXPECT_EQ(0u, file->GetTempSize());

  // A gap left by a write past the end reads as zeros, also where the
  // block still holds bytes cut off before.
  file->SetPosition(10, moxio::eMoveBegin);
  ASSERT_TRUE(file->Write("z", 1, &done));
  EXPECT_EQ(std::string(10, '\0') + "z", ReadFrom(file, 0, 100));
  file->SetPosition(0, moxio::eMoveBegin);
  ASSERT_TRUE(file->Write(std::string(100, 'x').data(), 100, &done));
  file->SetPosition(50, moxio::eMoveBegin);
  ASSERT_TRUE(file->SetEndOfFile());
  file->SetPosition(80, moxio::eMoveBegin);
  ASSERT_TRUE(file->Write("y", 1, &done));
  // The cut at 50 and the write at 80 leave bytes 50 to 79 as the gap. They held 'x' before and
  // must now read as zeros, in a file of 81 bytes.
  EXPECT_EQ(std::string(50, 'x') + std::string(30, '\0') + "y", ReadFrom(file, 0, 100));
  delete file;
  EXPECT_EQ(0u, io_->Budget().GetUsedMemory());
}

// A memory file's position is a 32-bit counter: a move below 0 or past
// 4 GiB - 1 fails and leaves it, and the end of a write is checked in 64
// bits, so a position near 4 GiB cannot wrap around to shrink the file and
// write outside its blocks.
TEST_F(ContextTest, MemoryFileRefusesAWrappingWrite) {
  moxfio_set_max_memfiles_size(io_, 1 << 20);
  moxio::TTempMemFile* file = moxio::TTempMemFile::Create(&io_->Budget());
  ASSERT_NE(nullptr, file);
  unsigned long done = 0;
  ASSERT_TRUE(file->Write(Pattern(64).data(), 64, &done));
  struct Move {
    int64_t offset;
    moxio::EMoveMethod method;
    int64_t result;
  } const moves[] = {
      {-16, moxio::eMoveBegin, -1},   {-65, moxio::eMoveEnd, -1},         {-64, moxio::eMoveEnd, 0},
      {0x100000000, moxio::eMoveBegin, -1}, {0xFFFFFFFF - 63, moxio::eMoveEnd, -1},
      {0xFFFFFFFF - 64, moxio::eMoveEnd, 0xFFFFFFFF}, {1, moxio::eMoveCurrent, -1},
      {INT64_MIN, moxio::eMoveCurrent, -1}, {INT64_MAX, moxio::eMoveCurrent, -1},
  };
  // The order of the moves matters, as each starts from the position the previous one left. From
  // the end at 64, adding 0xFFFFFFFF - 64 reaches exactly 0xFFFFFFFF, so the next move by 1 fails.
  // INT64_MAX from there would overflow even 64 bits.
  for (const Move& m : moves) {
    SCOPED_TRACE(m.offset);
    const int64_t before = file->GetPosition();
    EXPECT_EQ(m.result, file->SetPosition(m.offset, m.method));
    EXPECT_EQ(m.result < 0 ? before : m.result, file->GetPosition());
  }
  ASSERT_EQ(0xFFFFFFF0, file->SetPosition(-15, moxio::eMoveCurrent));
  // 0xFFFFFFF0 + 32 is 0x100000010, which would be 16 in 32 bits, less than the current size of
  // 64.
  EXPECT_FALSE(file->Write(Pattern(32, 3).data(), 32, &done));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(64u, file->GetSize());
  EXPECT_TRUE(ReadFrom(file, 0, 64) == Pattern(64));
  delete file;
}

// A System V segment that lives for one test.
class Segment {
 public:
  explicit Segment(size_t size) {
    // IPC_EXCL makes shmget fail on a key already in use, and the loop then tries the next one. It
    // is entered because id_ starts at -1.
    for (key_t key = static_cast<key_t>(0x51000000 | (getpid() & 0xFFFFF)); id_ < 0; ++key) {
      id_ = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
      key_ = key;
    }
    address_ = static_cast<unsigned char*>(shmat(id_, nullptr, 0));
  }
  ~Segment() {
    shmdt(address_);
    // A System V segment outlives its process unless it is removed; removal takes effect once the
    // last attachment is gone.
    shmctl(id_, IPC_RMID, nullptr);
  }
  uint32_t key() const { return static_cast<uint32_t>(key_); }
  unsigned char* bytes() const { return address_; }

 private:
  int id_ = -1;
  key_t key_ = 0;
  unsigned char* address_ = nullptr;
};

TEST_F(ContextTest, SharedMemoryFileNeverGrowsByWriting) {
  Segment segment(4096);
  std::memset(segment.bytes(), 'a', 4096);
  // The file is 100 bytes long in a segment of 4096, so a write past its end would hit mapped
  // memory without crashing. The test therefore compares the whole segment.
  moxio::TShmScanParams params{segment.key(), 100, "shared object"};
  char name[64];
  ASSERT_GT(moxio::make_address_name(name, sizeof(name), "shm://", &params), 0);
  moxio::TFile* file = moxio::create_file(io_, name, moxio::eOpenExisting, moxio::eAccessReadWrite);
  ASSERT_NE(nullptr, file);
  moxio::IFile* shm = file->Implementation();
  EXPECT_STREQ("shared object", file->LogicalName());

  struct Case {
    int64_t position;
    unsigned long count;
    bool accepted;
  } const cases[] = {
      {95, 5, true}, {95, 10, false}, {100, 1, false}, {0xFFFFFFF0, 32, false}, {0xFFFFFFFF, 2, false}, {0, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    std::string before(reinterpret_cast<char*>(segment.bytes()), 4096);
    // Moving past the end is allowed; it is the write that must refuse. In 32 bits, 0xFFFFFFF0 +
    // 32 would wrap to 16 and 0xFFFFFFFF + 2 to 1, both inside the file.
    ASSERT_EQ(c.position, shm->SetPosition(c.position, moxio::eMoveBegin));
    std::string data(c.count, 'W');
    unsigned long done = 0;
    EXPECT_EQ(c.accepted, file->Write(data.data(), c.count, &done));
    EXPECT_EQ(100u, params.size);
    if (!c.accepted) {
      EXPECT_EQ(0u, done);
      EXPECT_TRUE(before == std::string(reinterpret_cast<char*>(segment.bytes()), 4096));
    }
  }
  EXPECT_EQ(std::string(100, 'W'), ReadFrom(shm, 0, 4096));

  // The end moves anywhere within the segment, never past it.
  shm->SetPosition(200, moxio::eMoveBegin);
  EXPECT_TRUE(shm->SetEndOfFile());
  // The new end is written back to the caller's descriptor.
  EXPECT_EQ(200u, params.size);
  shm->SetPosition(4097, moxio::eMoveBegin);
  EXPECT_FALSE(shm->SetEndOfFile());
  EXPECT_EQ(200u, shm->GetSize());
  const void* data = nullptr;
  unsigned length = 0;
  EXPECT_TRUE(shm->GetDataBuffer(0, &data, &length));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(200u, length);
  EXPECT_EQ(0, std::memcmp(segment.bytes(), data, 200));  // the same segment, attached again
  EXPECT_TRUE(file->Close());

  // A descriptor larger than the segment, or an unknown key, makes no file.
  moxio::TShmScanParams too_big{segment.key(), 5000, nullptr};
  EXPECT_EQ(nullptr, moxio::TShmFile::Create(&too_big));
  // The segment's key search starts with bits 20 to 23 clear, so flipping them gives a key well
  // away from it, such as 0x51F00123 for 0x51000123.
  moxio::TShmScanParams missing{segment.key() ^ 0x00F00000u, 1, nullptr};
  EXPECT_EQ(nullptr, moxio::TShmFile::Create(&missing));
}

}  // namespace
