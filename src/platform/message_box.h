#pragma once
// Message boxes without an owner window, for a process that has no window
// (updater mode, start-up failures).

#include <functional>
#include <string>

namespace platform {

enum class MessageIcon { Error, Warning, Information };

// Shows the text and waits until the user closes the box. Windows: MessageBoxW
// with no owner, an OK button and the icon. POSIX: "caption: text" on
// standard error, no waiting. Any thread.
void showMessageBox(const std::wstring& text, const std::wstring& caption, MessageIcon icon);

// Test seam: when set, showMessageBox hands its arguments to the hook instead.
// Not thread-safe to change while boxes may be shown.
using MessageBoxHook = std::function<void(const std::wstring& text, const std::wstring& caption, MessageIcon icon)>;
void setMessageBoxHook(MessageBoxHook hook);

}  // namespace platform
