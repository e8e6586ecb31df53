/*
 * Wraps the library's login dialog so that one blocking call yields the player's answer. create
 * obtains the dialog and registers this object as its listener; run fills it in, blocks in
 * runModal and then reads accepted_, which onAccept or onCancel has set. The name and password are
 * read out of the dialog itself, so a caller must fetch them before release.
 */
#include "app/login_dialog.h"

#include "app/string_keys.h"

namespace Trelvan {

LoginDialog::LoginDialog(IUICreator* creator, ControllerQueue* queue)
    : creator_(creator), queue_(queue) {
  (void)queue_;
}

LoginDialog::~LoginDialog() { release(); }

void LoginDialog::onAccept() {
  // Set before the close, so that run finds the answer once runModal returns.
  accepted_.store(true);
  close();
}

void LoginDialog::onCancel() {
  accepted_.store(false);
  close();
}

bool LoginDialog::create(const StringTable* strings) {
  if (creator_ == nullptr) return false;
  dialog_ = creator_->createLoginDialog();
  if (dialog_ == nullptr) return false;
  dialog_->setListener(this);
  setText(IUILoginDialog::kPrompt, strings->get(STR_ENTER_LOGIN));
  return true;
}

void LoginDialog::run(PatcherConfig* config) {
  if (dialog_ == nullptr) return;
  const WideString storedName = config->getLoginName();
  if (storedName.Length() > 0) {
    setLoginName(storedName);
    setSaveLoginName(true);
  }
  const WideString storedPassword = config->getPassword();
  if (storedPassword.Length() > 0) setPassword(storedPassword);
  dialog_->runModal();
  // accepted_ starts out false, so a dialog that ends without an answer leaves the config alone,
  // as a cancel does.
  if (!accepted_.load()) return;
  WideString name = getLoginName();
  // Only the stored copy is lowered; later callers of getLoginName get the name as typed.
  name.ToLower();
  config->setLoginName(getSaveLoginName() ? name.Text() : nullptr);
}

void LoginDialog::setText(int32_t id, const WideString& text) {
  if (dialog_ != nullptr) dialog_->setText(id, text.Utf8());
}

void LoginDialog::close() {
  if (dialog_ != nullptr) dialog_->close();
}

WideString LoginDialog::getLoginName() {
  if (dialog_ != nullptr) loginName_.AssignUtf8(dialog_->getLoginName());
  return loginName_;
}

// The password is not kept: one copy fewer of a secret.
WideString LoginDialog::getPassword() {
  WideString password;
  if (dialog_ != nullptr) password.AssignUtf8(dialog_->getPassword());
  return password;
}

void LoginDialog::setLoginName(const WideString& name) {
  if (dialog_ != nullptr) dialog_->setLoginName(name.Utf8());
}

void LoginDialog::setPassword(const WideString& password) {
  if (dialog_ == nullptr) return;
  const Utf8FromWide utf8(password.Text());
  dialog_->setPassword(utf8.Get());
}

bool LoginDialog::getSaveLoginName() { return dialog_ != nullptr && dialog_->getSaveLoginName(); }

void LoginDialog::setSaveLoginName(bool save) {
  if (dialog_ != nullptr) dialog_->setSaveLoginName(save);
}

void LoginDialog::release() {
  if (dialog_ == nullptr) return;
  // The member is cleared first, so a call made during the release finds no dialog.
  IUILoginDialog* dialog = dialog_;
  dialog_ = nullptr;
  dialog->release();
}

}  // namespace Trelvan
