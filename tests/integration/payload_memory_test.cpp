// Memory of a loose file's download: the body goes to the disk as it comes,
// so no allocation grows with the file. Runs in allocation_tests, beside the
// replaced global operator new.

#include <gtest/gtest.h>

#include "core/md5.h"
#include "core/text.h"
#include "platform/files.h"
#include "support/allocation_probe.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "update/payload_fetch.h"

namespace {

namespace fs = std::filesystem;

TEST(PayloadMemory, RawLooseFileIsNeverWholeInMemory) {
    Bytes content(8u << 20);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    const ListEntry entry{L"x64/big.bin", LegacyFormat::md5Hex(content)};
    TestHttpServer server;
    server.put(payloadPath(entry.path), content);
    TempDir game;
    LauncherSettings settings;
    settings.baseDir = platform::widePath(game.path);
    const UpdateServer selected{1, L"Local", server.baseUrl()};
    settings.updateServers = {selected};
    LauncherService service(settings, [](const std::wstring&) {}, nullptr, [](const std::wstring&) {});

    std::size_t largest = 0;
    {
        AllocProbe probe;
        ASSERT_TRUE(service.applyFile(selected, entry, L"UPDATE", 1, nullptr));
        largest = probe.largest();
    }
    EXPECT_LT(largest, std::size_t{1} << 20);
    EXPECT_EQ(readAllBytes(game.path / "element" / "x64" / "big.bin"), content);
}

}  // namespace
