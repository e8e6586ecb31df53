// Shows one notice or question through the user-interface library's message
// box, in the order the library expects. Main thread, or a thread the
// library calls back on.
#ifndef TRELVAN_APP_MESSAGE_BOX_H_
#define TRELVAN_APP_MESSAGE_BOX_H_

#include <cstdint>

#include "app/ui_interfaces.h"
#include "foundation/wide_string.h"

namespace Trelvan {

// Creates a box, sets title, text and style (IUIMessageBox::Style), runs it
// modally, reads its result and releases it. False, showing nothing, when
// `creator` is null or gives no box; otherwise the box's answer.
bool showMessageBox(IUICreator* creator, const WideString& title, const WideString& text,
                    int32_t style, bool* shown = nullptr);

}  // namespace Trelvan

#endif  // TRELVAN_APP_MESSAGE_BOX_H_
