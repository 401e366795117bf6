// Memory of a loose file's download: the body goes to the disk as it comes,
// so no allocation grows with the file. Runs in allocation_tests, beside the
// replaced global operator new.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/allocation_probe.h"
#include "support/stored_zlib.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "update/payload_fetch.h"

namespace {

namespace fs = std::filesystem;

TEST(PayloadMemory, LooseFileIsNeverWholeInMemoryRawOrZlib) {
    Bytes content(8u << 20);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    const ListEntry entry{L"x64/big.bin", LegacyFormat::md5Hex(content)};
    for (const bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "zlib" : "raw");
        TestHttpServer server;
        server.put(payloadPath(entry.path), zlib ? storedZlib(content) : content);
        TempDir game;
        LauncherSettings settings;
        settings.baseDir = platform::widePath(game.path);
        const UpdateServer selected{1, L"Local", server.baseUrl()};
        settings.updateServers = {selected};
        settings.debugForRun = true;  // the compression= line tells which form was applied
        std::vector<std::wstring> log;
        LauncherService service(settings, [](const std::wstring&) {}, nullptr,
                                [&log](const std::wstring& line) { log.push_back(line); });

        std::size_t largest = 0;
        {
            AllocProbe probe;
            ASSERT_TRUE(service.applyFile(selected, entry, L"UPDATE", 1, nullptr));
            largest = probe.largest();
        }
        EXPECT_LT(largest, std::size_t{1} << 20);
        EXPECT_EQ(readAllBytes(game.path / "element" / "x64" / "big.bin"), content);
        EXPECT_NE(std::find(log.begin(), log.end(), zlib ? L"compression=zlib" : L"compression=raw"), log.end());
    }
}

}  // namespace
