#pragma once
// A guild icon set as a community's web site serves it to the launchers: the
// list file, the PNG atlas and a version text, in one folder.

#include <cstdint>
#include <string>

struct GuildSetOptions {
    std::wstring outDir;
    std::wstring listFile;
    std::wstring pngFile;
    std::int32_t version = 0;
};

// Names of the three bodies, as the launcher's default URLs end.
inline constexpr const wchar_t* kGuildSetVersionName = L"version.txt";
inline constexpr const wchar_t* kGuildSetListName = L"iconlist_guild.txt";
inline constexpr const wchar_t* kGuildSetPictureName = L"iconlist_guild.png";

// Writes the list and the picture as they are, then the version text ("N"
// and CR LF) last, so a launcher never sees a version whose files are not
// there. Refuses (LauncherError, nothing written) what a launcher would
// refuse: an empty list, a picture it cannot convert, and a version that is
// not above the one the folder already announces, which no launcher that
// holds that version would download.
void publishGuildSet(const GuildSetOptions& options);
