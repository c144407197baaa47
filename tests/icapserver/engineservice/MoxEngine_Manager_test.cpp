/*
 * Checks the engine client's construction rules, its refusals while it is not initialised, and the
 * defaults and copying of the check result record. Expected failures pass through Outcome, which
 * folds the error's code and text into one string, so a single comparison covers both. The tests
 * share one process and a second live client is refused, so each client must be gone before the
 * next one is made.
 */
#include "icapserver/engineservice/MoxEngine_Manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "icapserver/engineservice/MoxCheckResult.h"

namespace {

// "ok", or the MoxEngineError raised as "code text".
template <class Call>
std::string Outcome(Call call) {
  try {
    call();
    return "ok";
  } catch (const MoxEngineError& e) {
    return std::to_string(e.code) + " " + e.text;
  }
}

TEST(EngineClientTest, WithoutTheEngineServiceNothingLoads) {
  MoxEngine_Manager client(MOX_POLICY_LOCAL, 0, "/var/db/bases");
  EXPECT_EQ("2 Client manager was not inited", Outcome([&] { client.LoadBases(MOX_BASES_EXTENDED); }));
  // No daemon was started in this process: there is nobody to announce to.
  EXPECT_EQ(0u, Outcome([&] { client.Init(); }).find("2 Cannot "));
  // The failed Init leaves the client as it was: this overload gives the same refusal as before,
  // and the path set at construction is kept.
  EXPECT_EQ("2 Client manager was not inited", Outcome([&] { client.LoadBases("/srv/bases", MOX_BASES_STANDARD); }));
  EXPECT_EQ("/var/db/bases", client.BasesPath());
  const MoxBasesInfo& info = client.GetBasesInfo();
  EXPECT_EQ("", info.name);
  EXPECT_EQ(0u, info.record_count);
}

TEST(EngineClientTest, OneClientPerProcess) {
  std::unique_ptr<MoxEngine_Manager> first(new MoxEngine_Manager(MOX_POLICY_LOCAL, 0, "/b"));
  // Code 1 comes with an empty text, hence the trailing blank in "1 ".
  EXPECT_EQ("1 ", Outcome([] { MoxEngine_Manager second(MOX_POLICY_LOCAL, 0, "/b"); }));
  // The instance check comes before the policy check.
  EXPECT_EQ("1 ", Outcome([] { MoxEngine_Manager second(MOX_POLICY_NETWORK, 0, "/b"); }));

  // A forked child may make its own; the inherited one stays the parent's.
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    const std::string made = Outcome([] { MoxEngine_Manager own(MOX_POLICY_LOCAL, 0, "/b"); });
    // _exit skips destructors and exit handlers, so the child neither destroys the inherited
    // client nor flushes the test output a second time.
    _exit(made == "ok" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Only with the slot free does the policy error 17 show; the last line proves that a refused
  // constructor does not occupy the slot.
  first.reset();
  EXPECT_EQ("17 ", Outcome([] { MoxEngine_Manager other(MOX_POLICY_LOCAL_NETWORK, 0, "/b"); }));
  EXPECT_EQ("ok", Outcome([] { MoxEngine_Manager again(MOX_POLICY_LOCAL, 0, "/b"); }));
}

TEST(CheckResultTest, UnfilledRecordIsAFailedScanAndCopiesAreWhole) {
  const MoxCheckResult unfilled;
  EXPECT_EQ(MOX_RES_ERROR, unfilled.verdict);
  EXPECT_EQ(0u, unfilled.flag);
  EXPECT_TRUE(unfilled.infected_names.empty());

  MoxCheckResult result;
  result.flag = 1;
  result.verdict = MOX_RES_CURED;
  result.warning_names = {"w"};
  result.infected_names = {"i1", "i2"};
  result.suspicious_names = {"s"};
  // The empty middle name must survive the copy, since blank splitting can produce one.
  result.cured_names = {"c1", "", "c2"};
  const MoxCheckResult copy(result);
  EXPECT_EQ(1u, copy.flag);
  EXPECT_EQ(MOX_RES_CURED, copy.verdict);
  EXPECT_EQ(result.warning_names, copy.warning_names);
  EXPECT_EQ(result.infected_names, copy.infected_names);
  EXPECT_EQ(result.suspicious_names, copy.suspicious_names);
  EXPECT_EQ(result.cured_names, copy.cured_names);
}

}  // namespace
