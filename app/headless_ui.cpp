/*
 * Stands in for a real user interface by answering through the listener. A dialog's runModal calls
 * the listener on the calling thread, then waits until close() clears the atomic running_ flag.
 * Message boxes write to the log and return at once. The creator makes each object on the heap,
 * and release() deletes it.
 */
#include "app/headless_ui.h"

#include <new>

#include "foundation/thread.h"

namespace Trelvan {

namespace {

// The pause between looks at running_; a close() from another thread is noticed after about this
// long.
const uint32_t kPollMs = 10;

// Turns a null from Utf8() into "", so the getters can promise a non-null pointer.
const char* OrEmpty(const WideString& text) {
  const char* utf8 = text.Utf8();
  return utf8 != nullptr ? utf8 : "";
}

}  // namespace

// The destructor is private, so objects must live on the heap and end here; the pointer is dead
// after the call.
void HeadlessMainWindow::release() { delete this; }

void HeadlessMainWindow::setListener(IUIListener* listener) { listener_ = listener; }

void HeadlessMainWindow::productComplete() {
  if (listener_ != nullptr) listener_->onAccept();
}

void HeadlessLoginDialog::release() { delete this; }

void HeadlessLoginDialog::setListener(IUIListener* listener) { listener_ = listener; }

void HeadlessLoginDialog::runModal() {
  // Without a listener nobody could ever close the dialog.
  if (listener_ == nullptr) return;
  // Must come before onAccept: the listener may call close() from inside it, and setting the flag
  // afterwards would undo that and wait forever.
  running_.store(true);
  listener_->onAccept();
  while (running_.load()) GenThread::SleepMs(kPollMs);
}

// Ends only a run in progress. A close() made before runModal has no lasting effect, since
// runModal sets the flag again.
void HeadlessLoginDialog::close() { running_.store(false); }

const char* HeadlessLoginDialog::getLoginName() { return OrEmpty(loginName_); }

void HeadlessLoginDialog::setLoginName(const char* name) { loginName_.AssignUtf8(name); }

const char* HeadlessLoginDialog::getPassword() { return OrEmpty(password_); }

void HeadlessLoginDialog::setPassword(const char* password) { password_.AssignUtf8(password); }

void HeadlessNdaDialog::release() { delete this; }

void HeadlessNdaDialog::setListener(IUIListener* listener) { listener_ = listener; }

void HeadlessNdaDialog::runModal() {
  if (listener_ == nullptr) return;
  running_.store(true);
  // Set running_ first here too, for the same reason. A listener that does not close the dialog
  // keeps the caller waiting until something else does.
  listener_->onCancel();
  while (running_.load()) GenThread::SleepMs(kPollMs);
}

void HeadlessNdaDialog::close() { running_.store(false); }

void HeadlessMessageBox::release() { delete this; }

void HeadlessMessageBox::setTitle(const char* title) { title_.AssignUtf8(title); }

void HeadlessMessageBox::setText(const char* text) { text_.AssignUtf8(text); }

// Does not wait, as there is no listener to answer; getResult gives false whether or not this has
// run.
void HeadlessMessageBox::runModal() { Logger::Log(logger_, 1, "%ls: %ls", title_, text_); }

void HeadlessUICreator::release() { delete this; }

IUILoginDialog* HeadlessUICreator::createLoginDialog() {
  return new (std::nothrow) HeadlessLoginDialog();
}

IUINdaDialog* HeadlessUICreator::createNdaDialog() {
  return new (std::nothrow) HeadlessNdaDialog();
}

IUIMainWindow* HeadlessUICreator::createMainWindow() {
  return new (std::nothrow) HeadlessMainWindow();
}

IUIMessageBox* HeadlessUICreator::createMessageBox() {
  return new (std::nothrow) HeadlessMessageBox(logger_);
}

IUICreator* CreateHeadlessUICreator(Logger::iLogger* logger) {
  return new (std::nothrow) HeadlessUICreator(logger);
}

}  // namespace Trelvan
