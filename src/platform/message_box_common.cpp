// The message box test seam, shared by both backends.

#include "platform/message_box.h"

#include <utility>

#include "platform/message_box_hook.h"

namespace platform {
namespace {
MessageBoxHook& hook() {
    static MessageBoxHook instance;
    return instance;
}
}  // namespace

void setMessageBoxHook(MessageBoxHook h) { hook() = std::move(h); }

bool detail::hookedMessageBox(const std::wstring& text, const std::wstring& caption, MessageIcon icon) {
    const auto& h = hook();
    if (!h) return false;
    h(text, caption, icon);
    return true;
}

}  // namespace platform
