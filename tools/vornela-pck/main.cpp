// vornela-pck: lists, extracts, adds and checks members of the game's
// .pck/.pkx archives, and creates empty ones.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "platform/error.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/console.h"
#include "platform/files.h"
#include "output_file.h"

namespace {

// Failure covers errors while a command runs and a check that finds problems; usage is kept for
// command lines refused before any command starts.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const wchar_t* kUsage =
    L"usage: vornela-pck [--key1 KEY] [--key2 KEY] COMMAND ARGUMENTS\n"
    L"commands:\n"
    L"  list ARCHIVE                           path, size, stored length and offset of every member\n"
    L"  extract ARCHIVE MEMBER OUTFILE         write one member's bytes to OUTFILE (- for standard\n"
    L"                                         output); a character device or a pipe is written\n"
    L"                                         through, a symbolic link is refused and left alone\n"
    L"  add [--keep-tables] [--no-save] ARCHIVE MEMBER FILE [MEMBER FILE]\n"
    L"                                         store files as members, then save the file table\n"
    L"                                         (a member outside the archive's folder, textures\\...\n"
    L"                                         in configs.pck, is stored with a warning: vornela-publish\n"
    L"                                         leaves it out);\n"
    L"                                         --keep-tables puts the new data after the current file\n"
    L"                                         table, which stays in the file as in archives grown over\n"
    L"                                         many patches (archive recovery rebuilds from such tables);\n"
    L"                                         --no-save writes the data and its journal but no table,\n"
    L"                                         leaving the archive as an interrupted write does\n"
    L"  create ARCHIVE [--version 2|3]         write a new, empty archive (version 3 by default)\n"
    L"  check ARCHIVE                          read every member; exit 1 when any is unreadable or a\n"
    L"                                         journal of an interrupted write is pending\n"
    L"  rollback ARCHIVE                       undo an interrupted write from its journal\n"
    L"keys are decimal or 0x-hexadecimal; the defaults are the launcher's\n";

// Filled by parseOptions and then read by the commands as a constant. The keys stay text here and
// are converted where an archive is opened or created.
struct Options {
    std::wstring key1 = L"3141592653";
    std::wstring key2 = L"1732050807";
    // Optional so that main can tell a version that was given, which only create accepts, from the
    // default of 3 that runCreate supplies.
    std::optional<int> version;
    bool keepTables = false;
    bool noSave = false;
    std::vector<std::wstring> words;  // the command and its operands
};

// Not derived from std::exception: it is caught around parseOptions in main, where it leads to the
// usage text and exit code 2 instead of a plain failure.
struct UsageError {
    std::wstring problem;
};

// Options may stand before, between or after the operands; whatever is not an option goes to words
// in its original order. A repeated option keeps its last value.
Options parseOptions(const std::vector<std::wstring>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        const bool takesValue = arg == L"--key1" || arg == L"--key2" || arg == L"--version";
        // This one check guards each ++i in the three branches below, which would otherwise read
        // past the end of args.
        if (takesValue && i + 1 >= args.size()) throw UsageError{arg + L" needs a value"};
        if (arg == L"--key1") {
            options.key1 = args[++i];
        } else if (arg == L"--key2") {
            options.key2 = args[++i];
        } else if (arg == L"--version") {
            const std::wstring& value = args[++i];
            if (value != L"2" && value != L"3") throw UsageError{L"--version must be 2 or 3"};
            options.version = value == L"2" ? 2 : 3;
        } else if (arg == L"--keep-tables") {
            options.keepTables = true;
        } else if (arg == L"--no-save") {
            options.noSave = true;
        } else if (arg.size() > 1 && arg[0] == L'-') {
            // A lone "-" is too short to land here and becomes an operand, which is how extract is
            // told to use standard output.
            throw UsageError{L"unknown option: " + arg};
        } else {
            options.words.push_back(arg);
        }
    }
    return options;
}

// Output of a long listing goes out in large pieces, not line by line.
struct Output {
    std::wstring pending;
    void line(const std::wstring& text) {
        pending += text;
        pending += L'\n';
        // Flushes once 65536 characters are waiting. The test follows the append, so a piece can
        // exceed that by part of a line, and no line is split between two pieces.
        if (pending.size() >= 1u << 16) flush();
    }
    void flush() {
        platform::writeOut(pending);
        pending.clear();
    }
    // Writes the remainder when the command returns, and also when an exception unwinds through
    // it, so lines gathered before a failure still appear.
    ~Output() { flush(); }
};

std::unique_ptr<PckArchive> openArchive(const Options& options, const std::wstring& path, bool writable) {
    return openPckArchive(path, options.key1, options.key2, writable);
}

Bytes readInputFile(const std::wstring& path) {
    platform::File file = platform::openFile(path, {});
    std::uint64_t size = 0;
    if (!file.isOpen() || !platform::fileSize(file, &size)) throwWin32Error("cannot read " + toUtf8(path));
    // The limit is 2147483647 bytes, tested before the buffer is allocated so that an oversized
    // file costs no memory.
    if (size > 0x7FFFFFFF) throw LauncherError("PCK entry too large");
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!platform::readAt(file, 0, bytes.data(), bytes.size(), &got)) throwWin32Error("cannot read " + toUtf8(path));
    // A file that shrank after its size was taken yields the bytes really read, without a tail of
    // zeros.
    bytes.resize(got);
    return bytes;
}

// words[0] is the command itself, so operands start at index 1. main has checked the count before
// any command runs, which is why the commands index words without tests of their own.
int runList(const Options& options) {
    const auto archive = openArchive(options, options.words[1], false);
    Output out;
    for (const PckEntry& entry : archive->entries()) {
        out.line(entry.path + L"\t" + decimal(entry.size) + L"\t" + decimal(entry.storedLength) + L"\t" +
                 decimal(entry.offset));
    }
    return kExitOk;
}

int runExtract(const Options& options) {
    const std::wstring& out = options.words[3];
    // Refused before the member is read: a link stays as it is.
    if (out != L"-") checkOutputPath(out, true);
    const auto archive = openArchive(options, options.words[1], false);
    const PckEntry* entry = archive->find(options.words[2]);
    // Raised before anything is written, so a mistyped member name leaves an existing output file
    // alone.
    if (entry == nullptr) throw LauncherError("no such member: " + toUtf8(options.words[2]));
    // The member is read in full as an argument, before the write begins; a member that cannot be
    // read therefore does not disturb the output file.
    writeOutputFile(out, archive->readEntry(*entry), true);
    return kExitOk;
}

// An archive is written where it lies, its .pkx parts and journal beside it:
// through a link they would land beside the link instead, apart from the
// archive. A missing one is left to the open, which names it.
void checkArchiveToWrite(const std::wstring& path) {
    // Looks at the node itself and does not follow a link. Both runAdd and runRollback call this
    // before they touch the archive.
    switch (platform::nodeKindOrThrow(path, "status")) {
        case platform::NodeKind::Missing:
        case platform::NodeKind::File: return;
        case platform::NodeKind::Link:
            throw LauncherError("cannot write " + toUtf8(path) +
                                ": it is a symbolic link, which is left as it is; give the archive it points to");
        default: throw LauncherError("cannot write " + toUtf8(path) + ": it is not a regular file");
    }
}

int runAdd(const Options& options) {
    const std::wstring& path = options.words[1];
    checkArchiveToWrite(path);
    // Every input is read before the archive is touched: a missing file must
    // not leave appended data without a table.
    std::vector<std::pair<std::wstring, Bytes>> members;
    // Operands come in pairs after the archive: with "add A m1 f1 m2 f2" there are six words and i
    // takes 2 and 4. All the contents are held in memory together until the archive has taken
    // them.
    for (std::size_t i = 2; i + 1 < options.words.size(); i += 2)
        members.emplace_back(options.words[i], readInputFile(options.words[i + 1]));
    const auto archive = openArchive(options, path, true);
    // Has to precede the first putEntry, since it decides where the new data goes.
    if (options.keepTables) archive->appendPastEnd();
    // Published from a client folder, an archive serves its own folder only.
    const std::wstring name = platform::widePath(platform::Path(path).filename());
    const std::wstring folder = pckArchiveFolder(name);
    Output out;
    for (const auto& [member, bytes] : members) {
        // The call to putEntry does the storing, and its result picks the word: true for a new
        // member, false for one replaced. The lookup key is printed instead of the argument as
        // typed.
        out.line((archive->putEntry(member, bytes) ? L"added\t" : L"replaced\t") + pckLookupKey(member));
        // An archive name that yields no folder gives nothing to compare with, so no warning is
        // issued. A warning does not stop the member from being stored or change the exit code.
        if (folder.empty() || pckMemberInFolder(member, folder)) continue;
        out.flush();  // the warning after its member's line
        platform::writeErr(L"warning: " + pckLookupKey(member) + L" lies outside " + folder + L"\\, the folder of " +
                           name + L": vornela-publish will leave it out, and players will not get it\n");
    }
    // Saved once, after the last member, so that one table covers the whole batch. An exception in
    // the loop skips this step.
    if (!options.noSave) archive->saveFileTable(true);
    return kExitOk;
}

int runCreate(const Options& options) {
    const std::wstring& path = options.words[1];
    // The key is carried as a signed 32-bit number: the default 3141592653 is above 2147483647 and
    // becomes -1153374643, with the same bits.
    const auto key1 = static_cast<std::int32_t>(parsePckKey(options.key1));
    try {
        createPckArchive(path, options.version.value_or(3), key1, parsePckKey(options.key2));
    } catch (const LauncherError& e) {
        // The code says what happened; the plain line says it in words.
        if (platform::nodeKindOrThrow(path, "status") != platform::NodeKind::Missing)
            throw LauncherError(std::string(e.what()) + "\nархив " + toUtf8(path) + " уже существует");
        // Looked at only when the archive itself is absent: a leftover first part can block
        // creation too, and the message then names that part. Any other cause is rethrown
        // unchanged below.
        const std::wstring part = pckPartPath(path, 1);
        if (platform::nodeKindOrThrow(part, "status") != platform::NodeKind::Missing)
            throw LauncherError(std::string(e.what()) + "\nархив " + toUtf8(path) +
                                " не создан: уже существует его часть " + toUtf8(part));
        throw;
    }
    return kExitOk;
}

int runCheck(const Options& options) {
    const std::wstring& path = options.words[1];
    // Reported before the archive is opened: with a write interrupted, it
    // may not open at all until the journal is rolled back.
    const bool pending = pckJournalPending(path);
    if (pending) {
        platform::writeOut(L"pending journal: " + pckJournalPath(path) +
                           L" (an interrupted write; rollback, any write or the launcher's next run undoes it)\n");
    }
    const auto archive = openArchive(options, path, false);
    std::size_t unreadable = 0;
    for (const PckEntry& entry : archive->entries()) {
        std::string problem;
        // The try is inside the loop so that one damaged member is counted and the rest are still
        // read. Other kinds of exception end the check and reach main.
        try {
            const Bytes bytes = archive->readEntry(entry);
            // A compressed member that inflates to another length is damaged
            // even though its stream is well formed.
            if (entry.storedLength < entry.size && bytes.size() != static_cast<std::size_t>(entry.size))
                problem = "inflated length differs from the member's size";
        } catch (const LauncherError& e) {
            problem = e.what();
        }
        if (problem.empty()) continue;
        ++unreadable;
        // Problems go to standard error and the totals to standard output, so a caller can
        // separate the two.
        platform::writeErr(entry.path + L": " + fromUtf8(problem) + L"\n");
    }
    platform::writeOut(L"members: " + decimal(static_cast<std::uint64_t>(archive->entries().size())) +
                       L", unreadable: " + decimal(static_cast<std::uint64_t>(unreadable)) + L"\n");
    return unreadable == 0 && !pending ? kExitOk : kExitFailure;
}

int runRollback(const Options& options) {
    checkArchiveToWrite(options.words[1]);
    // Having no journal is not an error: both outcomes exit with 0 and differ only in the line
    // printed.
    platform::writeOut(rollbackPckJournal(options.words[1]) ? L"rolled back\n" : L"no journal\n");
    return kExitOk;
}

struct Command {
    const wchar_t* name;
    // Both limits include the command word, so extract's 4 stands for the command, archive, member
    // and output file.
    std::size_t minWords, maxWords;  // the command and its operands
    bool takesVersion;
    int (*run)(const Options&);
};

// SIZE_MAX leaves add without an upper limit; main checks separately that its members and files
// pair up. A new command needs its function declared above and a row here.
constexpr Command kCommands[] = {
    {L"list", 2, 2, false, runList},   {L"extract", 4, 4, false, runExtract}, {L"add", 4, SIZE_MAX, false, runAdd},
    {L"create", 2, 2, true, runCreate}, {L"check", 2, 2, false, runCheck},   {L"rollback", 2, 2, false, runRollback},
};

// An empty problem prints the usage text alone, as when no command was given. The returned code
// lets main report and leave in one statement.
int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    // Help is recognised only as the sole argument, and goes to standard output with success.
    // Beside other arguments it reaches parseOptions and is refused as an unknown option.
    if (args.size() == 1 && (args[0] == L"--help" || args[0] == L"-h")) {
        platform::writeOut(kUsage);
        return kExitOk;
    }
    Options options;
    try {
        options = parseOptions(args);
    } catch (const UsageError& e) {
        return usage(e.problem);
    }
    if (options.words.empty()) return usage(L"");
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (options.words[0] == c.name) command = &c;
    if (command == nullptr) return usage(L"unknown command: " + options.words[0]);
    const std::size_t words = options.words.size();
    // A well-formed add has an even count: command and archive make two, and each member with its
    // file adds two more. So 4 and 6 words pass, while 5 is refused before any file is opened.
    if (words < command->minWords || words > command->maxWords || (command->run == runAdd && words % 2 != 0))
        return usage(L"wrong number of arguments for " + options.words[0]);
    if (options.version && !command->takesVersion) return usage(L"--version applies to create only");
    // Refused instead of ignored, so nobody believes that an option had an effect on a command
    // that does not read it.
    if ((options.keepTables || options.noSave) && command->run != runAdd)
        return usage(L"--keep-tables and --no-save apply to add only");
    try {
        return command->run(options);
    } catch (const std::exception& e) {
        // Commands report failure by throwing; this is where the UTF-8 message is widened for the
        // console and becomes exit code 1.
        platform::writeErr(fromUtf8(e.what()) + L"\n");
        return kExitFailure;
    }
}
