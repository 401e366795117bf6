// Holds Wine's desktop for the tests of a prefix. Wine closes the desktop a
// moment after its last program leaves, and the next program that draws
// starts it again: that desktop process inherits the program's standard
// handles and keeps a test's output pipes open long after the program ended.
// Started once with the prefix, this keeps one desktop for all of them.
// usage: desktop_holder READY_FILE  (created once the desktop is up)
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    if (GetDesktopWindow() == nullptr) return 1;
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    Sleep(INFINITE);
    return 0;
}
