#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "platform/text.h"

namespace platform {

std::vector<std::wstring> commandLineArguments(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring arg;
        utf8ToWide(argv[i], arg, false);
        args.push_back(std::move(arg));
    }
    return args;
}

namespace {
void writeTo(std::FILE* stream, std::wstring_view text) {
    std::string bytes;
    wideToUtf8(text, bytes);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}
}  // namespace

void writeOut(std::wstring_view text) { writeTo(stdout, text); }
void writeErr(std::wstring_view text) { writeTo(stderr, text); }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace platform
