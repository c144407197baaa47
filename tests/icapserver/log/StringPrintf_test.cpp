/*
 * Checks that formatted text comes back whole when short and is cut after 32767 characters.
 */
#include "icapserver/log/StringPrintf.h"

#include <gtest/gtest.h>

TEST(StringPrintfTest, FormatsAndCutsAt32767) {
  EXPECT_EQ("a 12 b", string_printf("a %d %s", 12, "b"));
  std::string big(40000, 'z');
  std::string out = string_printf("%s", big.c_str());
  EXPECT_EQ(32767u, out.size());
  EXPECT_EQ(std::string(32767, 'z'), out);
}
