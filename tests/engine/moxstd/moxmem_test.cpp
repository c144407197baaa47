#include "engine/moxstd/moxmem.h"

#include <gtest/gtest.h>

#include <cstdint>

// Lets the sanitizer build answer an impossible request with null, as the
// plain allocator does, so the out-of-memory path can be driven.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct CountingNotifier : INotification_libmoxmem {
  int calls = 0;
  void OutOfResource(EResource resource) override {
    EXPECT_EQ(eResourceMemory, resource);
    ++calls;
  }
};

// Larger than any address space: no allocator can grant it.
const size_t kImpossible = SIZE_MAX - 4096;

TEST(MoxMem, FailedRequestsTellTheNotifierOnceEach) {
  ASSERT_EQ(1, libmoxmem_Initialize());
  CountingNotifier notifier;
  moxmem_set_notifier(&notifier);
  EXPECT_EQ(nullptr, mox_allocate_memory(kImpossible));
  EXPECT_EQ(nullptr, moxstd::mox_allocate_memory(kImpossible));
  EXPECT_EQ(2, notifier.calls);

  char* copy = mox_strdup("text");
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("text", copy);
  mox_free_memory(copy);
  mox_free_memory(nullptr);
  EXPECT_EQ(2, notifier.calls);

  moxmem_set_notifier(nullptr);
  EXPECT_NE(&notifier, moxmem_get_notifier());
  EXPECT_EQ(nullptr, mox_allocate_memory(kImpossible));
  EXPECT_EQ(2, notifier.calls);
  libmoxmem_Finalize();
}

TEST(MoxMem, RecordIsCountedAndFinalizingTwiceFreesItOnce) {
  ASSERT_EQ(1, libmoxmem_Initialize());
  ASSERT_EQ(1, libmoxmem_Initialize());
  CountingNotifier notifier;
  moxmem_set_notifier(&notifier);
  libmoxmem_Finalize();
  EXPECT_EQ(&notifier, moxmem_get_notifier());  // one user left
  libmoxmem_Finalize();
  EXPECT_EQ(nullptr, moxmem_get_notifier());
  libmoxmem_Finalize();  // nothing left to free
  EXPECT_EQ(nullptr, moxmem_get_notifier());

  // Without a record nobody is told, and nothing breaks.
  moxmem_set_notifier(&notifier);
  EXPECT_EQ(nullptr, mox_allocate_memory(kImpossible));
  EXPECT_EQ(0, notifier.calls);
}

}  // namespace
