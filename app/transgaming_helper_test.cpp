/*
 * Tests the helper against a fake Cider layer whose kind decides which exports can be found, and a
 * logger that records text and level. The fixture creates a fresh helper for each test and asks it
 * nothing, so a test can put its fake layer in place before the first question triggers the
 * lookup. The fake's trace shows which exports were really called and in what order.
 */
#include "app/transgaming_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capturing_logger.h"
#include "tests/support/fake_cider_layer.h"

namespace {

using OstrelTransgaming::TransgamingHelper;
using testing_support::CapturingLogger;
using FakeLayer = testing_support::FakeCiderLayer;

class TransgamingHelperTest : public ::testing::Test {
 protected:
  // The logger is attached before any question, since the lookup logs only during the first one.
  void SetUp() override {
    ASSERT_TRUE(TransgamingHelper::create());
    helper_ = TransgamingHelper::instance();
    helper_->setLogger(&log_);
  }
  void TearDown() override { TransgamingHelper::destroy(); }

  CapturingLogger log_;
  TransgamingHelper* helper_ = nullptr;
};

TEST_F(TransgamingHelperTest, OneInstanceAtATime) {
  // SetUp has already created the instance, so this second create must be refused. The one created
  // further down is left for TearDown to delete.
  EXPECT_FALSE(TransgamingHelper::create());
  TransgamingHelper::destroy();
  EXPECT_EQ(TransgamingHelper::instance(), nullptr);
  EXPECT_TRUE(TransgamingHelper::create());
  EXPECT_NE(TransgamingHelper::instance(), nullptr);
}

// Six calls in a row must leave a single log line, which shows that the failed lookup was stored
// and not tried again.
TEST_F(TransgamingHelperTest, WithoutNtdllEverythingAnswersAbsentAfterOneLookup) {
  EXPECT_FALSE(helper_->isAvailable());
  EXPECT_EQ(helper_->getOS(), nullptr);
  EXPECT_FALSE(helper_->isCiderUpdateRequired());
  EXPECT_FALSE(helper_->verifyUpdateIntegrity());
  helper_->setUpdaterDir(WideString(u"cider\\"));
  helper_->runUpdateAtExit();
  EXPECT_EQ(log_.Texts(),
            std::vector<std::string>{"OstrelTransgaming::TransgamingHelper::initializeAPI: "
                                     "Failed to retrieve module handle for ntdll.dll"});
  EXPECT_EQ(log_.Lines()[0].level, 1);
}

// A module that is loaded later does not change the answer: the lookup
// happens once.
TEST_F(TransgamingHelperTest, LookupIsNotRepeated) {
  EXPECT_FALSE(helper_->isAvailable());
  FakeLayer layer("full");
  EXPECT_FALSE(helper_->isAvailable());
  EXPECT_EQ(helper_->getOS(), nullptr);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// The two kinds fail at the two ends of the name list: "empty" at the first name, "partial" at the
// seventh, after six were found.
TEST_F(TransgamingHelperTest, MissingExportsMakeTheLayerAbsent) {
  struct Case {
    const char* kind;
    const char* missing;
  };
  const Case cases[] = {
      {"empty", "IsTransgaming"},  // Windows' own ntdll.dll
      {"partial", "TGRunUpdateAtExit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The lookup result lasts as long as the instance, so each case needs a new one to search
    // again.
    TransgamingHelper::destroy();
    ASSERT_TRUE(TransgamingHelper::create());
    helper_ = TransgamingHelper::instance();
    helper_->setLogger(&log_);
    log_.Clear();
    FakeLayer layer(c.kind);
    layer.SetUp("MacOSX", 1, 1);
    EXPECT_FALSE(helper_->isAvailable());
    EXPECT_EQ(helper_->getOS(), nullptr);
    EXPECT_FALSE(helper_->isCiderUpdateRequired());
    EXPECT_FALSE(helper_->verifyUpdateIntegrity());
    helper_->runUpdateAtExit();
    helper_->setUpdaterDir(WideString(u"x"));
    ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
    EXPECT_EQ(log_.Lines()[0].level, 4);
    EXPECT_EQ(log_.Texts()[0], std::string("OstrelTransgaming::TransgamingHelper::initializeAPI: "
                                           "Missing ntdll.dll export [") +
                                   c.missing + "]");
    // Looking up calls nothing.
    EXPECT_EQ(layer.Trace(), "");
  }
}

TEST_F(TransgamingHelperTest, PresentLayerIsAskedAndTold) {
  FakeLayer layer("full");
  // Required is 1 and verified is 0, so the two questions below must answer true and false.
  layer.SetUp("MacOSX", 1, 0);
  EXPECT_TRUE(helper_->isAvailable());
  EXPECT_TRUE(log_.Contains("Retrieved all Transgaming exports.", 4)) << log_.Dump();
  ASSERT_NE(helper_->getOS(), nullptr);
  EXPECT_EQ(WideString(helper_->getOS()), WideString(u"MacOSX"));
  EXPECT_EQ(WideString(helper_->getOS()), WideString(u"MacOSX"));
  EXPECT_TRUE(helper_->isCiderUpdateRequired());
  EXPECT_FALSE(helper_->verifyUpdateIntegrity());
  // Each U+00E9 must reach the layer as the two bytes C3 A9, as the trace below spells out.
  helper_->setUpdaterDir(WideString(u"/games/\u00e9t\u00e9/cider\\"));
  helper_->runUpdateAtExit();
  // The name is asked for once; the folder arrives as UTF-8.
  EXPECT_EQ(layer.Trace(),
            "TGGetOS\n"
            "TGIsCiderUpdateRequired\n"
            "TGVerifyUpdateIntegrity\n"
            "TGSetUpdaterDir [/games/\xc3\xa9t\xc3\xa9/cider\\]\n"
            "TGRunUpdateAtExit\n");
}

// Any nonzero answer counts as true, so 7 and -1 both do. The layer's answers change under one
// helper, which shows that they are asked for anew each time, unlike the name.
TEST_F(TransgamingHelperTest, UpdateAnswersFollowTheLayer) {
  FakeLayer layer("full");
  struct Case {
    int required, verified;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{7, -1}}) {
    layer.SetUp("Linux", c.required, c.verified);
    EXPECT_EQ(helper_->isCiderUpdateRequired(), c.required != 0);
    EXPECT_EQ(helper_->verifyUpdateIntegrity(), c.verified != 0);
  }
  EXPECT_EQ(WideString(helper_->getOS()), WideString(u"Linux"));
}

}  // namespace
