/*
 * Runs one modal box from creation to release; *shown is cleared first and set last, so a caller
 * can tell a "no" from a box that never appeared.
 */
#include "app/message_box.h"

namespace Trelvan {

bool showMessageBox(IUICreator* creator, const WideString& title, const WideString& text,
                    int32_t style, bool* shown) {
  if (shown != nullptr) *shown = false;
  if (creator == nullptr) return false;
  IUIMessageBox* box = creator->createMessageBox();
  if (box == nullptr) return false;
  box->setTitle(title.Utf8());
  box->setText(text.Utf8());
  box->setStyle(style);
  box->runModal();
  const bool result = box->getResult();
  box->release();
  if (shown != nullptr) *shown = true;
  return result;
}

}  // namespace Trelvan
