/*
 * Drives the subclassing wrapper against a fake installer window and checks which events fire,
 * which messages still reach the installer's procedures and what is put back. Most tests attach a
 * wrapper on the window's thread, send messages, then compare recorded events or call counts. Page
 * changes are counted in the installer's dialog procedure, commands and destruction in its window
 * procedure. Attaching comes before subclassing, and unsubclassing before detaching; two tests
 * detach alone to leave the thunks behind.
 */
#include "plugin/nsis_dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/afx_exception.h"
#include "plugin/exception.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/tests/installer_host.h"

namespace {

using Varnock::NSIS::CNsisDialog;
using Varnock::NSIS::DialogControlState;
using Varnock::NSIS::kPageChangeMessage;
using SarnicTest::InstallerHost;
using WindowSystem::kMessageCommand;
using WindowSystem::kMessageDestroy;

// Records every event the wrapper fires, in order.
struct EventLog {
  std::vector<std::string> events;
  // The slots hold the address of this log, so it has to live while events can fire; they leave
  // the cancel and handled flags alone.
  void Connect(CNsisDialog& dialog) {
    dialog.Closed.connect([this] { events.push_back("closed"); });
    dialog.PageChanged.connect(
        [this](int32_t o) { events.push_back("changed " + std::to_string(o)); });
    dialog.Closing.connect([this](bool&) { events.push_back("closing"); });
    dialog.PageChanging.connect(
        [this](bool&, int32_t o) { events.push_back("changing " + std::to_string(o)); });
    dialog.CloseCancelled.connect([this] { events.push_back("close cancelled"); });
    dialog.PageChangeCancelled.connect(
        [this](int32_t o) { events.push_back("change cancelled " + std::to_string(o)); });
    dialog.Command.connect([this](bool&, uint16_t id, WindowSystem::WindowHandle) {
      events.push_back("command " + std::to_string(id));
    });
  }
};

class NsisDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeWindows::Reset(); }
  // Subclass() needs an attached wrapper, so a failed attach skips it; the assertion returns only
  // from the lambda, not from the test.
  void Attach(CNsisDialog& dialog) {
    host_.RunOnUiThread([&] {
      ASSERT_TRUE(dialog.Attach(host_.Window()));
      dialog.Subclass();
    });
  }
  // The order matters: detaching first would let go of the window while the thunks are still its
  // procedures.
  void Detach(CNsisDialog& dialog) {
    host_.RunOnUiThread([&] {
      dialog.Unsubclass();
      dialog.Detach();
    });
  }
  int InstallerSaw(unsigned message) {
    int count = 0;
    for (const auto& call : host_.DialogCalls()) count += call.message == message;
    return count;
  }
  int InstallerWindowSaw(unsigned message) {
    int count = 0;
    for (unsigned m : host_.WindowCalls()) count += m == message;
    return count;
  }

  InstallerHost host_;
};

// The installer's answer decides the second event: 0 accepts the page change, 1 refuses it, and
// the sender gets that same answer back.
TEST_F(NsisDialogTest, PageChangeReachesTheInstallerAndReportsItsAnswer) {
  struct Case {
    intptr_t installer_answer;
    std::vector<std::string> events;
  } cases[] = {
      {0, {"changing 1", "changed 1"}},
      {1, {"changing 1", "change cancelled 1"}},
  };
  for (const Case& c : cases) {
    CNsisDialog dialog;
    EventLog log;
    log.Connect(dialog);
    host_.SetPageChangeAnswer(c.installer_answer);
    Attach(dialog);
    // The host serves both cases and its count keeps growing, from 0 to 1 and then to 2, so the
    // check is relative.
    int before = InstallerSaw(kPageChangeMessage);
    EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 1, 0),
              c.installer_answer);
    EXPECT_EQ(InstallerSaw(kPageChangeMessage), before + 1);
    EXPECT_EQ(log.events, c.events);
    Detach(dialog);
  }
}

TEST_F(NsisDialogTest, CancelledCloseNeverReachesTheInstaller) {
  CNsisDialog dialog;
  EventLog log;
  log.Connect(dialog);
  // This slot sets the flag, so the sender gets -1 and the installer sees no message.
  dialog.Closing.connect([](bool& cancel) { cancel = true; });
  Attach(dialog);
  EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 'x', 0), -1);
  EXPECT_EQ(InstallerSaw(kPageChangeMessage), 0);
  EXPECT_EQ(log.events, (std::vector<std::string>{"closing", "close cancelled"}));

  // Without a cancelling listener the close goes through.
  dialog.Closing.disconnect_all_slots();
  // Disconnecting dropped the log's closing slot too, so the log connects again. Its other slots
  // are then connected twice and record twice, which is why only the last event is compared.
  log.events.clear();
  log.Connect(dialog);
  log.events.clear();
  EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 'x', 0), 0);
  EXPECT_EQ(InstallerSaw(kPageChangeMessage), 1);
  EXPECT_EQ(log.events.back(), "closed");
  Detach(dialog);
}

TEST_F(NsisDialogTest, HandledCommandIsKeptFromTheInstaller) {
  CNsisDialog dialog;
  dialog.Command.connect(
      [](bool& handled, uint16_t id, WindowSystem::WindowHandle) { handled = id == 1; });
  Attach(dialog);
  // The low word is the command id: 0x00010001 gives id 1, which the listener handles. The next
  // command has id 2, stays unhandled and goes on to the installer.
  FakeWindows::SendMessage(host_.Window(), kMessageCommand, 0x00010001, 0);
  EXPECT_EQ(InstallerWindowSaw(kMessageCommand), 0);
  FakeWindows::SendMessage(host_.Window(), kMessageCommand, 2, 0);
  EXPECT_EQ(InstallerWindowSaw(kMessageCommand), 1);
  Detach(dialog);
}

TEST_F(NsisDialogTest, DestroyedWindowGetsItsOwnProceduresBack) {
  CNsisDialog dialog;
  Attach(dialog);
  // No Unsubclass() or Detach() follows: destruction itself has to empty the wrapper and drop it
  // from the permanent map, while the installer still gets its destroy message.
  host_.RunOnUiThread([&] { FakeWindows::DestroyWindow(host_.Window()); });
  EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(host_.Window()), nullptr);
  EXPECT_EQ(InstallerWindowSaw(kMessageDestroy), 1);
}

TEST_F(NsisDialogTest, UnsubclassPutsTheInstallersProceduresBack) {
  CNsisDialog dialog;
  Attach(dialog);
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host_.Window()), &CNsisDialog::WindowProcThunk);
  EXPECT_EQ(WindowSystem::GetDialogProcedure(host_.Window()), &CNsisDialog::DialogProcThunk);
  Detach(dialog);
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host_.Window()), host_.OriginalWindowProc());
  EXPECT_EQ(WindowSystem::GetDialogProcedure(host_.Window()), host_.OriginalDialogProc());
}

TEST_F(NsisDialogTest, ThunksForwardToTheInstallerAfterAWrapperLetGo) {
  {
    CNsisDialog dialog;
    Attach(dialog);
    host_.RunOnUiThread([&] { dialog.Detach(); });  // thunks stay in the window
  }
  // The wrapper is gone by now. An answer as unusual as 7 shows that the result comes from the
  // installer's procedure and not from a default.
  host_.SetPageChangeAnswer(7);
  EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 2, 0), 7);
  EXPECT_EQ(InstallerSaw(kPageChangeMessage), 1);
  FakeWindows::SendMessage(host_.Window(), kMessageCommand, 1, 0);
  EXPECT_EQ(InstallerWindowSaw(kMessageCommand), 1);

  // A later wrapper takes over the same installer procedures, not ours.
  CNsisDialog again;
  // Had this wrapper kept the thunks as the previous procedures, forwarding would lead back into
  // them and Detach() would leave them in the window.
  Attach(again);
  EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 3, 0), 7);
  Detach(again);
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host_.Window()), host_.OriginalWindowProc());
}

TEST_F(NsisDialogTest, LeftoverSubclassingIsUndoneOnRequest) {
  {
    CNsisDialog dialog;
    Attach(dialog);
    host_.RunOnUiThread([&] { dialog.Detach(); });
  }
  // The wrapper is already destroyed, so the procedures to put back must be kept outside it.
  CNsisDialog::RestoreLeftoverSubclassing();
  EXPECT_EQ(WindowSystem::GetWindowProcedure(host_.Window()), host_.OriginalWindowProc());
  EXPECT_EQ(WindowSystem::GetDialogProcedure(host_.Window()), host_.OriginalDialogProc());
}

TEST_F(NsisDialogTest, ExceptionsInProceduresAreCarriedNotThrownIntoTheSystem) {
  CNsisDialog dialog;
  dialog.PageChanging.connect(
      [](bool&, int32_t) { throw Varnock::NSIS::NsisException("listener failed", 4); });
  dialog.Command.connect([](bool&, uint16_t, WindowSystem::WindowHandle) {
    throw std::runtime_error("command failed");
  });
  Attach(dialog);
  // Were either to unwind into the UI thread's loop, the process would end.
  EXPECT_EQ(FakeWindows::SendMessage(host_.Window(), kPageChangeMessage, 1, 0), 0);
  // This second failure finds the page-change exception still pending and is dropped.
  FakeWindows::SendMessage(host_.Window(), kMessageCommand, 1, 0);

  std::exception_ptr first = dialog.TakePendingException();
  ASSERT_TRUE(first);
  // The carrier is thrown as a pointer, so it is caught as one and released with Delete().
  try {
    std::rethrow_exception(first);
  } catch (CException* e) {
    auto* wrapped = dynamic_cast<Varnock::MFC::CWrappedException*>(e);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->Carried().Message(), "listener failed");
    e->Delete();
  }
  EXPECT_FALSE(dialog.TakePendingException()) << "only the first is kept";
  Detach(dialog);
}

TEST_F(NsisDialogTest, StdExceptionLeavesTheDialogProcedureWrapped) {
  CNsisDialog dialog;
  dialog.PageChanging.connect([](bool&, int32_t) { throw std::length_error("too long"); });
  Attach(dialog);
  try {
    // Called directly, because the thunk would keep the exception pending instead of letting it
    // reach the test. The carrier holds the original, so rethrowing gives std::length_error again
    // and not just its text.
    dialog.HandleDialogMessage(kPageChangeMessage, 1, 0);
    FAIL();
  } catch (CException* e) {
    auto* standard = dynamic_cast<Varnock::MFC::CStdException*>(e);
    ASSERT_NE(standard, nullptr);
    char text[32];
    standard->GetErrorMessage(text, sizeof(text));
    EXPECT_STREQ(text, "too long");
    EXPECT_THROW(standard->Rethrow(), std::length_error);
    e->Delete();
  }
  Detach(dialog);
}

TEST_F(NsisDialogTest, ControlStateRestoresTextAndStyles) {
  WindowSystem::WindowHandle ok = host_.Button(1);
  {
    DialogControlState state;
    state.Capture(ok);
    WindowSystem::SetWindowText(ok, "Install");
    WindowSystem::SetWindowStyle(ok, 0x10000000);
    WindowSystem::SetWindowExStyle(ok, 0);
    // Restoring does not let go of the control: the text changed below is put back once more when
    // the state is destroyed.
    state.Restore();
    EXPECT_EQ(WindowSystem::WindowText(ok), "Next >");
    EXPECT_EQ(WindowSystem::WindowStyle(ok), 0x50010001u);
    EXPECT_EQ(WindowSystem::WindowExStyle(ok), 0x4u);
    WindowSystem::SetWindowText(ok, "changed again");
  }
  EXPECT_EQ(WindowSystem::WindowText(ok), "Next >") << "destroying the state restores";

  // Capturing another control first restores the one held.
  DialogControlState state;
  state.Capture(ok);
  WindowSystem::SetWindowText(ok, "x");
  state.Capture(host_.Button(2));
  EXPECT_EQ(WindowSystem::WindowText(ok), "Next >");
}

}  // namespace
