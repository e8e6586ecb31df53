/*
 * Stands between the controller and the library's main window. The controller's calls go through
 * to window_ while there is one and are dropped otherwise; clicks travel the other way as events
 * on queue_. setClientVersion has to come before create, which sends the version once. After
 * release the object can stay on as listener, since onAccept and onCancel need only the queue.
 */
#include "app/main_window.h"

#include "app/html_page.h"
#include "app/language_texts.h"
#include "app/string_keys.h"
#include "platform/process.h"

namespace Trelvan {

MainWindow::MainWindow(ControllerQueue* queue, IUICreator* creator)
    : queue_(queue), creator_(creator) {}

MainWindow::~MainWindow() { release(); }

void MainWindow::onAccept() { postEvent(queue_, new ControllerEvent(ControllerEvent::kLaunch)); }

void MainWindow::onCancel() {
  // Without the event no loop would learn of the quit, so a refusal ends the process here.
  if (!postEvent(queue_, new ControllerEvent(ControllerEvent::kQuit))) {
    platform::GetProcessControl()->ExitProcess(0);
  }
}

bool MainWindow::create(const StringTable* strings, const WideString& language) {
  if (creator_ == nullptr) return false;
  window_ = creator_->createMainWindow();
  if (window_ == nullptr) return false;
  hide();
  window_->setListener(this);
  title_ = strings->get(STR_APPWINDOW_TITLE);
  patchTitle_ = loadPatchTitle(language);
  setText(IUIMainWindow::kPatchTitle, patchTitle_);
  setText(IUIMainWindow::kClientVersion, clientVersion_);
  setText(IUIMainWindow::kTitleLine, title_);
  setProgress1(0);
  setProgress2(0);
  return true;
}

void MainWindow::setText(int32_t field, const WideString& text) {
  if (window_ == nullptr) return;
  // updateProgress sets these two lines at each pass, so repeats are cut off here; other fields
  // are sent each time.
  if (field == IUIMainWindow::kStepLine || field == IUIMainWindow::kStateLine) {
    WideString& last = field == IUIMainWindow::kStepLine ? lastStepLine_ : lastStateLine_;
    if (last == text) return;
    last = text;
  }
  window_->setText(field, text.Utf8());
}

void MainWindow::setProgress1(float percent) {
  if (window_ != nullptr) window_->setProgress1(percent);
}

void MainWindow::setProgress2(float percent) {
  if (window_ != nullptr) window_->setProgress2(percent);
}

void MainWindow::productComplete() {
  if (window_ != nullptr) window_->productComplete();
}

void MainWindow::beginProductPatch() {
  if (window_ != nullptr) window_->beginProductPatch();
}

void MainWindow::show() {
  if (window_ != nullptr) window_->show();
  // Recorded without a window too: isShown tells what was last asked for.
  shown_ = true;
}

void MainWindow::hide() {
  if (window_ != nullptr) window_->hide();
  shown_ = false;
}

void MainWindow::setMode(int32_t mode) {
  if (window_ != nullptr) window_->setMode(mode);
}

void MainWindow::release() {
  if (window_ == nullptr) return;
  IUIMainWindow* window = window_;
  // Cleared before the library's release runs, so a nested call finds no window.
  window_ = nullptr;
  window->release();
}

bool MainWindow::showSplash(const WideString& language) {
  WideString url;
  if (!chooseSplashPage(language, &url)) return false;
  setText(IUIMainWindow::kPageUrl, url);
  return true;
}

bool MainWindow::showNotes(const WideString& language) {
  WideString url;
  if (!chooseNotesPage(language, &url)) return false;
  setText(IUIMainWindow::kPageUrl, url);
  return true;
}

bool MainWindow::lastPercentage(float* out) const {
  // *out is left untouched here, so callers must test the result before they use it.
  if (!hasPercentage_) return false;
  *out = lastPercentage_;
  return true;
}

void MainWindow::setLastPercentage(float percent) {
  hasPercentage_ = true;
  lastPercentage_ = percent;
}

}  // namespace Trelvan
