/*
 * Blocks the calling thread until the user dismisses an ownerless box with an OK button, unless
 * the hook returns true first, in which case no window is shown.
 */
#include "platform/message_box.h"

#include <windows.h>

#include "platform/message_box_hook.h"

namespace platform {

void showMessageBox(const std::wstring& text, const std::wstring& caption, MessageIcon icon) {
    if (detail::hookedMessageBox(text, caption, icon)) return;
    UINT type = MB_OK;
    switch (icon) {
        case MessageIcon::Error: type |= MB_ICONERROR; break;
        case MessageIcon::Warning: type |= MB_ICONWARNING; break;
        case MessageIcon::Information: type |= MB_ICONINFORMATION; break;
    }
    ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
}

}  // namespace platform
