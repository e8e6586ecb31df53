/*
 * Runs the library's NDA dialog as one blocking question. create obtains the dialog and its text,
 * run blocks in it, and isAccepted then gives the answer. onAccept and onCancel close the dialog
 * only once the answer is settled. accepted_ starts out false, so a dialog that ends in another
 * way counts as declined.
 */
#include "app/nda_dialog.h"

#include "app/language_texts.h"
#include "app/message_box.h"
#include "app/string_keys.h"

namespace Trelvan {

NdaDialog::NdaDialog(IUICreator* creator, ControllerQueue* queue, const StringTable* strings)
    : creator_(creator), queue_(queue), strings_(strings) {
  (void)queue_;
}

NdaDialog::~NdaDialog() { release(); }

void NdaDialog::onAccept() {
  if (isConfirmed()) {
    accepted_.store(true);
    close();
    return;
  }
  showMessageBox(creator_, strings_->get(STR_NDAWINDOW_TITLE), strings_->get(STR_NEED_NDA_ACCEPT),
                 IUIMessageBox::kNotice);
}

void NdaDialog::onCancel() {
  bool shown = false;
  const bool stay = showMessageBox(creator_, strings_->get(STR_NDAWINDOW_TITLE),
                                   strings_->get(STR_REJECT_NDA), IUIMessageBox::kQuestion, &shown);
  // The result is false for an unshown box as well, so shown has to be tested too, or a missing
  // box would decline in the player's name.
  if (!shown || stay) return;
  accepted_.store(false);
  close();
}

bool NdaDialog::create(const WideString& language) {
  if (creator_ == nullptr) return false;
  dialog_ = creator_->createNdaDialog();
  if (dialog_ == nullptr) return false;
  dialog_->setListener(this);
  if (loadText(language)) return true;
  // A dialog without its text must not be run; after the release run does nothing.
  release();
  return false;
}

bool NdaDialog::loadText(const WideString& language) {
  WideString text;
  if (!loadNdaText(language, &text)) return false;
  setText(IUINdaDialog::kNdaText, text);
  return true;
}

void NdaDialog::run() {
  if (dialog_ != nullptr) dialog_->runModal();
}

void NdaDialog::setText(int32_t id, const WideString& text) {
  if (dialog_ != nullptr) dialog_->setText(id, text.Utf8());
}

void NdaDialog::close() {
  if (dialog_ != nullptr) dialog_->close();
}

bool NdaDialog::isConfirmed() { return dialog_ != nullptr && dialog_->isConfirmed(); }

void NdaDialog::release() {
  if (dialog_ == nullptr) return;
  IUINdaDialog* dialog = dialog_;
  dialog_ = nullptr;
  dialog->release();
}

}  // namespace Trelvan
