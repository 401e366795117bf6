#pragma once
// Shared by both message box backends: hands a box to the test seam.

#include "platform/message_box.h"

namespace platform::detail {

// True when a hook is set and took the box.
bool hookedMessageBox(const std::wstring& text, const std::wstring& caption, MessageIcon icon);

}  // namespace platform::detail
