/*
 * Drives a list whose links are embedded in the elements, so list calls take and return link
 * pointers and the helpers cast them back to Item to reach the value. One walk from begin() to
 * end() along next yields the order that each step is checked against.
 */
#include "engine/moxstd/TList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The casts in Values and HasValue hold only while link stays at offset zero.
struct Item {
  moxstd::TListElement_Link link;  // first member: the element is its link
  int value;
};

std::vector<int> Values(moxstd::TList_Base& list) {
  std::vector<int> values;
  for (moxstd::TListElement_Link* l = list.begin(); l != list.end(); l = l->next) {
    values.push_back(reinterpret_cast<Item*>(l)->value);
  }
  return values;
}

bool HasValue(moxstd::TListElement_Link* link, void* context) {
  return reinterpret_cast<Item*>(link)->value == *static_cast<int*>(context);
}

TEST(TList, LinksErasesFindsAndClearsWithoutOwning) {
  moxstd::TList_Base list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(0u, list.size());
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(1, list.insert_after(&a.link, list.end()));   // front
  EXPECT_EQ(1, list.insert_before(&c.link, list.end()));  // back
  EXPECT_EQ(1, list.insert_after(&b.link, &a.link));
  EXPECT_EQ(0, list.insert_after(nullptr, list.end()));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Values(list));
  EXPECT_EQ(3u, list.size());

  int wanted = 2;
  EXPECT_EQ(&b.link, list.find(&HasValue, &wanted));
  wanted = 9;
  EXPECT_EQ(list.end(), list.find(&HasValue, &wanted));

  EXPECT_EQ(&c.link, list.erase(&b.link));
  EXPECT_EQ(list.end(), list.erase(&c.link));
  // end() itself cannot be erased and gives null, whereas erasing the last element gives end().
  EXPECT_EQ(nullptr, list.erase(list.end()));
  EXPECT_EQ((std::vector<int>{1}), Values(list));

  list.insert_before(&b.link, &a.link);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(0u, list.size());
  EXPECT_EQ(2, b.value);  // elements survive the list's clear
}

}  // namespace
