// The patcher's side of the library's login dialog: fills in the stored
// login name, runs the dialog modally and stores the name the player chose
// to keep.
// Threading: used from the main thread; the listener operations may run on
// the library's thread and only record the answer and close the dialog.
#ifndef TRELVAN_APP_LOGIN_DIALOG_H_
#define TRELVAN_APP_LOGIN_DIALOG_H_

#include <atomic>

#include "app/controller_event.h"
#include "app/patcher_config.h"
#include "app/string_table.h"
#include "app/ui_interfaces.h"
#include "foundation/wide_string.h"

namespace Trelvan {

class LoginDialog : public IUIListener {
 public:
  // Neither is owned. The queue is kept for the listeners' sake.
  LoginDialog(IUICreator* creator, ControllerQueue* queue);
  // Releases the dialog.
  ~LoginDialog() override;

  LoginDialog(const LoginDialog&) = delete;
  LoginDialog& operator=(const LoginDialog&) = delete;

  // OK: accepted, closes the dialog. Cancel: not accepted, closes it.
  void UI_CALL onAccept() override;
  void UI_CALL onCancel() override;

  // Creates the library's dialog with this adapter as listener and the
  // prompt `STR_ENTER_LOGIN`. False when the library gives no dialog.
  bool create(const StringTable* strings);

  // Puts the stored name (ticking the save box) and password of `config`
  // into the dialog, runs it modally and, when accepted, stores the entered
  // name in lower case when the save box is ticked, else an empty one, which
  // rewrites "patch_user.xml" either way.
  void run(PatcherConfig* config);
  bool isAccepted() const { return accepted_.load(); }

  // Nothing of these without a dialog.
  void setText(int32_t id, const WideString& text);
  void close();
  // Read from the dialog anew; the name is kept as the last one read.
  WideString getLoginName();
  WideString getPassword();
  void setLoginName(const WideString& name);
  void setPassword(const WideString& password);
  bool getSaveLoginName();
  void setSaveLoginName(bool save);
  void release();

 private:
  IUICreator* const creator_;
  ControllerQueue* const queue_;
  IUILoginDialog* dialog_ = nullptr;
  std::atomic<bool> accepted_{false};
  WideString loginName_;
};

}  // namespace Trelvan

#endif  // TRELVAN_APP_LOGIN_DIALOG_H_
