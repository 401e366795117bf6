#pragma once
// A player's game folder and an update mirror for the engine's runs: lists
// and payloads served by the test server, archives made with the archive
// writer.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/update_list.h"
#include "settings/settings.h"
#include "support/damaged_archive.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

// A file by its virtual path, loose or an archive member.
using ClientFile = ArchiveMember;

// A list file as servers publish it: a zlib stream of UTF-16LE text with a
// byte-order mark and CR LF line ends.
Bytes listFileBytes(const std::vector<ListEntry>& entries);

// Serves `name` listing the files, and a zlib payload for each.
void publishFiles(const TestHttpServer& server, const std::string& name, const std::vector<ClientFile>& files);

// launcher.ini in `folder` with the default settings and these servers.
LauncherSettings settingsWithServers(const std::filesystem::path& folder, const std::vector<UpdateServer>& servers,
                                     std::int32_t version);

// element\<name> as a new archive holding these members.
void makeArchive(const std::filesystem::path& file, const std::vector<ClientFile>& members);
Bytes archiveMember(const std::filesystem::path& file, const std::wstring& path);
