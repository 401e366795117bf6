#pragma once
// "<operation> (Win32=<code>)": how a failed system call is reported, with the
// calling thread's last error read before anything else can change it.

#include <string>
#include <string_view>

[[noreturn]] void throwWin32Error(std::string_view operation);
std::wstring win32ErrorText(std::wstring_view text);
