/*
 * Tests the defaults of PatchStatus, its comparison and its masked merge. The comparison and merge
 * tests start from one filled record: the first changes a field at a time in a copy, the second
 * merges it into a default record under several masks.
 */
#include "engine/patch_status.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace PatchClient;

// Every field differs from its default, so a field that merge skips or wrongly copies shows up in
// the comparisons below.
PatchStatus Filled() {
  PatchStatus s;
  s.state = kStateError;
  s.errorCode = kErrorBadData;
  s.text1 = u"one";
  s.text2 = u"two";
  s.text3 = u"three";
  s.detail = 4;
  s.overallTotal = 5000;
  s.overallDone = 6;
  s.stepTotal = 700;
  s.stepDone = 8;
  s.rate = 9;
  s.credentialsNeeded = true;
  return s;
}

TEST(PatchStatusTest, DefaultShowsNoProgress) {
  PatchStatus s;
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.errorCode, 0);
  EXPECT_EQ(s.overallTotal, 100u);
  EXPECT_EQ(s.stepTotal, 100u);
  // The totals start at 100 rather than 0, so a percentage can be worked out before any report
  // arrives: 0 * 100 / 100 is 0.
  EXPECT_EQ(s.overallDone * 100 / s.overallTotal, 0u);
  EXPECT_EQ(s.stepDone * 100 / s.stepTotal, 0u);
  EXPECT_TRUE(s.text2.IsEmpty());
  EXPECT_FALSE(s.credentialsNeeded);
  EXPECT_TRUE(s.equals(PatchStatus()));
}

// Each field on its own makes two records differ, and the copy owns its
// texts.
TEST(PatchStatusTest, EqualsLooksAtEveryField) {
  const PatchStatus base = Filled();
  // Each entry changes one field to a value other than the one Filled() gives it; a new field
  // needs an entry here.
  const std::function<void(PatchStatus*)> changes[] = {
      [](PatchStatus* s) { s->state = 1; },
      [](PatchStatus* s) { s->errorCode = 1; },
      [](PatchStatus* s) { s->text1 = u"x"; },
      [](PatchStatus* s) { s->text2 = u"x"; },
      [](PatchStatus* s) { s->text3.Clear(); },
      [](PatchStatus* s) { s->detail = 0; },
      [](PatchStatus* s) { s->overallTotal = 1; },
      [](PatchStatus* s) { s->overallDone = 1; },
      [](PatchStatus* s) { s->stepTotal = 1; },
      [](PatchStatus* s) { s->stepDone = 1; },
      [](PatchStatus* s) { s->rate = 1; },
      [](PatchStatus* s) { s->credentialsNeeded = false; },
  };
  int index = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(index++);
    // A fresh copy each round keeps earlier changes from hiding a field that equals() ignores.
    PatchStatus copy = base;
    ASSERT_TRUE(copy.equals(base));
    change(&copy);
    EXPECT_FALSE(copy.equals(base));
    EXPECT_FALSE(base.equals(copy));
  }
  PatchStatus assigned;
  assigned = base;
  assigned.text2.Append(u"!");
  EXPECT_TRUE(base.text2 == u"two");
}

TEST(PatchStatusTest, MergeTakesOnlyTheNamedFields) {
  const PatchStatus from = Filled();
  struct Case {
    uint64_t mask;
    std::function<bool(const PatchStatus&)> check;
  } cases[] = {
      {0, [](const PatchStatus& s) { return s.equals(PatchStatus()); }},
      // text2, stepTotal, stepDone: what a worker reports on a new file.
      {0x188,
       [](const PatchStatus& s) {
         // 0x188 is 0x100 + 0x80 + 0x8. State, rate and text3 are set in the source, so their
         // defaults here prove they were not copied.
         return s.text2 == u"two" && s.stepTotal == 700 && s.stepDone == 8 && s.state == 0 &&
                s.rate == 0 && s.text3.IsEmpty();
       }},
      {kFieldCredentialsNeeded,
       [](const PatchStatus& s) { return s.credentialsNeeded && s.state == 0; }},
      // Everything but detail: only both halves all ones carry it.
      {0x7FFFFFFFFFFFFFFFull,
       [&](const PatchStatus& s) {
         // The cleared top bit names no field, so just detail is held back and stays 0 instead of
         // 4.
         PatchStatus expected = from;
         expected.detail = 0;
         return s.equals(expected);
       }},
      {0xFFFFFFFFFFFFFFFEull,
       [&](const PatchStatus& s) {
         // The cleared lowest bit is kFieldState, so both state and detail keep their defaults.
         PatchStatus expected = from;
         expected.state = 0;
         expected.detail = 0;
         return s.equals(expected);
       }},
      {kFullReport, [&](const PatchStatus& s) { return s.equals(from); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    PatchStatus into;
    into.merge(from, c.mask);
    EXPECT_TRUE(c.check(into));
  }
}

}  // namespace
