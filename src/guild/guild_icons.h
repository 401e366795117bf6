#pragma once
// Keeps the game's guild emblems current: the community's web site publishes
// a version number, a list file and a PNG atlas; the launcher installs the
// list and the atlas (as a DDS texture) into surfaces.pck, or as loose files
// when the client has no such archive.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/outcome.h"
#include "update/launcher_service.h"

// Member paths inside surfaces.pck, and below element as loose files.
inline constexpr const wchar_t* kGuildListMember = L"surfaces\\iconset\\iconlist_guild.txt";
inline constexpr const wchar_t* kGuildTextureMember = L"surfaces\\iconset\\iconlist_guild.dds";

// Checks the published version and installs the set when it is newer than
// GuildIconVer or when files are missing; records the version only once both
// files are in place. Ok when the icons are current, were installed, or
// updating is switched off; failed when nothing was installed, with the
// reason its last status line gave (empty where that line says it all) and
// what the error concerned; stopped by the error a stop raises. Errors never
// leave it and lastError is left alone. Runs on the worker thread; the two
// downloads run on two work-queue threads, each with its own HTTP session.
Outcome updateGuildIcons(LauncherService& service, const CancelFlag* cancel);

// The version file's body as text: UTF-16LE after an FF FE mark, else UTF-8
// (invalid sequences replaced), else the ANSI code page; empty when neither
// gives a character.
std::wstring iconVersionText(const Bytes& body);

// A bare number ("12", "12 icons"), else the first of Version, GuildIconVer,
// GuildIconsVersion, IconVersion that holds one, else the first run of
// digits anywhere; -1 when there is none in the signed 32-bit range.
std::int32_t parseIconVersion(std::wstring_view text);
