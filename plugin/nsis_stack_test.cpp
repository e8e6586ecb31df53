/*
 * Checks the plug-in's view of the stack against a list built and read by separate test code, so
 * that an error in the node layout or size rule does not cancel itself out. Each test starts from
 * a reset fake window system, whose allocation counter and forced allocation failures show what is
 * freed and what survives when memory runs out. The stack under test and the installer's stack
 * share one head pointer, so both must be given the same string size.
 */
#include "plugin/nsis_stack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "plugin/exception.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/tests/installer_host.h"

namespace {

using Varnock::NSIS::NsisArguments;
using Varnock::NSIS::NsisStack;
using SarnicTest::InstallerStack;

class NsisStackTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeWindows::Reset(); }
};

TEST_F(NsisStackTest, NodeLayoutIsTheInstallersOwn) {
  // Next pointer first, the text right after it.
  EXPECT_EQ(offsetof(Varnock::NSIS::StackNode, next), 0u);
  EXPECT_EQ(offsetof(Varnock::NSIS::StackNode, text), sizeof(void*));
}

// With a string size of 64, 63 bytes plus the terminator fill the variable exactly, so 63 is the
// last length that fits and 64 the first that is refused.
TEST_F(NsisStackTest, TextMustLeaveRoomForTheTerminator) {
  // The installer copies a text with its NUL into a string_size variable.
  struct Case {
    size_t length;
    bool fits;
  } cases[] = {{0, true}, {62, true}, {63, true}, {64, false}, {65, false}};
  for (const Case& c : cases) {
    InstallerStack installer(64);
    NsisStack stack(installer.Top(), 64);
    std::string text(c.length, 'a');
    if (c.fits) {
      stack.Push(text);
      // Length 0 still links a node, so the list then holds one empty text rather than nothing.
      EXPECT_EQ(installer.Contents(), std::vector<std::string>{text});
    } else {
      try {
        stack.Push(text);
        // A non-fatal failure lets the remaining lengths run; FAIL would leave the test here.
        ADD_FAILURE() << c.length << " bytes were accepted";
      } catch (const Varnock::ArgumentException& e) {
        EXPECT_EQ(e.Message(), "value is too long.");
        EXPECT_EQ(e.Parameter(), "value");
      }
      EXPECT_TRUE(installer.Contents().empty());
    }
  }
}

TEST_F(NsisStackTest, ResultPushIsCutToFitAndNeverThrows) {
  InstallerStack installer(8);
  NsisStack stack(installer.Top(), 8);
  stack.PushResult("0123456789");
  // From here the next allocation fails, so the second push has to leave the first text on top.
  FakeWindows::FailAllocationsAfter(0);
  stack.PushResult("lost");
  FakeWindows::FailAllocationsAfter(-1);
  // A size of 8 leaves 7 bytes for text, which cuts the ten digits to 0123456.
  EXPECT_EQ(installer.Contents(), std::vector<std::string>{"0123456"});
}

TEST_F(NsisStackTest, PushWithoutMemoryFails) {
  InstallerStack installer(64);
  installer.Push("kept");
  NsisStack stack(installer.Top(), 64);
  FakeWindows::FailAllocationsAfter(0);
  EXPECT_THROW(stack.Push("x"), Varnock::OutOfMemoryError);
  FakeWindows::FailAllocationsAfter(-1);
  EXPECT_EQ(installer.Contents(), std::vector<std::string>{"kept"});
}

TEST_F(NsisStackTest, PopAndPeekWorkFromTheTop) {
  InstallerStack installer(64);
  installer.Push("bottom");
  installer.Push("top");
  // Counted after both nodes exist, so that exactly one release shows up as a drop of one.
  int before = FakeWindows::LiveAllocations();
  NsisStack stack(installer.Top(), 64);
  NsisArguments arguments(&stack);
  EXPECT_EQ(stack.Peek(), "top");
  std::string text;
  arguments.Pop(&text);
  EXPECT_EQ(text, "top");
  EXPECT_EQ(FakeWindows::LiveAllocations(), before - 1) << "popped node not freed";
  arguments.PopRequired(&text, "Current Path");
  EXPECT_EQ(text, "bottom");
  EXPECT_TRUE(stack.Empty());
  EXPECT_THROW(stack.Pop(), Varnock::InvalidOperationException);
  EXPECT_THROW(stack.Peek(), Varnock::InvalidOperationException);
}

TEST_F(NsisStackTest, PopRequiredOnEmptyStackNamesTheParameter) {
  InstallerStack installer(64);
  NsisStack stack(installer.Top(), 64);
  NsisArguments arguments(&stack);
  std::string text;
  try {
    arguments.PopRequired(&text, "Filename");
    FAIL();
  } catch (const Varnock::NSIS::NsisException& e) {
    EXPECT_EQ(e.Message(), "Filename was not specified.");
    EXPECT_EQ(e.Code(), 9);
  }
}

TEST_F(NsisStackTest, NullStackTopIgnoresPushesAndFailsPops) {
  NsisStack stack(nullptr, 64);
  stack.Push("ignored");
  stack.PushResult("ignored");
  EXPECT_TRUE(stack.Empty());
  try {
    stack.Pop();
    FAIL();
  } catch (const Varnock::InvalidOperationException& e) {
    EXPECT_EQ(e.Message(), "stack empty");
  }
  // A null stack top must be noticed before a node is allocated, as there is nowhere to link it.
  EXPECT_EQ(FakeWindows::LiveAllocations(), 0);
}

}  // namespace
