/*
 * Turns a client folder into a sorted list of files to publish, and reads the size or bytes of
 * each entry. scanClient walks the folder, passing loose files to Scan at once and setting
 * archives and their parts aside; the archives are opened after the walk, and finish settles paths
 * that occur twice. Files that cannot be published are reported and counted, so one run names them
 * together before it raises. Entries of archive members point into archives the returned
 * ClientTree owns, so they are usable only while that tree lives.
 */
#include "client_scan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "platform/error.h"
#include "pck/pck_journal.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

namespace fs = std::filesystem;

namespace {

bool endsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// configs.pkx, configs.pkx1, ...: continuation parts, read through their .pck.
bool isPartName(std::wstring_view lowerName) {
    // Strips trailing digits first: "configs.pkx12" is tested as "configs.pkx". The length check
    // wants at least one character before the suffix.
    std::size_t end = lowerName.size();
    while (end > 0 && lowerName[end - 1] >= L'0' && lowerName[end - 1] <= L'9') --end;
    return end > 4 && endsWith(lowerName.substr(0, end), L".pkx");
}

struct Candidate {
    ClientEntry entry;
    std::wstring origin;  // how reports name it
};

// Collects candidates from both sources and decides between them in finish, which must come last
// and only once, because it moves the tree out.
class Scan {
public:
    explicit Scan(const ReportSink& report) : report_(report) {}

    // Does not stop the scan; the count makes finish raise after the remaining files have been
    // looked at.
    void refuse(const std::wstring& origin, const std::wstring& reason) {
        report_(L"cannot publish " + origin + L": " + reason);
        ++refused_;
    }
    // Only reported: a file left out does not keep the rest from being published.
    void leaveOut(const std::wstring& origin, const std::wstring& reason) {
        report_(L"left out " + origin + L": " + reason);
    }

    // Loose files are named exactly as they stand on disk: a name that
    // normalising would change is a different file to the launcher.
    void addLoose(const fs::path& file, const fs::path& relative) {
        std::wstring virtualPath;
        bool named = true;
        for (const fs::path& component : relative) {
            const std::wstring wide = platform::widePath(component);
            // Converts the name to wide and back; a difference means the wide form could not be
            // used to find the file again.
            if (platform::fsPath(wide) != component) named = false;  // not UTF-8: no wide name
            // A backslash inside one component would read as a folder separator once the
            // components are joined.
            if (wide.find(L'\\') != std::wstring::npos) named = false;
            if (!virtualPath.empty()) virtualPath += L'\\';
            virtualPath += wide;
        }
        if (!named) return refuse(virtualPath, L"the file name cannot be written in a list");
        if (!acceptable(virtualPath, virtualPath)) return;
        if (normalizeVirtualPath(virtualPath) != virtualPath)
            return refuse(virtualPath, L"white space at the start or end of the path");
        loose_.push_back({{virtualPath, platform::widePath(file), nullptr, nullptr}, virtualPath});
    }

    // Members are named by their lookup key's spelling, as the launcher
    // finds them: separators and surrounding blanks normalised, case kept.
    void addArchive(std::unique_ptr<PckArchive> archive, const std::wstring& name) {
        const std::wstring folder = pckArchiveFolder(name);
        std::size_t outside = 0;
        for (const PckEntry& member : archive->entries()) {
            const std::wstring origin = name + L" member " + member.path;
            // find gives the one member a lookup of this path reaches, so comparing addresses
            // drops the other members that share the name.
            if (archive->find(member.path) != &member) {
                leaveOut(origin, L"a later member of the same name replaces it");
                continue;
            }
            if (!pckMemberInFolder(member.path, folder)) {
                leaveOut(origin, L"not inside the archive's folder " + folder);
                ++outside;
                continue;
            }
            const VirtualPath path = normalizeVirtualPath(member.path);
            if (!acceptable(path, origin)) continue;
            // Both pointers stay good after the archive is moved into the tree below, since moving
            // a unique_ptr leaves the object where it is.
            members_.push_back({{path, L"", archive.get(), &member}, origin});
        }
        // Players would never get those members: the launcher looks for
        // them in their own folder's archive or loose.
        if (outside > 0)
            report_(L"hint: only the members of " + name + L" below " + folder + L"\\ reach players (as element\\" +
                    folder + L"\\...); add the " + decimal(static_cast<std::uint64_t>(outside)) +
                    L" left out above to the archive of their own folder, or publish them as loose files");
        tree_.archives.push_back(std::move(archive));
    }

    ClientTree finish() {
        // A member wins over a loose file of the same path: the launcher
        // delivers that path into the archive.
        std::map<std::u16string, Candidate> byKey;
        // Members go in first, so a loose file meeting a member in the map is always the one that
        // gives way.
        for (std::vector<Candidate>* group : {&members_, &loose_}) {
            for (Candidate& candidate : *group) {
                const std::u16string key = clientSortKey(candidate.entry.path);
                const auto [at, inserted] = byKey.try_emplace(key, candidate);
                if (inserted) continue;
                // Reached with a loose file whose path a member already holds. Any other clash,
                // two loose files or two members, has no winner and is refused, for example loose
                // files data\A.txt and data\a.txt, whose keys are equal.
                if (group == &loose_ && at->second.entry.archive != nullptr) {
                    leaveOut(candidate.origin, L"the archive member " + at->second.origin + L" has the same path");
                    continue;
                }
                refuse(candidate.origin, L"the servers would keep it under the same name as " + at->second.origin);
            }
        }
        if (refused_ > 0)
            throw LauncherError("the client folder holds " + std::to_string(refused_) +
                                " file(s) that cannot be published");
        // The map iterates by key, so the entries come out in clientSortKey order whatever order
        // the folder was walked in.
        for (auto& [key, candidate] : byKey) tree_.entries.push_back(candidate.entry);
        return std::move(tree_);
    }

private:
    bool acceptable(const std::wstring& path, const std::wstring& origin) {
        // Turns the exception into a refusal, so one bad path does not end the scan.
        try {
            validateVirtualPath(path);
            return true;
        } catch (const LauncherError& e) {
            refuse(origin, fromUtf8(e.what()));
            return false;
        }
    }

    // Held by reference: the sink given to scanClient has to outlive the Scan.
    const ReportSink& report_;
    std::size_t refused_ = 0;
    std::vector<Candidate> loose_, members_;
    ClientTree tree_;
};

}  // namespace

std::u16string clientSortKey(std::wstring_view path) { return toUtf16(asciiLower(path)); }

ClientTree scanClient(const std::wstring& clientDir, std::int32_t key1, std::uint32_t key2, const ReportSink& report) {
    const fs::path root = platform::fsPath(clientDir);
    Scan scan(report);
    std::vector<std::pair<std::wstring, fs::path>> archives;  // name, file
    std::vector<std::wstring> parts;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
        const fs::path relative = item.path().lexically_relative(root);
        const std::wstring shown = platform::widePath(relative);
        if (item.is_directory()) {
            // The recursive iterator does not follow links to folders by default, so what lies
            // behind one is not published; the report makes that visible.
            if (item.is_symlink()) scan.leaveOut(shown, L"a link to a folder");
            continue;
        }
        if (!item.is_regular_file()) {
            scan.leaveOut(shown, L"not a regular file");
            continue;
        }
        // Only archives beside the client's top level are archives to the
        // launcher; a .pck deeper down is an ordinary file.
        const std::wstring lower = asciiLower(shown);
        const bool topLevel = std::distance(relative.begin(), relative.end()) == 1;
        // Published, a journal would be taken for a player's own and undo
        // writes into their archive; the archive itself is half-written.
        if (topLevel && endsWith(lower, std::wstring(L".pck") + kPckJournalSuffix))
            throw LauncherError(toUtf8(shown) + ": a write into its archive was interrupted; roll it back first "
                                                "(vornela-pck rollback)");
        // A file named just ".pck" has no archive name and is handled as a loose file.
        if (topLevel && lower.size() > 4 && endsWith(lower, L".pck")) {
            archives.emplace_back(shown, item.path());
        } else if (topLevel && isPartName(lower)) {
            parts.push_back(shown);
        } else {
            scan.addLoose(item.path(), relative);
        }
    }

    // Directory iteration has no fixed order; sorting keeps the reports, and which of two clashing
    // members is named as the holder, the same from run to run.
    std::sort(archives.begin(), archives.end());
    for (const auto& [name, file] : archives) {
        std::unique_ptr<PckArchive> archive;
        try {
            archive = PckArchive::open(platform::widePath(file), key1, key2, false);
        } catch (const LauncherError& e) {
            // Adds the archive's name to the error and ends the scan at once, unlike a refused
            // file.
            throw LauncherError(toUtf8(name) + ": " + e.what());
        }
        scan.addArchive(std::move(archive), name);
    }
    std::sort(parts.begin(), parts.end());
    for (const std::wstring& part : parts) {
        // For "Configs.pkx1" the stem is "configs", which matches "configs.pck" without its last
        // four characters. An owned part gets no entry and no report of its own.
        const std::wstring stem = asciiLower(part.substr(0, part.rfind(L'.')));
        const bool owned = std::any_of(archives.begin(), archives.end(), [&](const auto& archive) {
            return asciiLower(archive.first.substr(0, archive.first.size() - 4)) == stem;
        });
        if (!owned) scan.leaveOut(part, L"an archive part without its .pck");
    }
    return scan.finish();
}

// A null archive marks a loose file, the only kind whose file path is filled in.
Bytes readClientEntry(const ClientEntry& entry) {
    if (entry.archive != nullptr) return entry.archive->readEntry(*entry.member);
    return readWholeFile(entry.file);
}

Bytes readWholeFile(const std::wstring& path) {
    // Writers are not shut out while the file is open, which is why the length is compared after
    // the read.
    platform::File file =
        platform::openFile(path, {platform::FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                                  platform::FileCreate::OpenExisting, platform::kHintSequential});
    if (!file.isOpen()) throwWin32Error("cannot open " + toUtf8(path));
    std::uint64_t size = 0;
    if (!platform::fileSize(file, &size)) throwWin32Error("cannot read the size of " + toUtf8(path));
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (!platform::readAt(file, 0, bytes.data(), bytes.size(), &got)) throwWin32Error("cannot read " + toUtf8(path));
    // Catches a file that shrank after its size was taken; one that grew is returned up to the
    // earlier size.
    if (got != bytes.size()) throw LauncherError(toUtf8(path) + " changed while it was read");
    return bytes;
}

std::uint64_t clientEntrySize(const ClientEntry& entry) {
    if (entry.archive != nullptr)
        return static_cast<std::uint64_t>(std::max({entry.member->size, entry.member->storedLength, 0}));
    return platform::fileSizeOrThrow(entry.file);
}
