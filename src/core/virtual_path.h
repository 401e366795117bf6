#pragma once
// Paths of client files as the servers name them, relative to `element`.
// They come from the network, so nothing touches the disk or builds a URL
// from one before validateVirtualPath has accepted it.

#include <string>
#include <string_view>

#include "platform/path.h"

using VirtualPath = std::wstring;  // normal form: "\" separators, no leading "\"

// Raises LauncherError with the reason when the path could leave `element` or
// mean something else to Windows. Never changes its argument.
void validateVirtualPath(std::wstring_view path);

// Trim, "/" to "\", leading "\" removed. Does not validate.
VirtualPath normalizeVirtualPath(std::wstring_view path);

// Validates, then appends each component to `base`.
platform::Path toLocalPath(const platform::Path& base, std::wstring_view path);

// Validates, then encodes each component for the server: ASCII lower case,
// UTF-16LE bytes, Base64 with "/" -> "~", percent-encoded; joined by "/".
std::wstring toServerPath(std::wstring_view path);

// Where a static web server (which decodes the request path's escapes) keeps
// the payload of `path`, relative to the mirror's element folder: the server
// path with its escapes decoded. For the mirror builder and the tests.
std::wstring payloadFileName(std::wstring_view path);

// The last component of a local path, as status lines name a file.
std::wstring fileNameOf(const platform::Path& path);
