#pragma once
// Archives left damaged the way an interrupted write leaves them, made with
// the archive writer itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"

struct ArchiveMember {
    std::wstring path;
    Bytes data;
};

// Each layer is written and saved; every layer after the first goes after the
// current table, so each earlier table stays intact inside the file, as an
// interrupted repacking leaves it. `interrupted` is then written over the
// latest table without a save, and its journal dropped, as a writer that
// kept none (an older launcher, another tool) leaves it: the archive no
// longer opens.
inline void writeLayeredArchive(const std::filesystem::path& file, int version,
                                const std::vector<std::vector<ArchiveMember>>& layers,
                                const ArchiveMember* interrupted) {
    std::filesystem::create_directories(file.parent_path());
    const LauncherSettings defaults = defaultSettings();
    const std::wstring path = platform::widePath(file);
    createPckArchive(path, version, static_cast<std::int32_t>(parsePckKey(defaults.Key1)), parsePckKey(defaults.Key2));
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto archive = openPckArchive(path, defaults.Key1, defaults.Key2, true);
        if (i > 0) archive->appendPastEnd();
        for (const ArchiveMember& m : layers[i]) archive->putEntry(m.path, m.data);
        archive->saveFileTable(true);
    }
    if (interrupted != nullptr) {
        {
            auto archive = openPckArchive(path, defaults.Key1, defaults.Key2, true);
            archive->putEntry(interrupted->path, interrupted->data);
        }
        std::filesystem::remove(platform::fsPath(pckJournalPath(path)));
        EXPECT_ANY_THROW(openPckArchive(path, defaults.Key1, defaults.Key2, false)) << "not damaged";
    }
}

// Bytes unlike any table, long enough to cover a table of a few members and its tail.
inline Bytes interruptedData(std::size_t n = 8192) {
    Bytes b(n);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return b;
}
