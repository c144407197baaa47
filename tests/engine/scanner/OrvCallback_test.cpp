/*
 * Checks how a callback triple (a question function, a rotate function and a context pointer)
 * forwards calls to its host. One test covers null or unset functions; the other installs
 * recording functions and compares what they stored with what was passed in. Both recorders write
 * through the context pointer, so they need a live context.
 */
#include "engine/scanner/OrvCallback.h"

#include <gtest/gtest.h>

#include <vector>

// Must stay outside the unnamed namespace: the callback signatures refer to this global type.
struct OrvCallbackEx_Context_s {
  std::vector<uint32_t> codes;
  std::vector<moxptr_t> arguments;
  int rotations = 0;
  int answer = 0;
};

namespace {

int Record(OrvCallbackEx_Context_s* context, uint32_t code, moxptr_t argument) {
  context->codes.push_back(code);
  context->arguments.push_back(argument);
  return context->answer;
}

int Rotate(OrvCallbackEx_Context_s* context, moxptr_t /*argument*/) {
  ++context->rotations;
  return 99;
}

// A triple without functions answers every question with 0: no action, no
// skip, no retry.
TEST(OrvCallback, MissingFunctionsAnswerZero) {
  const uint32_t questions[] = {ORV_CB_ASK_ACTION, ORV_CB_ASK_DELETE, ORV_CB_PROCESS_NAME, ORV_CB_BEFORE_MATCH,
                                ORV_CB_CHECK_SIGNATURE, ORV_CB_BASE_MISSING, ORV_CB_SET_MISSING};
  TOrvCallbackEx defaults;
  TOrvCallbackEx nulls(nullptr, nullptr, nullptr);
  TOrvCallbackEx reset(&Record, &Rotate, nullptr);
  // Set returns the rotate function now in force, not the one it replaced: NoRotate stands in for
  // null.
  EXPECT_EQ(&TOrvCallbackEx::NoRotate, reset.Set(nullptr, nullptr, nullptr));
  for (uint32_t code : questions) {
    SCOPED_TRACE(code);
    for (const TOrvCallbackEx* triple : {&defaults, &nulls, &reset}) {
      // Had Record survived the reset, it would dereference the null context here.
      EXPECT_EQ(0, triple->Call(code, static_cast<moxptr_t>(0)));
      triple->Rotate(static_cast<moxptr_t>(0));
      EXPECT_EQ(nullptr, triple->GetCallbackContext());
    }
  }
}

// Code, argument and context reach the host unchanged; an address argument
// keeps every bit of the pointer in both builds.
TEST(OrvCallback, HostSeesCodeArgumentAndContextUnchanged) {
  OrvCallbackEx_Context_s host;
  host.answer = ORV_ANSWER_SKIP;
  TOrvCallbackEx triple;
  EXPECT_EQ(&Rotate, triple.Set(&Record, &Rotate, &host));
  EXPECT_EQ(&Record, triple.GetCallback());
  EXPECT_EQ(&Rotate, triple.GetCallback_Rotate());
  EXPECT_EQ(&host, triple.GetCallbackContext());

  const char* name = "member.exe";
  EXPECT_EQ(ORV_ANSWER_SKIP, triple.Call(ORV_CB_PROCESS_NAME, name));
  // The comma discards the answer; this call matters for the argument it records, read back as
  // arguments[1].
  EXPECT_EQ(0, (triple.Call(ORV_CB_RESOURCE_LIMIT, ORV_LIMIT_STACK), 0));
  triple.Rotate(&host);
  TOrvCallbackEx copy = triple;  // held by value
  // The copy carries the same context pointer, so this becomes the host's third record.
  copy.Call(ORV_CB_OBJECT_DONE, &host);

  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(3u, host.codes.size());
  EXPECT_EQ(ORV_CB_PROCESS_NAME, host.codes[0]);
  EXPECT_EQ(name, mox_ptr_cast<const char>(host.arguments[0]));
  EXPECT_EQ(ORV_LIMIT_STACK, host.arguments[1]);
  EXPECT_EQ(&host, mox_ptr_cast<OrvCallbackEx_Context_s>(host.arguments[2]));
  EXPECT_EQ(1, host.rotations);
}

}  // namespace
