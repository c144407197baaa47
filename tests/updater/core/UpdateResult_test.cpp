/*
 * Checks the table of result codes, the text lookup over it and the sorting of codes into success,
 * network failure and data failure. The lookup must also answer for codes without a row. The loops
 * cover whole ranges, so a new or moved code has to be entered here too.
 */
#include "updater/core/UpdateResult.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(UpdateResultTest, TextsAtTheEdgesOfTheTable) {
  // Codes 14, 60 and -1 have no row, and the two extremes of int show that the number is printed
  // in full with its sign.
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "DEPRECATE_1"},
      {13, "DEPRECATE_13"},
      {14, "unknown error code 14"},
      {15, "Incorrect product configuration"},
      {19, "Operation canceled"},
      {22, "Index file damaged. File is not valid XML structure or does not exist"},
      {38, "Connection to source can not be established"},
      {43, "Invalid file date"},
      {44, "Update source selected"},
      {59, "All files downloaded. Replacing files"},
      {60, "unknown error code 60"},
      {-1, "unknown error code -1"},
      {-2147483647 - 1, "unknown error code -2147483648"},
      {2147483647, "unknown error code 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.text, UpdateResultText(c.code));
  }
}

TEST(UpdateResultTest, TableIsAscendingWithoutFourteenAndRetiredCodesNamed) {
  const std::set<int> retired = {1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 16, 23, 24, 25, 26, 29, 31, 37, 40};
  // With strictly rising codes from 0 to 59 and 14 left out, 59 rows mean that no other code is
  // missing.
  ASSERT_EQ(59u, UpdateResultTableSize);
  int previous = -1;
  for (size_t i = 0; i < UpdateResultTableSize; ++i) {
    const UpdateResultRow& row = UpdateResultTable[i];
    EXPECT_GT(row.code, previous);
    EXPECT_NE(14, row.code);
    EXPECT_LE(row.code, 59);
    previous = row.code;
    bool is_retired = std::string(row.text).rfind("DEPRECATE_", 0) == 0;
    EXPECT_EQ(retired.count(row.code) == 1, is_retired) << row.code;
    if (is_retired) {
      EXPECT_EQ("DEPRECATE_" + std::to_string(row.code), row.text);
    }
  }
}

TEST(UpdateResultTest, ResultClasses) {
  // Starts and ends one step outside the table, where each class must say no.
  for (int code = -1; code <= 60; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(code == 0 || code == 10 || code == 20 || code == 35, IsSuccessResult(code));
    const std::set<int> network = {28, 30, 32, 33, 34, 38, 41, 42};
    const std::set<int> data = {6, 17, 21, 22, 43};
    EXPECT_EQ(network.count(code) == 1, IsNetworkFailure(code));
    EXPECT_EQ(data.count(code) == 1, IsDataFailure(code));
  }
}

}  // namespace
