#pragma once
// Terminal output and the command line of the console front end.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments without the program name, as wide text.
std::vector<std::wstring> commandLineArguments(int argc, char** argv);

// Writes text to stdout/stderr: UTF-8 in a pipe or file; Unicode on a console.
void writeOut(std::wstring_view text);
void writeErr(std::wstring_view text);

bool stderrIsTerminal();

}  // namespace platform
