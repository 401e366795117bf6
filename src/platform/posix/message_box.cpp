/*
 * Offers each message to the hook first; if the hook does not take it, writes "caption: text" in
 * UTF-8 to standard error.
 */
#include "platform/message_box.h"

#include <cstdio>

#include "platform/message_box_hook.h"
#include "platform/text.h"

namespace platform {

void showMessageBox(const std::wstring& text, const std::wstring& caption, MessageIcon icon) {
    if (detail::hookedMessageBox(text, caption, icon)) return;
    std::string line;
    wideToUtf8(caption + L": " + text + L"\n", line);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace platform
