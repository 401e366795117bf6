// The path operations, written once over the backend's separator and root
// rules, after the algorithms of libstdc++'s std::filesystem::path.

#include <string>
#include <vector>

#include "platform/path.h"

namespace platform {
namespace {

using detail::isPathSeparator;

// Where the parts of a path's text lie. A name ends at a separator; a
// trailing separator gives a last name of length 0 at the end of the text.
struct Parts {
    std::size_t rootNameEnd = 0;
    bool rootDirectory = false;
    std::size_t rootEnd = 0;  // after the root directory's first separator
    struct Name {
        std::size_t begin, size;
    };
    std::vector<Name> names;
};

// The parts are positions, not copies, so they fit only the text they were split from. With "/"
// separating and no root name, "/a//b/" gives rootEnd 1 and the names {1,1}, {4,1} and {6,0}.
Parts split(std::wstring_view text) {
    Parts parts;
    std::size_t at = detail::rootNameLength(text);
    parts.rootNameEnd = at;
    parts.rootEnd = at;
    if (at < text.size() && isPathSeparator(text[at])) {
        parts.rootDirectory = true;
        // rootEnd stays after the first separator while `at` skips the rest of the run. A root
        // alone then leaves nothing for the loop below, so it has no names, not even an empty one.
        parts.rootEnd = ++at;
        while (at < text.size() && isPathSeparator(text[at])) ++at;
    }
    while (at < text.size()) {
        const std::size_t begin = at;
        while (at < text.size() && !isPathSeparator(text[at])) ++at;
        parts.names.push_back({begin, at - begin});
        if (at == text.size()) break;
        while (at < text.size() && isPathSeparator(text[at])) ++at;
        if (at == text.size()) parts.names.push_back({at, 0});
    }
    return parts;
}

std::wstring_view nameAt(std::wstring_view text, const Parts::Name& name) {
    return text.substr(name.begin, name.size);
}

// Where the extension of a file name starts; npos when it has none.
std::size_t extensionStart(std::wstring_view name) {
    // Without this check ".." would count as a name with the extension ".".
    if (name.empty() || (name.size() <= 2 && name[0] == L'.')) return std::wstring_view::npos;
    const std::size_t dot = name.rfind(L'.');
    // The last dot decides: "archive.tar.gz" gives 11, so the extension is ".gz". A missing dot is
    // already npos and passes through.
    return dot == 0 ? std::wstring_view::npos : dot;
}

}  // namespace

bool Path::has_root_name() const { return detail::rootNameLength(text_) != 0; }

bool Path::has_root_directory() const { return split(text_).rootDirectory; }

bool Path::is_absolute() const {
    const Parts parts = split(text_);
    // Where a root name is needed, "\a" has a root directory and still is not absolute.
    return parts.rootDirectory && (parts.rootNameEnd != 0 || !detail::absolutePathNeedsRootName());
}

Path& Path::operator/=(const Path& other) {
    const std::wstring_view right = other.text_;
    const std::size_t rightRootName = detail::rootNameLength(right);
    const std::size_t ownRootName = detail::rootNameLength(text_);
    // Root names are compared exactly, so "c:" and "C:" count as different and the right side
    // wins.
    if (other.is_absolute() ||
        (rightRootName != 0 && right.substr(0, rightRootName) != std::wstring_view(text_).substr(0, ownRootName))) {
        text_ = other.text_;
        return *this;
    }
    // "C:\a" with "\b" is cut to "C:" and becomes "C:\b". Otherwise a separator is added only
    // after a real last name: "a\" already ends in one, and "C:" with "b" gives "C:b". Appending
    // an empty path to "a" leaves "a" with a trailing separator.
    if (other.has_root_directory())
        text_.resize(ownRootName);
    else if (has_filename())
        text_.push_back(detail::preferredPathSeparator());
    text_.append(right.substr(rightRootName));
    return *this;
}

Path Path::parent_path() const {
    const Parts parts = split(text_);
    if (parts.names.empty()) return *this;
    // Cutting at the end of the name before the last also drops the separators between them:
    // "a//b" gives "a". A trailing separator counts as an empty last name, so "a/b/" gives "a/b".
    if (parts.names.size() >= 2) {
        const Parts::Name& parent = parts.names[parts.names.size() - 2];
        return Path(text_.substr(0, parent.begin + parent.size));
    }
    // A single name leaves just the root: "/a" gives "/", "a" gives an empty path.
    return Path(text_.substr(0, parts.rootEnd));
}

Path Path::filename() const {
    const Parts parts = split(text_);
    if (parts.names.empty()) return {};
    return Path(std::wstring(nameAt(text_, parts.names.back())));
}

// stem() and extension() cut at the same dot, so the two joined give filename() again: "a." splits
// into "a" and ".".
Path Path::stem() const {
    std::wstring name = filename().text_;
    const std::size_t dot = extensionStart(name);
    if (dot != std::wstring::npos) name.resize(dot);
    return Path(std::move(name));
}

Path Path::extension() const {
    std::wstring name = filename().text_;
    const std::size_t dot = extensionStart(name);
    return dot == std::wstring::npos ? Path() : Path(name.substr(dot));
}

Path Path::lexically_normal() const {
    if (text_.empty()) return {};
    const Parts parts = split(text_);
    const wchar_t separator = detail::preferredPathSeparator();
    if (parts.rootNameEnd == 0 && parts.names.empty()) {
        // Separators alone are one root directory, kept whole.
        std::wstring text = text_;
        for (wchar_t& c : text) c = separator;
        return Path(std::move(text));
    }

    // The result as its root and its names; an empty last name is a
    // trailing separator.
    std::wstring root(text_, 0, parts.rootNameEnd);
    for (wchar_t& c : root)
        if (isPathSeparator(c)) c = separator;
    if (parts.rootDirectory) root.push_back(separator);
    // Only the last entry may be empty, and it has a name before it. The steps below keep this
    // rule, which makes the size() - 2 lookup valid.
    std::vector<std::wstring> names;
    const auto endsInName = [&] { return !names.empty() && !names.back().empty(); };
    const auto append = [&](std::wstring_view name) {  // operator/= of a plain name
        if (!names.empty() && names.back().empty())
            names.back() = name;
        else
            names.emplace_back(name);
    };

    // "a/b/../c" goes through [a], [a, b] and [a, ""] to [a, c], the empty entry being overwritten
    // by "c".
    for (const Parts::Name& part : parts.names) {
        const std::wstring_view name = nameAt(text_, part);
        if (name == L"..") {
            if (endsInName()) {
                if (names.back() != L"..") {
                    names.pop_back();  // "a\b" -> "a\"
                    if (!names.empty()) names.emplace_back();
                } else {
                    // A ".." cannot cancel another one, so "../.." keeps both.
                    names.emplace_back(name);
                }
            } else if (names.empty()) {
                if (!parts.rootDirectory) append(name);  // ".." right after a root directory goes
            } else {
                // A trailing separator: drop the name before it, unless that
                // is a ".." too.
                const std::wstring& before = names[names.size() - 2];
                // "a/b/./.." arrives here as [a, b, ""] and leaves as [a, ""]. After [.., ""] the
                // new ".." takes the empty place instead.
                if (!before.empty() && before != L"..") {
                    names.resize(names.size() - 2);
                    if (!names.empty()) names.emplace_back();
                } else {
                    append(name);
                }
            }
        } else if (name == L"." || name.empty()) {
            // "a/." and "a/" both come out as "a/"; a second "." finds the empty entry and adds
            // nothing.
            if (endsInName()) names.emplace_back();
        } else {
            append(name);
        }
    }
    // A trailing separator after ".." is dropped, so "../" becomes "..".
    if (names.size() >= 2 && names.back().empty() && names[names.size() - 2] == L"..") names.pop_back();

    std::wstring text = std::move(root);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // An empty last entry adds its separator and no text, which is how [a, ""] becomes "a/".
        if (i != 0) text.push_back(separator);
        text += names[i];
    }
    if (text.empty()) text = L".";
    return Path(std::move(text));
}

// Different texts can be equal: "a//b" and "a/b" have the same names and give 0. Going by names
// also puts "a/b" before "a-b", though "-" sorts before "/" as a character.
int Path::compare(const Path& other) const {
    if (text_ == other.text_) return 0;
    const Parts mine = split(text_), theirs = split(other.text_);
    const std::wstring_view myText = text_, theirText = other.text_;
    if (const int byRoot = myText.substr(0, mine.rootNameEnd).compare(theirText.substr(0, theirs.rootNameEnd)))
        return byRoot;
    if (mine.rootDirectory != theirs.rootDirectory) return mine.rootDirectory ? 1 : -1;
    for (std::size_t i = 0; i < mine.names.size() && i < theirs.names.size(); ++i)
        if (const int byName = nameAt(myText, mine.names[i]).compare(nameAt(theirText, theirs.names[i])))
            return byName;
    if (mine.names.size() == theirs.names.size()) return 0;
    // When one list of names starts the other, the shorter sorts first; "a" and "a/" therefore
    // differ.
    return mine.names.size() < theirs.names.size() ? -1 : 1;
}

}  // namespace platform
