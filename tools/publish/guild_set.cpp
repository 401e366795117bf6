/*
 * Publishes one guild icon set into a folder in two phases: everything is read and checked first,
 * and the writes come only after the last check. Both inputs are held in memory, so the bytes that
 * were checked are the bytes written. The version already in the folder sets the floor for the new
 * one.
 */
#include "guild_set.h"

#include <filesystem>

#include "client_scan.h"
#include "core/error.h"
#include "core/text.h"
#include "guild/guild_icons.h"
#include "guild/png_to_dds.h"
#include "output_file.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

namespace fs = std::filesystem;

namespace {

Bytes readInput(const std::wstring& path, const char* what) {
    if (platform::pathKindOrThrow(path, "status") != platform::PathKind::File)
        throw LauncherError(std::string(what) + " " + toUtf8(path) + " is not a file");
    return readWholeFile(path);
}

void write(const fs::path& target, const Bytes& content) { writeOutputFile(platform::widePath(target), content); }

}  // namespace

void publishGuildSet(const GuildSetOptions& options) {
    const Bytes list = readInput(options.listFile, "the icon list");
    const Bytes picture = readInput(options.pngFile, "the picture");
    if (list.empty()) throw LauncherError("the icon list is empty; launchers refuse an empty list");
    try {
        // The converted picture is thrown away: the call is made for the error it raises on a PNG
        // that cannot be converted. The PNG bytes themselves are what gets written.
        pngToDds(picture);
    } catch (const LauncherError& e) {
        throw LauncherError(std::string("the picture: ") + e.what());
    }

    const fs::path out = platform::fsPath(options.outDir);
    const fs::path versionFile = out / kGuildSetVersionName;
    // A folder without a version file accepts any number here; one at 7 refuses 7 and takes 8.
    if (platform::pathKindOrThrow(platform::widePath(versionFile), "status") != platform::PathKind::Missing) {
        const std::int32_t current = parseIconVersion(iconVersionText(readWholeFile(platform::widePath(versionFile))));
        if (options.version <= current)
            throw LauncherError("version " + std::to_string(options.version) + " is not above the published " +
                                std::to_string(current));
    }
    // All three names before the first write: the version goes last, and a
    // set without it would stand half-published.
    for (const wchar_t* name : {kGuildSetListName, kGuildSetPictureName, kGuildSetVersionName})
        checkOutputPath(platform::widePath(out / platform::fsPath(name)));
    write(out / kGuildSetListName, list);
    write(out / kGuildSetPictureName, picture);
    const std::string text = std::to_string(options.version) + "\r\n";
    write(versionFile, Bytes(text.begin(), text.end()));
}
