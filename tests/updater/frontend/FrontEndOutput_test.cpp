/*
 * Checks how front-end messages are split between standard output and the report log, that the
 * banner appears once, and how core results become exit codes. The message tests point ReportLog
 * at a scratch file, capture standard output and compare both sides, because the output mode and
 * the report level filter them separately.
 */
#include "updater/frontend/FrontEndOutput.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/updater/frontend/FrontEndTestSupport.h"

namespace {

// The table covers every pair of the three modes and three marks, and each pair is tried on
// IsEchoed and then on FrontLog, which must agree.
TEST(FrontEndOutputTest, EchoRulePerOutputMode) {
  const struct {
    int mode;
    EchoMark mark;
    bool printed;
  } cases[] = {
      {kOutputNormal, kPrintForFailures, true},     {kOutputNormal, kPrintInNormalMode, true},
      {kOutputNormal, kLogOnly, false},             {kOutputErrorsOnly, kPrintForFailures, true},
      {kOutputErrorsOnly, kPrintInNormalMode, false}, {kOutputErrorsOnly, kLogOnly, false},
      {kOutputQuiet, kPrintForFailures, false},     {kOutputQuiet, kPrintInNormalMode, false},
      {kOutputQuiet, kLogOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", mark " + std::to_string(c.mark));
    EXPECT_EQ(c.printed, IsEchoed(c.mark, c.mode));
    frontendtest::ScopedReportLog log;
    // Set after the ScopedReportLog is made, because its constructor puts the mode back to normal.
    OutputMode = c.mode;
    testing::internal::CaptureStdout();
    FrontLog(c.mark, 9, "line %d of %s", 7, "mode");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.printed ? "line 7 of mode\n" : "", printed);
    // The log gets the line whatever the mode, with the stamp and level letter.
    EXPECT_NE(std::string::npos, log.Text().find(" D] line 7 of mode\n")) << log.Text();
  }
}

TEST(FrontEndOutputTest, LinesAboveTheReportLevelAreStillPrinted) {
  frontendtest::ScopedReportLog log;
  // Level 2 keeps the level 3 line out of the log but not off the screen; the level 0 line reaches
  // both.
  ReportLog.SetReportLevel(2);
  testing::internal::CaptureStdout();
  FrontLog(kPrintInNormalMode, 3, "Configuration file: %s", "/etc/x.conf");
  FrontLog(kPrintForFailures, 0, "Terminating updater");
  EXPECT_EQ("Configuration file: /etc/x.conf\nTerminating updater\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(std::string::npos, log.Text().find("Configuration file"));
  EXPECT_NE(std::string::npos, log.Text().find(" F] Terminating updater"));
}

// The only caller of PrintBanner in this binary, so its first call here is
// the first of the process (a repeated run of the binary cannot pass it).
TEST(FrontEndOutputTest, BannerOncePerProcess) {
  frontendtest::ScopedReportLog log;
  testing::internal::CaptureStdout();
  PrintBanner();
  PrintBanner();
  EXPECT_EQ("Velmora Tidewell 5.5.38/RELEASE build #35\n", testing::internal::GetCapturedStdout());
  std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find(" I] Velmora Tidewell 5.5.38/RELEASE build #35\n"));
  EXPECT_EQ(text.find("Velmora"), text.rfind("Velmora"));
}

// The values sit around the edges: 43 gives 10 but 44 gives 0, and 10, 20 and 36 give 0 while 9,
// 21 and 37 give 10. Negative and extreme values give 0.
TEST(FrontEndOutputTest, CoreResultToExitCode) {
  const struct {
    int result;
    int exit_code;
  } cases[] = {
      {0, 1},  {35, 1},  {10, 0},  {20, 0},  {36, 0},      {1, 10},     {9, 10},
      {21, 10}, {27, 10}, {34, 10}, {37, 10}, {43, 10},     {44, 0},     {59, 0},
      {-1, 0}, {-43, 0}, {INT_MIN, 0}, {INT_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(c.exit_code, CoreResultToExitCode(c.result));
  }
}

}  // namespace
