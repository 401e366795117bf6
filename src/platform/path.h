#pragma once
// A file-system path as wide text: the operations of std::filesystem::path
// that the launcher uses, under the same names and giving the same text as
// libstdc++'s path does on the system the build is for (the path test holds
// the two side by side). Our own type rather than std::filesystem::path: the
// standard library's brings its whole locale and stream machinery into the
// executable with it.
//
// Portable code: the rules that differ between systems (which characters
// separate, which one is written, what a root name is) come from the backend
// (win32/path.cpp, posix/path.cpp). A path is split as the standard splits
// it: an optional root name (a drive, "C:"; none on POSIX), an optional
// root directory, then the names between separators, where a trailing
// separator leaves an empty last name.
//
// On POSIX the text is the wide form of the UTF-8 name on disk; the file
// functions of files.h convert at the call, as for any wide path.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Path {
public:
    Path() = default;
    explicit Path(std::wstring text) : text_(std::move(text)) {}
    explicit Path(const wchar_t* text) : text_(text) {}

    const std::wstring& native() const noexcept { return text_; }
    const std::wstring& wstring() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

    // Appends `other` after a separator, unless `other` is absolute (or has
    // another root name), which then replaces this path, or has a root
    // directory, which replaces everything after this path's root name.
    Path& operator/=(const Path& other);
    friend Path operator/(Path left, const Path& right) {
        left /= right;
        return left;
    }

    // The path without its last name; the path itself when it has no names.
    Path parent_path() const;
    // The last name; empty after a trailing separator or for a root alone.
    Path filename() const;
    // The file name without its last extension, and that extension with its
    // dot ("." and ".." and names starting with their only dot have none).
    Path stem() const;
    Path extension() const;
    bool has_filename() const { return !filename().empty(); }
    bool has_root_name() const;
    bool has_root_directory() const;
    bool is_absolute() const;
    // Redundant separators, "." and "name\.." removed, separators written
    // the system's way; "." for what comes out empty.
    Path lexically_normal() const;

    // Root names as text, then root directories, then the names in order.
    int compare(const Path& other) const;
    friend bool operator==(const Path& a, const Path& b) { return a.compare(b) == 0; }
    friend std::strong_ordering operator<=>(const Path& a, const Path& b) { return a.compare(b) <=> 0; }

private:
    std::wstring text_;
};

// The wide text of a path, for the file functions of files.h.
inline std::wstring widePath(const Path& path) { return path.native(); }

namespace detail {
// The backend's rules.
bool isPathSeparator(wchar_t c);
wchar_t preferredPathSeparator();
// How many characters at the start of `text` are its root name.
std::size_t rootNameLength(std::wstring_view text);
// Whether a path needs a root name besides its root directory to be absolute.
bool absolutePathNeedsRootName();
}  // namespace detail

}  // namespace platform
