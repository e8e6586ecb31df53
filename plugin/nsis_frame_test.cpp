/*
 * Runs bodies and exports through the frame against a fake installer and checks the result stack,
 * the window afterwards and the registrations left behind. Contents() lists the stack from the
 * top, so a failure reads as error, code, message, the reverse of the order in which the frame
 * pushes them. Exceptions kept by the window's procedures surface after the body returns. The last
 * tests cover the dispatcher registration that running calls share, comparing hook counts with a
 * baseline or timing the calls.
 */
#include "plugin/nsis_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/afx_exception.h"
#include "plugin/dispatcher_manager.h"
#include "plugin/exception.h"
#include "plugin/exports.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/tests/installer_host.h"

namespace {

using Varnock::NSIS::NsisContext;
using Varnock::NSIS::RunNsisFunction;
using SarnicTest::InstallerHost;
using SarnicTest::InstallerStack;
using Stack = std::vector<std::string>;

// Carries no other exception, so the frame's Unwrap() throws it on unchanged and it ends as code
// -3. It is made with new; the frame deletes it after copying the message.
class TextException : public CException {
 public:
  explicit TextException(std::string text) : text_(std::move(text)) {}
  bool GetErrorMessage(char* buffer, unsigned size, unsigned* help) const override {
    return CopyMessage(text_, buffer, size, help);
  }

 private:
  std::string text_;
};

class NsisFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeWindows::Reset(); }
};

TEST_F(NsisFrameTest, NullPushesExactlyOk) {
  InstallerHost host;
  for (WindowSystem::WindowHandle parent : {host.Window(), static_cast<void*>(nullptr)}) {
    InstallerStack stack;
    stack.Push("below");
    Null(parent, stack.StringSize(), nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), (Stack{"Ok", "below"}));
  }
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host.Window()), host.OriginalWindowProc());
  EXPECT_EQ(WindowSystem::GetDialogProcedure(host.Window()), host.OriginalDialogProc());
}

TEST_F(NsisFrameTest, NoWindowMeansNoWindowWork) {
  int hooks = FakeWindows::InstalledHooks();
  InstallerStack stack;
  Null(nullptr, stack.StringSize(), nullptr, stack.Top());
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks);
}

TEST_F(NsisFrameTest, NullStackTopReportsNothing) {
  InstallerHost host;
  Null(host.Window(), 1024, nullptr, nullptr);
  GetNextFile(host.Window(), 1024, nullptr, nullptr);
  EXPECT_EQ(FakeWindows::LiveAllocations(), 0);
}

// The call runs on the thread that owns the window, so attaching must not block waiting for that
// thread.
TEST_F(NsisFrameTest, NullOnTheWindowsOwnThread) {
  InstallerHost host;
  InstallerStack stack;
  host.RunOnUiThread([&] { Null(host.Window(), stack.StringSize(), nullptr, stack.Top()); });
  EXPECT_EQ(stack.Contents(), Stack{"Ok"});
}

TEST_F(NsisFrameTest, ButtonsComeBackAsTheyWere) {
  for (bool with_back : {true, false}) {
    InstallerHost host(with_back);
    InstallerStack stack;
    // The body leaves the buttons changed; they have to be back when the call returns, also in an
    // installer without button 3.
    auto body = [&](NsisContext&) {
      for (int id : {1, 2}) {
        WindowSystem::SetWindowText(host.Button(id), "changed");
        WindowSystem::SetWindowStyle(host.Button(id), 0);
      }
    };
    RunNsisFunction(body, host.Window(), stack.StringSize(), nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), Stack{"Ok"});
    EXPECT_EQ(WindowSystem::WindowText(host.Button(1)), "Next >");
    EXPECT_EQ(WindowSystem::WindowStyle(host.Button(1)), 0x50010001u);
    EXPECT_EQ(WindowSystem::WindowText(host.Button(2)), "Cancel");
    EXPECT_EQ(host.Button(3) != nullptr, with_back);
  }
}

// The code follows the frame's catch order: an NsisException gives its own, our other exceptions
// -1, standard ones -2, class-library ones -3, and anything else -1 with a fixed text. Carriers
// are opened first, so the carried type picks the code.
TEST_F(NsisFrameTest, FailuresBecomeErrorTriples) {
  struct Case {
    std::string name;
    std::function<void(NsisContext&)> body;
    Stack expected;
  } cases[] = {
      {"nsis",
       [](NsisContext&) { throw Varnock::NSIS::NsisException("User Canceled", 10); },
       {"error", "10", "User Canceled"}},
      {"ours",
       [](NsisContext&) { throw Varnock::InvalidOperationException("stack empty"); },
       {"error", "-1", "stack empty"}},
      {"too long",
       [](NsisContext& c) { c.Stack().Push(std::string(64, 'a')); },
       {"error", "-1", "value is too long."}},
      {"class",
       [](NsisContext&) { throw static_cast<CException*>(new TextException("cls")); },
       {"error", "-3", "cls"}},
      {"wrapped",
       [](NsisContext&) {
         // The frame clones the carried exception, deletes the carrier and raises the clone, so
         // the result has code 9 and not -3.
         throw static_cast<CException*>(new Varnock::MFC::CWrappedException(
             Varnock::NSIS::NsisException("Filename was not specified.", 9)));
       },
       {"error", "9", "Filename was not specified."}},
      {"carried std",
       [](NsisContext&) {
         std::runtime_error carried("carried");
         throw static_cast<CException*>(
             new Varnock::MFC::CStdException(std::make_exception_ptr(carried), carried.what()));
       },
       {"error", "-2", "carried"}},
      {"std",
       [](NsisContext&) { throw std::out_of_range("invalid string position"); },
       {"error", "-2", "invalid string position"}},
      {"other", [](NsisContext&) { throw 7; }, {"error", "-1", "An unexpected exception occurred"}},
      {"pushed first",
       [](NsisContext& c) {
         // What the body pushed before failing is not taken back and stays below the triple.
         c.Stack().Push("partial");
         throw Varnock::Exception("late");
       },
       {"error", "-1", "late", "partial"}},
  };
  for (const Case& c : cases) {
    // With a string size of 64, the 64 characters of the too-long case leave no room for a
    // terminator.
    InstallerStack stack(64);
    RunNsisFunction(c.body, nullptr, 64, nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), c.expected) << c.name;
  }
}

TEST_F(NsisFrameTest, ClassErrorMessageIsCutAt1023) {
  // A string size of 4096 keeps the stack from cutting first, so the limit is the frame's
  // 1024-byte buffer: 1023 characters and the terminator.
  InstallerStack stack(4096);
  RunNsisFunction(
      [](NsisContext&) {
        throw static_cast<CException*>(new TextException(std::string(2000, 'm')));
      },
      nullptr, 4096, nullptr, stack.Top());
  ASSERT_EQ(stack.Contents().size(), 3u);
  EXPECT_EQ(stack.Contents()[2], std::string(1023, 'm'));
}

TEST_F(NsisFrameTest, ErrorTextsAreCutToTheStringSize) {
  // A size of 8 leaves 7 characters and the terminator, so the text ends after the space. Results
  // are cut, whereas Push() refuses a value that is too long.
  InstallerStack stack(8);
  RunNsisFunction([](NsisContext&) { throw Varnock::Exception("a long message"); }, nullptr, 8,
                  nullptr, stack.Top());
  EXPECT_EQ(stack.Contents(), (Stack{"error", "-1", "a long "}));
}

TEST_F(NsisFrameTest, ExceptionInTheWindowsProceduresFailsTheCall) {
  InstallerHost host;
  struct Case {
    std::function<void()> thrower;
    Stack expected;
  } cases[] = {
      {[] { throw Varnock::NSIS::NsisException("listener", 4); }, {"error", "4", "listener"}},
      {[] { throw std::invalid_argument("bad page"); }, {"error", "-2", "bad page"}},
  };
  for (const Case& c : cases) {
    InstallerStack stack;
    // The wrapper keeps the listener's exception, so SendMessage() returns and the body ends
    // normally. RaisePendingWindowException() then raises it before Ok is pushed; without that
    // step the call would report success.
    auto body = [&](NsisContext& context) {
      context.Dialog().PageChanging.connect([&](bool&, int32_t) { c.thrower(); });
      FakeWindows::SendMessage(host.Window(), Varnock::NSIS::kPageChangeMessage, 1, 0);
    };
    RunNsisFunction(body, host.Window(), stack.StringSize(), nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), c.expected);
  }
  // The installer's window survived with its own procedures.
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host.Window()), host.OriginalWindowProc());
}

TEST_F(NsisFrameTest, WindowWhoseThreadEndedCannotBeAttached) {
  InstallerHost host;
  // The window's handle is still passed in although its thread has ended, so the call must report
  // an error and not wait for an answer.
  host.StopUiThread();
  InstallerStack stack;
  Null(host.Window(), stack.StringSize(), nullptr, stack.Top());
  Stack result = stack.Contents();
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], "error");
  EXPECT_EQ(result[1], "-1");
}

TEST_F(NsisFrameTest, LastCallLetsGoOfTheWindowThread) {
  // An installer may free the plug-in right after any call, under the
  // loader lock, where nothing may wait for the window's thread: the call
  // itself leaves nothing behind that would need it.
  KDW::Threading::DispatcherManager::Release();
  // The baseline is taken after Release(), so that a registration left from earlier is not counted
  // in it.
  int hooks = FakeWindows::InstalledHooks();
  InstallerHost host;
  for (int call = 0; call < 3; ++call) {
    InstallerStack stack;
    Null(host.Window(), stack.StringSize(), nullptr, stack.Top());
    EXPECT_EQ(stack.Contents(), (Stack{"Ok"})) << "call " << call;
    EXPECT_EQ(FakeWindows::InstalledHooks(), hooks) << "call " << call;
    EXPECT_FALSE(KDW::Threading::DispatcherManager::Existing()) << "call " << call;
  }
}

TEST_F(NsisFrameTest, OverlappingCallsKeepTheRegistrationUntilTheLastEnds) {
  KDW::Threading::DispatcherManager::Release();
  int hooks = FakeWindows::InstalledHooks();
  InstallerHost host;
  // The promises hold the first call inside its body: entered says it has got there, leave lets it
  // go on.
  std::promise<void> entered, leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  InstallerStack first_stack;
  std::thread first([&] {
    RunNsisFunction(
        [&](NsisContext&) {
          entered.set_value();
          may_leave.wait();
        },
        host.Window(), first_stack.StringSize(), nullptr, first_stack.Top());
  });
  entered.get_future().wait();
  InstallerStack second_stack;
  // The count of running calls goes from 1 to 2 and back to 1, so LeaveCall() returns early here
  // and releases nothing.
  Null(host.Window(), second_stack.StringSize(), nullptr, second_stack.Top());
  EXPECT_EQ(second_stack.Contents(), (Stack{"Ok"}));
  // One hook above the baseline: the two calls share the registration.
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks + 1) << "the first call still runs";
  leave.set_value();
  first.join();
  EXPECT_EQ(first_stack.Contents(), (Stack{"Ok"}));
  EXPECT_EQ(FakeWindows::InstalledHooks(), hooks);
}

TEST_F(NsisFrameTest, CallFromTheWindowsThreadWhileAnotherCallLetsGo) {
  // The ending call waits for the window's thread to shut its dispatcher
  // down; a call starting on that thread meanwhile must do it itself
  // rather than wait for the release that waits for it.
  KDW::Threading::DispatcherManager::Release();
  InstallerHost host;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      InstallerStack stack;
      Null(host.Window(), stack.StringSize(), nullptr, stack.Top());
      EXPECT_EQ(stack.Contents(), (Stack{"Ok"}));
    }
  });
  uint64_t start = WindowSystem::MonotonicMs();
  host.RunOnUiThread([&] {
    // A call that starts here during a release shuts down this thread's dispatcher in EnterCall()
    // and looks again after at most 10 ms; only waiting would block the thread that the release
    // needs.
    for (int call = 0; call < 50; ++call) {
      InstallerStack stack;
      Null(host.Window(), stack.StringSize(), nullptr, stack.Top());
      EXPECT_EQ(stack.Contents(), (Stack{"Ok"}));
    }
  });
  stop = true;
  other.join();
  // A single release that ran into its time limit would use up kUnloadWaitMs alone, so the whole
  // run must stay below it.
  EXPECT_LT(WindowSystem::MonotonicMs() - start, KDW::Threading::kUnloadWaitMs)
      << "a release waited out its time";
}

}  // namespace
