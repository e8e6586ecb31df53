// The patcher's side of the library's NDA dialog: loads the NDA text, runs
// the dialog modally and accepts only an NDA the player marked as read;
// declining is asked about first.
// Threading: used from the main thread; the listener operations may run on
// the library's thread and only show boxes, record the answer and close the
// dialog.
#ifndef TRELVAN_APP_NDA_DIALOG_H_
#define TRELVAN_APP_NDA_DIALOG_H_

#include <atomic>

#include "app/controller_event.h"
#include "app/string_table.h"
#include "app/ui_interfaces.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class NdaDialog : public IUIListener {
 public:
  // None is owned; `strings` gives the boxes' texts and must outlive the
  // adapter. The queue is kept for the listeners' sake.
  NdaDialog(IUICreator* creator, ControllerQueue* queue, const StringTable* strings);
  // Releases the dialog.
  ~NdaDialog() override;

  NdaDialog(const NdaDialog&) = delete;
  NdaDialog& operator=(const NdaDialog&) = delete;

  // Accept: when the NDA is marked as read, accepted and closed; otherwise a
  // notice asks the player to accept it and the dialog stays open.
  void UI_CALL onAccept() override;
  // Decline: a question confirms it; only a "no" to staying closes the
  // dialog as declined. Without a box nothing happens.
  void UI_CALL onCancel() override;

  // Creates the library's dialog with this adapter as listener and the NDA
  // text of `language`. False when the library gives no dialog or the text
  // cannot be loaded (the dialog is then released).
  bool create(const WideString& language);
  bool loadText(const WideString& language);

  // Runs the dialog modally; nothing without a dialog.
  void run();
  bool isAccepted() const { return accepted_.load(); }
  void setText(int32_t id, const WideString& text);
  void close();
  bool isConfirmed();
  void release();

 private:
  IUICreator* const creator_;
  ControllerQueue* const queue_;
  const StringTable* const strings_;
  IUINdaDialog* dialog_ = nullptr;
  std::atomic<bool> accepted_{false};
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_NDA_DIALOG_H_
