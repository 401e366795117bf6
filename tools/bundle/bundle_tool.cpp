// vornela-bundle: writes the recovery bundle that the build embeds in the
// launcher, and lists bundles.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bundle/recovery_bundle.h"
#include "bundle_writer.h"
#include "core/text.h"
#include "output_file.h"
#include "platform/error.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

namespace {

// A wrong command line gives 2 and an exception gives 1, so a calling build can tell the two
// apart.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const wchar_t* kUsage =
    L"usage: vornela-bundle build --from DIR --out FILE\n"
    L"       vornela-bundle list FILE\n"
    L"build: a bundle of every file below DIR (configs\\... and surfaces\\...), members in path order;\n"
    L"       FILE - writes it to standard output; a character device or a pipe is written through,\n"
    L"       a symbolic link is refused and left alone\n"
    L"list:  one line per member: path, MD5 and size, separated by tabs\n";

// Returns the exit code so that callers can write return usage(...). An empty problem, as when no
// command is given, prints the usage text alone.
int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(L"vornela-bundle: " + problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

// The order matters: the whole bundle is built in memory and parsed before the output is written,
// so a failure in any earlier step leaves an existing FILE untouched.
int runBuild(const std::vector<std::wstring>& args) {
    std::wstring from, out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool known = args[i] == L"--from" || args[i] == L"--out";
        if (!known) {
            // A lone "-" is not taken for an option, so it is reported as an unknown argument
            // here.
            const bool option = args[i].size() > 1 && args[i][0] == L'-';
            return usage((option ? L"unknown option: " : L"unknown argument: ") + args[i]);
        }
        if (i + 1 >= args.size()) return usage(args[i] + L" needs a value");
        std::wstring& value = args[i] == L"--from" ? from : out;
        // The value is taken as it stands, even if it begins with a dash, which is what lets
        // "--out -" work. For --from src --out -, i goes from 0 to 1 here and the loop continues
        // at 2. An option given twice keeps its last value.
        value = args[++i];
    }
    // An empty value, as in --out "", counts as missing too.
    if (from.empty() || out.empty()) return usage(L"build needs --from DIR and --out FILE");
    // Refused before the folder is read: a link stays as it is.
    if (out != L"-") checkOutputPath(out, true);
    std::vector<std::wstring> larger;
    const std::vector<BundleSource> sources = collectBundleSources(platform::fsPath(from));
    const Bytes bundle = encodeRecoveryBundle(sources, &larger);
    // What the launcher would reject is never written.
    parseRecoveryBundle(bundle);
    writeOutputFile(out, bundle, true);
    // A bundle's members are zlib streams whatever their size: the launcher
    // reads no other form.
    for (const std::wstring& path : larger)
        platform::writeErr(L"vornela-bundle: " + path +
                           L": zlib makes it larger, and it stays so: a bundle holds every member as a zlib stream\n");
    // With the bundle on standard output, the summary goes beside it.
    const std::wstring summary = out + L": " + decimal(static_cast<std::uint64_t>(sources.size())) + L" members, " +
                                 decimal(static_cast<std::uint64_t>(bundle.size())) + L" bytes\n";
    if (out == L"-") platform::writeErr(summary);
    else platform::writeOut(summary);
    return kExitOk;
}

int runList(const std::vector<std::wstring>& args) {
    // Looked at before the count, so that a mistyped option is named instead of being answered
    // with "needs one FILE".
    for (const std::wstring& arg : args)
        if (arg.size() > 1 && arg[0] == L'-') return usage(L"unknown option: " + arg);
    if (args.size() != 1) return usage(L"list needs one FILE");
    // SIZE_MAX leaves only the limit of what a size_t can hold, so the conversion of the size in
    // readWholeFile loses nothing. A "-" is opened as a file name here, not as standard input.
    const RecoveryBundle bundle = parseRecoveryBundle(readWholeFile(args[0], SIZE_MAX));
    std::wstring text;
    for (const auto& member : bundle.members)
        text += member.path + L"\t" + member.md5 + L"\t" + decimal(static_cast<std::uint64_t>(member.data.size())) +
                L"\n";
    platform::writeOut(text);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    // The list holds no program name: its first element is already the command.
    if (args.empty()) return usage(L"");
    const std::wstring command = args[0];
    args.erase(args.begin());
    try {
        if (command == L"build") return runBuild(args);
        if (command == L"list") return runList(args);
        // Help that was asked for goes to standard output with code 0, whereas the same text after
        // a mistake goes to the error output with code 2.
        if (command == L"--help" || command == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        }
        return usage(L"unknown command: " + command);
    } catch (const std::exception& e) {
        // Errors from reading, parsing and writing all arrive here as exceptions, so the run
        // functions need no error returns of their own.
        platform::writeErr(L"vornela-bundle: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}
