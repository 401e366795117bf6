// vornela-publish: builds an update server's tree from a client folder.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "audit.h"
#include "core/text.h"
#include "core/update_list.h"
#include "guild_set.h"
#include "pck/pck_archive.h"
#include "platform/console.h"
#include "platform/image.h"
#include "progress.h"
#include "publish.h"
#include "release_sign.h"

namespace {

constexpr int kExitOk = 0;
// Also the result of an audit that ran to its end but found a server that differs from the mirror.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Goes to standard output for --help and to standard error after a usage error. It repeats facts
// that the code below enforces, such as the 1 to 16 range checked in audit() and the options in
// kValueOptions, so a change there needs one here too.
constexpr const wchar_t* kUsage =
    L"usage: vornela-publish --client DIR --mirror OUT --version N\n"
    L"                       [--launcher FILE --launcher-version V] [--raw PATTERN]...\n"
    L"                       [--key1 K --key2 K]\n"
    L"                       [--sign SECRET [--expires SECONDS]]\n"
    L"       vornela-publish --mirror OUT --sign SECRET [--expires SECONDS]\n"
    L"       vornela-publish keygen --secret FILE --public FILE\n"
    L"       vornela-publish --guild-icons OUT --list FILE --png FILE --version N\n"
    L"       vornela-publish audit --mirror OUT [--connections N] URL...\n"
    L"       vornela-publish show-list FILE\n"
    L"  --client DIR        the client folder, laid out like a player's element folder: every\n"
    L"                      loose file and every member of its .pck archives is published;\n"
    L"                      a folder holding an element folder (the game folder) is refused\n"
    L"  --mirror OUT        the update server's folder; created when missing\n"
    L"  --version N         the new client version: the Version of OUT/version.ini plus one\n"
    L"                      (1 for an empty OUT)\n"
    L"  --launcher FILE     also offer this launcher executable, copied to OUT, as version V;\n"
    L"                      it must be a 64-bit x64 Windows program, as the launcher checks\n"
    L"  --launcher-version V\n"
    L"  --raw PATTERN       keep the payloads of matching paths uncompressed; repeatable.\n"
    L"                      PATTERN is matched against the whole path below element:\n"
    L"                      * any characters (\"/\" and \"\\\" included), ? one character,\n"
    L"                      letter case ignored, \"/\" and \"\\\" alike; e.g. \"*.mp4\", \"video/*\"\n"
    L"                      (a payload zlib would make larger is published raw anyway)\n"
    L"  --key1 K, --key2 K  the archives' keys when they differ from the game's defaults\n"
    L"  --sign SECRET       after everything else, write OUT/vornela-release.txt (the versions and\n"
    L"                      the size and SHA-256 of every file of OUT a launcher fetches) and\n"
    L"                      OUT/vornela-release.sig, its signature by the secret key SECRET.\n"
    L"                      Without --client it re-signs OUT as it stands (a new key, a new expiry)\n"
    L"  --expires SECONDS   the signed release stops being accepted SECONDS after now; sign again\n"
    L"                      before then\n"
    L"keygen writes a new release key pair: FILE of --secret readable by its owner only (keep it\n"
    L"off the mirrors), FILE of --public to build the launcher with (-DVORNELA_RELEASE_KEYS).\n"
    L"Neither file may exist.\n"
    L"Writes OUT/element/ (one payload per file), OUT/update<N>.list (files new or changed\n"
    L"since the previous version), OUT/md5files.list (every file) and OUT/version.ini last.\n"
    L"With --guild-icons OUT it publishes a guild icon set for the community's web site instead:\n"
    L"OUT/iconlist_guild.txt (the list FILE as it is), OUT/iconlist_guild.png (the PNG FILE) and\n"
    L"OUT/version.txt (N, written last). N must be above the version OUT already holds; an empty\n"
    L"list or a picture the launcher cannot convert is refused.\n"
    L"audit fetches from each update server URL (its base URL, as in launcher.ini) every file of OUT\n"
    L"a launcher fetches (version.ini, update<N>.list, md5files.list, the launcher file version.ini\n"
    L"names, vornela-release.txt and .sig, everything below element/), --connections N at a time\n"
    L"(1 to 16, 4 unless given), and compares each with OUT's copy by size and SHA-256. For each\n"
    L"URL in turn one line per problem (PATH: the file's path below OUT), then a summary line:\n"
    L"  URL: missing PATH: ERROR             an HTTP error (\"HTTP status 404\") or a failed transfer\n"
    L"  URL: different PATH: S bytes served, P published\n"
    L"  URL: different PATH: more than S bytes served, P published\n"
    L"  URL: different PATH: same size, other bytes\n"
    L"  URL: stale version.ini: serves version N, published M\n"
    L"  URL: unreachable: ERROR              no answer for version.ini; nothing more is asked,\n"
    L"                                       every file counts as missing\n"
    L"  URL: all N files as published\n"
    L"  URL: N files checked, K missing, D different   (a stale version.ini counts as different)\n"
    L"show-list prints the list FILE (an update<N>.list or md5files.list) as a launcher reads it:\n"
    L"one PATH=MD5 line per entry, in the list's order, as UTF-8 text.\n"
    L"Exit status: 0 done, 1 failed (nothing is announced), 2 usage error; audit: 0 when every\n"
    L"server serves OUT as published, 1 when one does not, cannot be reached, or OUT cannot be read.\n";

// Every option of a publication, a re-signing and a guild icon set takes a value.
constexpr const wchar_t* kValueOptions[] = {
    L"--client", L"--mirror", L"--version", L"--launcher", L"--launcher-version", L"--raw", L"--key1",
    L"--key2", L"--sign", L"--expires", L"--guild-icons", L"--list", L"--png",
};

// Returns the exit code so that a caller can report and leave in one statement. In readOptions and
// checkPublication the same value turns into a filled optional, which tells main to stop. An empty
// problem prints the usage text alone.
int usage(const std::wstring& problem) {
    if (!problem.empty()) platform::writeErr(L"vornela-publish: " + problem + L"\n");
    platform::writeErr(kUsage);
    return kExitUsage;
}

// Gives nothing both for text that is no decimal 32-bit number and for a negative one, so callers
// need a single test. Zero passes: --launcher-version accepts it, while --version, --expires and
// --connections add their own lower bound of 1.
std::optional<std::int32_t> parseNonNegative(const std::wstring& text) {
    std::int32_t value = 0;
    if (!parseDecimalInt32(text, value) || value < 0) return std::nullopt;
    return value;
}

// Runs after main has turned away --raw and --sign with messages of their own. The version was
// already checked to be 1 or more when the options were read, so only its presence is tested here.
int publishGuildIcons(GuildSetOptions& guild, const std::optional<std::int32_t>& version,
                      const std::vector<std::wstring>& seen) {
    // Works from a list of what is allowed, so an option added to kValueOptions later is refused
    // here until it is named. For example, --client beside --guild-icons ends as a usage error
    // instead of being ignored.
    for (const std::wstring& option : seen) {
        if (option != L"--guild-icons" && option != L"--list" && option != L"--png" && option != L"--version")
            return usage(option + L" does not go with --guild-icons");
    }
    if (guild.listFile.empty() || guild.pngFile.empty() || !version)
        return usage(L"--guild-icons needs --list, --png and --version");
    guild.version = *version;
    const platform::GraphicsStartup graphics;  // the picture is checked through GDI+ on Windows
    try {
        publishGuildSet(guild);
        platform::writeOut(L"guild icons version " + decimal(guild.version) + L" published\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

// Takes its options in pairs, name at i and value at i + 1, starting at 1 because args[0] is the
// word keygen itself. The order of the two options does not matter.
int keygen(const std::vector<std::wstring>& args) {
    std::wstring secret, publicKey;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        // The name is checked before its value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        if (args[i] != L"--secret" && args[i] != L"--public") return usage(L"unknown keygen option: " + args[i]);
        if (i + 1 >= args.size()) return usage(args[i] + L" needs a value");
        std::wstring& target = args[i] == L"--secret" ? secret : publicKey;
        if (!target.empty()) return usage(args[i] + L" given twice");
        target = args[i + 1];
    }
    if (secret.empty() || publicKey.empty()) return usage(L"keygen needs --secret FILE and --public FILE");
    try {
        writeReleaseKeyPair(secret, publicKey);
        // The key is read back from the file just written, and the id printed comes from that
        // copy. A secret file that cannot be read therefore fails now and not at the first
        // signing.
        const platform::P256KeyPair pair = readSecretKey(secret);
        platform::writeOut(L"release key " + fromUtf8(releaseKeyId(pair.publicKey)) + L": secret " + secret + L", public " +
                           publicKey + L"\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

// Options and URLs may be mixed in any order, and the URLs are kept in the order given. Arguments
// are judged from left to right, so --help only wins if nothing before it was a usage error.
int audit(const std::vector<std::wstring>& args) {
    AuditOptions options;
    bool connectionsGiven = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--help" || arg == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        }
        if (arg == L"--mirror" || arg == L"--connections") {
            if (i + 1 >= args.size()) return usage(arg + L" needs a value");
            const std::wstring& value = args[++i];
            if (arg == L"--mirror") {
                if (!options.mirrorDir.empty()) return usage(L"--mirror given twice");
                options.mirrorDir = value;
            } else {
                // A flag is needed here, unlike for --mirror: options.connections holds a number
                // whether or not the option was given, so its value cannot show a repetition.
                if (connectionsGiven) return usage(L"--connections given twice");
                connectionsGiven = true;
                const std::optional<std::int32_t> n = parseNonNegative(value);
                // 1 and 16 pass; 0, 17 and text that is no number are refused alike. The test also
                // keeps the cast to unsigned below from seeing a negative value.
                if (!n || *n < 1 || *n > 16) return usage(L"--connections needs a number from 1 to 16");
                options.connections = static_cast<unsigned>(*n);
            }
        } else if (arg.rfind(L"--", 0) == 0) {
            // rfind with position 0 only looks at the start, so this is a prefix test. An argument
            // with a single dash, such as -x, gets past it and is refused by the URL test below.
            return usage(L"unknown audit option: " + arg);
        } else {
            // A mistyped option or a bare host would otherwise fail every request alike.
            const std::wstring lower = asciiLower(arg);
            if (lower.rfind(L"http://", 0) != 0 && lower.rfind(L"https://", 0) != 0)
                return usage(L"not a server's base URL (http://... or https://...): " + arg);
            options.urls.push_back(arg);
        }
    }
    if (options.mirrorDir.empty() || options.urls.empty()) return usage(L"audit needs --mirror OUT and a URL");
    try {
        // Problem and summary lines go to standard output as they are handed over, while an error
        // that ends the audit goes to standard error. Both a false result and an exception give
        // exit code 1.
        const bool asPublished =
            auditMirrors(options, [](const std::wstring& line) { platform::writeOut(line + L"\n"); });
        return asPublished ? kExitOk : kExitFailure;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

// What a player's launcher reads from a list, by the launcher's own reader.
int showList(const std::vector<std::wstring>& args) {
    std::vector<std::wstring> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == L"--help" || args[i] == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        }
        if (args[i].rfind(L"--", 0) == 0) return usage(L"unknown option: " + args[i]);
        files.push_back(args[i]);
    }
    // Checked after the loop, so no file and two files end in the same message, and --help works
    // even after a file name.
    if (files.size() != 1) return usage(L"show-list needs one FILE");
    try {
        // The whole list is parsed before any of it is printed, so a damaged file gives an error
        // and no partial output that a script could take for a complete list.
        const UpdateList list = parseUpdateList(readWholeFile(files[0]));
        std::wstring text;
        for (const ListEntry& entry : list) text += entry.path + L"=" + entry.md5 + L"\n";
        platform::writeOut(text);
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + files[0] + L": " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

// The last step of a publication, or all of a re-signing.
int sign(const std::wstring& mirror, const platform::P256KeyPair& key, std::optional<std::int32_t> expires) {
    try {
        // Declared inside the try block on purpose: when signMirror throws, the progress object is
        // destroyed before the handler writes its message, so the two do not share the terminal.
        TerminalProgress progress(L"signing");
        const SignedRelease release =
            signMirror(mirror, key, expires,
                       [&progress](std::uint64_t done, std::uint64_t total, const std::wstring& name,
                                   std::uint64_t size) { progress.update(done, total, name, size); });
        // Has to come before the summary, which would otherwise be written while the progress
        // display is still up.
        progress.clear();
        // The figures come from the release that signMirror returned, not from the command line.
        // The expiry part appears only when the release carries one.
        platform::writeOut(L"signed release: client " + decimal(release.clientVersion) + L", launcher " +
                           decimal(release.launcherVersion) + L", " +
                           decimal(static_cast<std::uint64_t>(release.files.size())) + L" files, key " +
                           fromUtf8(releaseKeyId(key.publicKey)) +
                           (release.expires ? L", expires " + fromUtf8(formatUtcTime(*release.expires)) : L"") +
                           L"\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

// What the command line of a publication says.
struct PublishCommand {
    PublishOptions options;
    // Optional, so that an option left out can be told from a zero: --launcher-version 0 is a
    // valid choice and must still be paired with --launcher.
    std::optional<std::int32_t> version, launcherVersion, expires;
    // The path of the secret key file, not the key; empty means that nothing is signed.
    std::wstring secretKey;
    // Kept as text so that the defaults and the values given by --key1 and --key2 go through the
    // same parser in checkPublication.
    std::wstring key1 = L"3141592653", key2 = L"1732050807";
    std::vector<std::wstring> seen;  // the options given, each once (--raw aside)
    // Filled by --guild-icons, --list and --png. A non-empty outDir is what makes main choose the
    // guild icon set over a publication.
    GuildSetOptions guild;
};

// Reads every option into `command`; the exit code when the command ends
// here (--help, or a usage error already said).
std::optional<int> readOptions(const std::vector<std::wstring>& args, PublishCommand& command) {
    PublishOptions& options = command.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg == L"--help" || arg == L"-h") {
            platform::writeOut(kUsage);
            return kExitOk;
        }
        if (arg.rfind(L"--", 0) != 0) return usage(L"unexpected argument: " + arg);
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) == std::end(kValueOptions))
            return usage(L"unknown option: " + arg);
        if (i + 1 >= args.size()) return usage(arg + L" needs a value");
        // The next argument is taken as the value whatever it looks like, so --client --help names
        // a folder called --help and prints no usage text. Moving i here makes the loop step over
        // it.
        const std::wstring& value = args[++i];
        // --raw may be repeated and so never enters seen. Any check that goes through seen misses
        // it, which is why main and checkPublication test rawPatterns separately.
        if (arg != L"--raw") {
            if (std::find(command.seen.begin(), command.seen.end(), arg) != command.seen.end())
                return usage(arg + L" given twice");
            command.seen.push_back(arg);
        }
        if (arg == L"--client") {
            options.clientDir = value;
        } else if (arg == L"--mirror") {
            options.mirrorDir = value;
        } else if (arg == L"--version") {
            command.version = parseNonNegative(value);
            if (!command.version || *command.version < 1) return usage(L"--version needs a number of 1 or more");
        } else if (arg == L"--launcher") {
            options.launcherFile = value;
        } else if (arg == L"--launcher-version") {
            command.launcherVersion = parseNonNegative(value);
            if (!command.launcherVersion) return usage(L"--launcher-version needs a number of 0 or more");
        } else if (arg == L"--raw") {
            // Trimming is only for the emptiness test; the pattern is stored as it was typed.
            if (trimWide(value).empty()) return usage(L"--raw needs a pattern");
            options.rawPatterns.push_back(value);
        } else if (arg == L"--key1") {
            command.key1 = value;
        } else if (arg == L"--key2") {
            command.key2 = value;
        } else if (arg == L"--sign") {
            command.secretKey = value;
        } else if (arg == L"--expires") {
            command.expires = parseNonNegative(value);
            if (!command.expires || *command.expires < 1)
                return usage(L"--expires needs a number of seconds of 1 or more");
        } else if (arg == L"--guild-icons") {
            command.guild.outDir = value;
        } else if (arg == L"--list") {
            command.guild.listFile = value;
        } else if (arg == L"--png") {
            command.guild.pngFile = value;
        }
    }
    // Nothing returned means that the command goes on. Each option has been checked on its own by
    // now; which of them go together is decided in main and checkPublication.
    return std::nullopt;
}

// The options of a publication (or of a re-signing: `resign`) that go
// together; fills the options' version and keys. A usage error's exit code.
std::optional<int> checkPublication(PublishCommand& command, bool resign) {
    PublishOptions& options = command.options;
    // A re-signing uses only the mirror, the key and the expiry, so any other option is refused
    // instead of being silently dropped. It returns before the version and the archive keys are
    // filled in, as signMirror is not given them.
    if (resign) {
        for (const std::wstring& option : command.seen) {
            if (option != L"--mirror" && option != L"--sign" && option != L"--expires")
                return usage(option + L" needs --client: re-signing takes only --mirror, --sign and --expires");
        }
        if (!options.rawPatterns.empty())
            return usage(L"--raw needs --client: re-signing takes only --mirror, --sign and --expires");
        return std::nullopt;
    }
    if (options.clientDir.empty() || options.mirrorDir.empty() || !command.version)
        return usage(L"--client, --mirror and --version are required");
    // Both sides say "missing", so they differ exactly when one option came without the other.
    // With --launcher alone the left side is false and the right side true, which is refused; with
    // both or neither they are equal.
    if (options.launcherFile.empty() != !command.launcherVersion)
        return usage(L"--launcher and --launcher-version go together");
    options.version = *command.version;
    // The 0 stands in when no launcher is offered; publishClient looks at this field only when
    // launcherFile is set.
    options.launcherVersion = command.launcherVersion.value_or(0);
    try {
        // Key 1 is held as a signed number, so a value above 2147483647 wraps: the default
        // 3141592653 becomes -1153374643. The bits stay the same. Key 2 is unsigned and needs no
        // cast.
        options.key1 = static_cast<std::int32_t>(parsePckKey(command.key1));
        options.key2 = parsePckKey(command.key2);
    } catch (const std::exception&) {
        return usage(L"--key1 and --key2 take a decimal or 0x-hexadecimal number");
    }
    return std::nullopt;
}

// Writes the client's version into the mirror, with the summary line.
int publish(const PublishOptions& options, bool signing) {
    try {
        // Comes before publishClient, so that an error raised here leaves the mirror's version as
        // it was, instead of surfacing at the signing step after the new version is in place.
        if (signing) checkReleaseTargets(options.mirrorDir);
        TerminalProgress progress(L"publishing");
        // Report lines and per-file progress go through the same TerminalProgress object, which
        // lets it keep the two apart on the terminal. Both lambdas hold it by reference, so it
        // must outlive this call.
        const PublishSummary summary = publishClient(
            options, [&progress](const std::wstring& line) { progress.line(L"vornela-publish: " + line); },
            [&progress](std::uint64_t done, std::uint64_t total, const std::wstring& path, std::uint64_t size) {
                progress.update(done, total, path, size);
            });
        progress.clear();
        // The three counts are independent. Publishing an unchanged client again under the next
        // number, onto a mirror that still holds its payloads, gives the full count of entries, 0
        // changed and 0 payloads written.
        platform::writeOut(L"version " + decimal(options.version) + L": " + decimal(std::uint64_t{summary.entries}) +
                           L" files in md5files.list, " + decimal(std::uint64_t{summary.changed}) + L" in update" +
                           decimal(options.version) + L".list, " + decimal(std::uint64_t{summary.payloadsWritten}) +
                           L" payloads written\n");
        return kExitOk;
    } catch (const std::exception& e) {
        platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = platform::commandLineArguments(argc, argv);
    // The three subcommands count only as the first argument and read the rest of the line
    // themselves. Anywhere else the word is either an option's value or refused by readOptions as
    // an unexpected argument.
    if (!args.empty() && args[0] == L"keygen") return keygen(args);
    if (!args.empty() && args[0] == L"audit") return audit(args);
    if (!args.empty() && args[0] == L"show-list") return showList(args);
    PublishCommand command;
    if (const std::optional<int> ended = readOptions(args, command)) return *ended;
    PublishOptions& options = command.options;
    // Placed ahead of the guild branch, so --expires without --sign gets this message in every
    // mode.
    if (command.expires && command.secretKey.empty()) return usage(L"--expires goes with --sign");
    if (!command.guild.outDir.empty()) {
        // Must be tested here, because publishGuildIcons only receives seen, and --raw is not
        // recorded there.
        if (!options.rawPatterns.empty()) return usage(L"--raw does not go with --guild-icons");
        if (!command.secretKey.empty()) return usage(L"--sign does not go with --guild-icons");
        return publishGuildIcons(command.guild, command.version, command.seen);
    }
    // checkPublication does not look at these two for a publication, so without this test they
    // would be accepted and have no effect.
    if (!command.guild.listFile.empty() || !command.guild.pngFile.empty())
        return usage(L"--list and --png go with --guild-icons");
    // All three conditions matter. With --sign but neither --client nor --mirror this is false,
    // and checkPublication then asks for the options of a full publication.
    const bool resign = !command.secretKey.empty() && options.clientDir.empty() && !options.mirrorDir.empty();
    if (const std::optional<int> refused = checkPublication(command, resign)) return *refused;
    // The key is read before anything is published: a publication that
    // could not be signed would announce a version launchers with keys refuse.
    platform::P256KeyPair key{};
    // Without --sign the key keeps its zero-initialised state and is never used: resign is false
    // then, and main returns right after publish.
    if (!command.secretKey.empty()) {
        try {
            key = readSecretKey(command.secretKey, options.mirrorDir);
        } catch (const std::exception& e) {
            platform::writeErr(L"vornela-publish: " + wideFromErrorText(e.what()) + L"\n");
            return kExitFailure;
        }
    }
    // A re-signing ends here and leaves the publishing step out altogether.
    if (resign) return sign(options.mirrorDir, key, command.expires);
    const int published = publish(options, !command.secretKey.empty());
    // Signing comes last because the release lists the size and hash of files that publish has
    // just written. After a failed publication nothing is signed, and its exit code is passed on.
    if (published != kExitOk || command.secretKey.empty()) return published;
    return sign(options.mirrorDir, key, command.expires);
}
