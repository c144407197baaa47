/*
 * Exercises an ordered list of authorization schemes together with its cursor, which marks the
 * current entry. Each entry carries a flag for needing credentials; Rewind and Next take a
 * permission and step over flagged entries when it is false. The two Keep methods filter the
 * entries and leave the cursor on the first one that remains. Copies take the entries but not the
 * cursor's place.
 */
#include "updater/net/AuthorizationList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Numbers just outside the known ranges, 0 to 4 for types and 0 to 5 for phases, give a text with
// the number in it.
TEST(AuthorizationListTest, TypeAndPhaseTexts) {
  EXPECT_EQ("authorization is not defined", AuthorizationTypeText(0));
  EXPECT_EQ("no authorization", AuthorizationTypeText(1));
  EXPECT_EQ("Basic authorization", AuthorizationTypeText(2));
  EXPECT_EQ("NTLM authorization", AuthorizationTypeText(3));
  EXPECT_EQ("NTLM authorization (with credentials)", AuthorizationTypeText(4));
  EXPECT_EQ("unknown authorization type 5", AuthorizationTypeText(5));
  EXPECT_EQ("unknown authorization type -1", AuthorizationTypeText(-1));
  EXPECT_EQ("no information about authorization", AuthorizationPhaseText(0));
  EXPECT_EQ("about to sent initial NTLM token", AuthorizationPhaseText(3));
  EXPECT_EQ("connection is NTLM-authorized", AuthorizationPhaseText(5));
  EXPECT_EQ("unknown authorization phase 6", AuthorizationPhaseText(6));
}

// Returns -1 when there is no current entry; the known types start at 0, so the two cannot be
// confused.
int Current(const AuthorizationList& list) {
  AuthorizationList::Entry entry;
  return list.GetCurrent(entry) ? entry.type : -1;
}

TEST(AuthorizationListTest, CursorStepsOverEntriesThatNeedCredentials) {
  AuthorizationList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(-1, Current(list));
  EXPECT_EQ("none", list.ToString());
  list.Add(kAuthBasic, true);
  EXPECT_EQ(kAuthBasic, Current(list));  // the first entry becomes the cursor
  list.Add(kAuthNone, false);
  list.Add(kAuthNtlmWithCredentials, true);
  EXPECT_EQ(kAuthBasic, Current(list));  // later adds do not move it
  EXPECT_EQ("Basic authorization, no authorization, NTLM authorization (with credentials)", list.ToString());

  // Passes the Basic entry, which needs credentials. The following Next passes the last entry for
  // the same reason and runs off the end, leaving no cursor until a Rewind.
  list.Rewind(false);
  EXPECT_EQ(kAuthNone, Current(list));
  list.Next(false);
  EXPECT_EQ(-1, Current(list));
  list.Next(false);  // nothing without a cursor
  EXPECT_EQ(-1, Current(list));
  list.Rewind(true);
  EXPECT_EQ(kAuthBasic, Current(list));
  list.Next(true);
  list.Next(true);
  EXPECT_EQ(kAuthNtlmWithCredentials, Current(list));

  AuthorizationList basic;
  basic.Add(kAuthBasic, true);
  basic.Rewind(false);
  EXPECT_EQ(-1, Current(basic));
  // A copy stands on its first entry whatever the cursor of the original.
  AuthorizationList copy(basic);
  EXPECT_EQ(kAuthBasic, Current(copy));
  copy = list;
  EXPECT_EQ("Basic authorization, no authorization, NTLM authorization (with credentials)", copy.ToString());
  EXPECT_EQ(kAuthBasic, Current(copy));
}

// Offers are compared with a scheme by their first letters in either case, so Basic with a realm
// after it matches Basic. NTLM keeps both NTLM types, and duplicates stay in order. The
// no-authorization entry survives a non-empty offer, even an unknown one; an empty vector changes
// nothing, while a vector holding just an empty text removes all entries.
TEST(AuthorizationListTest, KeepSchemesOfferedByTheProxy) {
  struct Case {
    std::vector<std::string> offered;
    std::string kept;
  } cases[] = {
      {{"Basic realm=\"proxy\""}, "no authorization, Basic authorization, Basic authorization"},
      {{"basic"}, "no authorization, Basic authorization, Basic authorization"},
      {{"", "NTLM"}, "no authorization, NTLM authorization, NTLM authorization (with credentials)"},
      {{"Negotiate"}, "no authorization"},
      {{"Bas"}, "no authorization"},  // shorter than four letters matches nothing else
      {{""}, "none"},                 // empty texts are skipped
      {{},
       "authorization is not defined, no authorization, Basic authorization, NTLM authorization, "
       "Basic authorization, NTLM authorization (with credentials)"},
  };
  for (const Case& c : cases) {
    AuthorizationList list;
    list.Add(kAuthNotDefined, false);
    list.Add(kAuthNone, false);
    list.Add(kAuthBasic, true);
    list.Add(kAuthNtlm, false);
    list.Add(kAuthBasic, false);
    list.Add(kAuthNtlmWithCredentials, true);
    list.Rewind(false);
    list.Next(false);
    EXPECT_TRUE(list.KeepSchemes(c.offered));
    EXPECT_EQ(c.kept, list.ToString());
    if (!c.offered.empty() && c.kept != "none") {
      AuthorizationList::Entry first;
      ASSERT_TRUE(list.GetCurrent(first));
      // The rows that get here all begin with "no authorization", as the untouched and the emptied
      // list are excluded above, so the expected type is kAuthNone.
      EXPECT_EQ(c.kept.compare(0, 2, "no") == 0 ? kAuthNone : kAuthNotDefined, first.type);
    }
  }
}

TEST(AuthorizationListTest, KeepCredentialTypes) {
  AuthorizationList list;
  list.Add(kAuthNone, false);
  list.Add(kAuthBasic, true);
  list.Add(kAuthNtlm, false);
  list.Add(kAuthNtlmWithCredentials, true);
  EXPECT_TRUE(list.KeepCredentialTypes());
  EXPECT_EQ("Basic authorization, NTLM authorization (with credentials)", list.ToString());
  // The cursor stood on the no-authorization entry, which was removed, so it moves to the first
  // survivor.
  EXPECT_EQ(kAuthBasic, Current(list));
  AuthorizationList none;
  none.Add(kAuthNone, false);
  none.KeepCredentialTypes();
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(-1, Current(none));
}

}  // namespace
