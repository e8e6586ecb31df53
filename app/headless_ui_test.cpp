/*
 * Drives the headless objects through their public interfaces, made by the creator as a caller
 * would make them. A recording listener notes the order of its calls and can run an action inside
 * them, which is how the dialogs get closed while runModal is still on the stack. A fault in the
 * waiting logic shows up as a test that never returns, not as a failed check.
 */
#include "app/headless_ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/capturing_logger.h"

namespace {

using Trelvan::CreateHeadlessUICreator;
using testing_support::CapturingLogger;

// Records the listener calls; optionally closes a dialog from inside them as
// the patcher's own listeners do.
class RecordingListener : public IUIListener {
 public:
  // The call is noted before the action runs, so it is recorded whatever the action does. With no
  // action set, a dialog under runModal would stay open.
  void UI_CALL onAccept() override {
    calls += "accept;";
    if (onAcceptDo) onAcceptDo();
  }
  void UI_CALL onCancel() override {
    calls += "cancel;";
    if (onCancelDo) onCancelDo();
  }
  std::string calls;
  std::function<void()> onAcceptDo;
  std::function<void()> onCancelDo;
};

// Only null providers are passed, or none at all, and initialize must still succeed.
TEST(HeadlessUITest, CreatorNeedsNoProviders) {
  IUICreator* creator = CreateHeadlessUICreator();
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->getVersion(), 8u);
  EXPECT_TRUE(creator->initialize());
  creator->setController(nullptr);
  creator->setSettingsProvider(nullptr);
  creator->release();
}

TEST(HeadlessUITest, MainWindowPressesPlayOnCompletionOnly) {
  IUICreator* creator = CreateHeadlessUICreator();
  IUIMainWindow* window = creator->createMainWindow();
  ASSERT_NE(window, nullptr);
  window->productComplete();  // no listener yet: nothing to call
  RecordingListener listener;
  window->setListener(&listener);
  window->hide();
  window->setText(0, "title");
  window->setProgress1(50.0f);
  window->setProgress2(100.0f);
  window->setMode(2);
  window->beginProductPatch();
  window->show();
  // None of the display calls above may reach the listener; only productComplete does, and exactly
  // once.
  EXPECT_EQ(listener.calls, "");
  window->productComplete();
  EXPECT_EQ(listener.calls, "accept;");
  window->release();
  creator->release();
}

TEST(HeadlessUITest, LoginDialogAcceptsWithTheFieldsAsSet) {
  IUICreator* creator = CreateHeadlessUICreator();
  struct Case {
    const char* name;
    const char* password;
    bool setSave;
    bool save;
  };
  // The first case sets nothing and expects empty fields and the default of false. The last one
  // uses two-byte UTF-8 letters, to show that a name survives the way into WideString and back,
  // and an explicit false for the save flag.
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {"player", "pw", true, true},
      {"\xc3\xa9l\xc3\xa8ve", "", true, false},
  };
  for (const Case& c : cases) {
    IUILoginDialog* dialog = creator->createLoginDialog();
    ASSERT_NE(dialog, nullptr);
    RecordingListener listener;
    std::string seenName, seenPassword;
    // Reads the fields at the moment of acceptance and copies them into strings, as the returned
    // pointers belong to the dialog. The close() here is what lets runModal return.
    listener.onAcceptDo = [&] {
      seenName = dialog->getLoginName();
      seenPassword = dialog->getPassword();
      dialog->close();
    };
    dialog->setListener(&listener);
    if (c.name != nullptr) dialog->setLoginName(c.name);
    if (c.password != nullptr) dialog->setPassword(c.password);
    if (c.setSave) dialog->setSaveLoginName(c.save);
    dialog->runModal();
    EXPECT_EQ(listener.calls, "accept;");
    // std::string cannot be compared with a null pointer, so an unset field is expected as "".
    EXPECT_EQ(seenName, c.name != nullptr ? c.name : "");
    EXPECT_EQ(seenPassword, c.password != nullptr ? c.password : "");
    EXPECT_EQ(dialog->getSaveLoginName(), c.save);
    dialog->release();
  }
  creator->release();
}

TEST(HeadlessUITest, NdaIsDeclinedAndQuestionsAnswerNo) {
  IUICreator* creator = CreateHeadlessUICreator();
  IUINdaDialog* dialog = creator->createNdaDialog();
  ASSERT_NE(dialog, nullptr);
  RecordingListener listener;
  // Starts as true so that the final false can only have come from the box.
  bool answer = true;
  // The patcher's NDA listener: ask whether to stay, close when not.
  listener.onCancelDo = [&] {
    IUIMessageBox* box = creator->createMessageBox();
    ASSERT_NE(box, nullptr);
    box->setTitle("NDA");
    box->setText("Really decline?");
    box->setStyle(1);
    box->runModal();
    answer = box->getResult();
    box->release();
    // The headless answer is no, so the dialog closes; if getResult gave true, runModal would go
    // on waiting.
    if (!answer) dialog->close();
  };
  dialog->setListener(&listener);
  dialog->setText(0, "the agreement");
  dialog->runModal();
  EXPECT_EQ(listener.calls, "cancel;");
  EXPECT_FALSE(answer);
  EXPECT_FALSE(dialog->isConfirmed());
  dialog->release();

  // The answer must be no whatever the style. These boxes have neither title nor text, and the
  // creator was given no logger.
  for (int style : {0, 1, 2}) {
    IUIMessageBox* box = creator->createMessageBox();
    box->setStyle(style);
    box->runModal();
    EXPECT_FALSE(box->getResult());
    box->release();
  }
  creator->release();
}

// Without a window, what a box would tell (a failed self patch, say) is
// logged, so a run without a user interface does not fail unseen.
TEST(HeadlessUITest, MessageBoxesGoToTheLog) {
  // Declared first, since the creator and its boxes keep only a pointer to it.
  CapturingLogger log;
  IUICreator* creator = CreateHeadlessUICreator(&log);
  IUIMessageBox* box = creator->createMessageBox();
  box->setTitle("Patch Failure");
  box->setText("Could not patch the patcher.");
  box->setStyle(IUIMessageBox::kErrorNotice);
  // Setting title, text and style must log nothing; the line is written by runModal.
  EXPECT_TRUE(log.Texts().empty());
  box->runModal();
  EXPECT_FALSE(box->getResult());
  box->release();
  creator->release();
  // ASSERT guards the access to Lines()[0] below.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 1);
  EXPECT_EQ(log.Texts(), std::vector<std::string>({"Patch Failure: Could not patch the patcher."}));
}

// Nobody could close a dialog that has no listener; it must not wait.
TEST(HeadlessUITest, DialogWithoutListenerDoesNotWait) {
  // Both calls to runModal must return by themselves; nothing in this test calls close().
  IUICreator* creator = CreateHeadlessUICreator();
  IUILoginDialog* login = creator->createLoginDialog();
  login->runModal();
  login->release();
  IUINdaDialog* nda = creator->createNdaDialog();
  nda->runModal();
  nda->release();
  creator->release();
}

}  // namespace
