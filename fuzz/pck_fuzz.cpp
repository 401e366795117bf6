// PCK archives from arbitrary bytes: opening and reading every member may only
// raise LauncherError. When the archive opens, writing into it and saving must
// leave an archive that opens again and gives back what was put.
//
// The first byte chooses: bit 0, the launcher's default keys instead of zero
// keys (zero keys let the fuzzer see the table without the masks); bit 1,
// also write and save a copy. The rest is the archive.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/files.h"

namespace {

// One file per fuzzing process, removed (with its journal) after every input.
const std::filesystem::path& archiveFile() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vornela-pck-fuzz-" + std::to_string(::getpid()) + ".pck");
    return file;
}

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

void readEverything(PckArchive& archive) {
    for (const PckEntry& entry : archive.entries()) {
        try {
            archive.readEntry(entry);
        } catch (const LauncherError&) {
        }
    }
}

// Puts two members (one replaced when there is one to replace, one added) and
// saves; a fresh open must then find both with their new bytes.
void writeAndReopen(const std::wstring& path, std::int32_t key1, std::uint32_t key2) {
    const Bytes replaced{'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};
    const Bytes added(300, 'a');
    std::wstring first;
    try {
        const auto archive = PckArchive::open(path, key1, key2, true);
        if (!archive->entries().empty()) first = archive->entries().front().path;
        if (!first.empty()) archive->putEntry(first, replaced);
        archive->putEntry(L"fuzz\\added.bin", added);
        archive->saveFileTable(false);
    } catch (const LauncherError&) {
        return;  // refused (a v2 limit, an unwritable name): nothing is promised
    }
    const auto reopened = PckArchive::open(path, key1, key2, false);  // must not raise
    const PckEntry* a = reopened->find(L"fuzz\\added.bin");
    if (a == nullptr || reopened->readEntry(*a) != added) std::abort();
    if (!first.empty() && pckLookupKey(first) != L"fuzz\\added.bin") {
        const PckEntry* r = reopened->find(first);
        if (r == nullptr || reopened->readEntry(*r) != replaced) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool defaultKeys = data[0] & 1;
    const bool write = data[0] & 2;
    const auto key1 = static_cast<std::int32_t>(defaultKeys ? 3141592653u : 0u);
    const std::uint32_t key2 = defaultKeys ? 1732050807u : 0u;
    const std::filesystem::path& file = archiveFile();
    writeFile(file, data + 1, size - 1);
    const std::wstring path = platform::widePath(file);
    bool opened = true;
    try {
        const auto archive = PckArchive::open(path, key1, key2, false);
        readEverything(*archive);
    } catch (const LauncherError&) {
        opened = false;
    }
    if (opened && write) writeAndReopen(path, key1, key2);
    std::filesystem::remove(file);
    // A write refused halfway leaves its journal, which must not meet the
    // next input's archive.
    std::filesystem::remove(platform::fsPath(pckJournalPath(path)));
    return 0;
}
