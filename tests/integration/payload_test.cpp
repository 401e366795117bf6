// One listed file from the update servers: failover, validation, the log
// record, and placing it as a loose file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include "core/md5.h"
#include "core/text.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/engine_paths.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/fetched_bytes.h"
#include "support/stored_zlib.h"
#include "support/test_http_server.h"
#include "support/wait_for.h"
#include "update/destination.h"
#include "support/reference_payload.h"
#include "update/payload_fetch.h"

namespace {

namespace fs = std::filesystem;

struct Recorded {
    std::vector<std::wstring> status, log;
    bool logged(const std::wstring& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    std::size_t countLogStarting(const std::wstring& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::wstring& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

ListEntry entryFor(const std::wstring& path, const Bytes& content) { return {path, LegacyFormat::md5Hex(content)}; }

TEST(ValidatePayload, AcceptsZlibOrMatchingRawAndExplainsARefusal) {
    const Bytes content = bytesOf("[config]\nvalue=1\n");
    const ListEntry entry = entryFor(L"configs/a.ini", content);
    std::vector<std::wstring> status;
    const StatusSink sink = [&](const std::wstring& s) { status.push_back(s); };

    ValidatedPayload zlib = validatePayload(deflateZlib(content), entry, sink);
    EXPECT_EQ(zlib.bytes, content);
    EXPECT_EQ(zlib.compression, L"zlib");
    EXPECT_EQ(zlib.actualMd5, entry.md5);
    EXPECT_TRUE(status.empty());

    ValidatedPayload raw = validatePayload(content, entry, sink);
    EXPECT_EQ(raw.bytes, content);
    EXPECT_EQ(raw.compression, L"raw");
    EXPECT_EQ(status, std::vector<std::wstring>{L"Сервер отдал файл без zlib, MD5 совпал — применяю как raw: configs/a.ini"});

    // A zlib stream of other content, and a body that is no zlib at all.
    status.clear();
    const Bytes other = deflateZlib(bytesOf("other"));
    EXPECT_EQ(errorOf([&] { validatePayload(other, entry, sink); }),
              "patch payload is neither valid zlib nor matching raw data");
    EXPECT_EQ(errorOf([&] { validatePayload(bytesOf("plain text"), entry, sink); }),
              "patch payload is neither valid zlib nor matching raw data");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], L"Payload поврежден или не соответствует update-листу: configs/a.ini; zlib: после распаковки MD5 не совпал (" +
                             LegacyFormat::md5Hex(bytesOf("other")) + L"); raw MD5: " + LegacyFormat::md5Hex(other) +
                             L"; ожидалось: " + entry.md5);
    EXPECT_EQ(status[1].find(L"; zlib: ; raw MD5"), std::wstring::npos);  // the decoder's reason is named
}

TEST(ServerCandidates, SelectedFirstThenEveryOtherConfiguredServerOnce) {
    LauncherSettings settings;
    settings.updateServers = {{1, L"A", L"http://a.example/patch/"},
                              {2, L"B", L"http://b.example/"},
                              {3, L"B again", L"HTTP://B.example//"},
                              {4, L"C", L"http://c.example"}};
    auto labels = [](const std::vector<UpdateServer>& servers) {
        std::vector<std::wstring> out;
        for (const auto& s : servers) out.push_back(serverLabel(s));
        return out;
    };
    const UpdateServer spelledOtherwise{9, L"", L"http://C.EXAMPLE/"};
    EXPECT_EQ(labels(serverCandidates(settings, spelledOtherwise)),
              (std::vector<std::wstring>{L"http://C.EXAMPLE/", L"A", L"B"}));
    const UpdateServer unknown{9, L"X", L"http://x.example/"};
    EXPECT_EQ(labels(serverCandidates(settings, unknown)), std::vector<std::wstring>{L"X"});
}

class Payload : public ::testing::Test {
protected:
    Payload() {
        settings.baseDir = platform::widePath(game.path);
        settings.Debug = true;
        settings.updateServers = {first, second};
    }

    // The speed floor scaled so that a test sees it act within a second:
    // 1 MiB/s over 1 s.
    static SlowTransferRule quickFloor() {
        SlowTransferRule rule;
        rule.floorBytesPerSecond = 1u << 20;
        rule.floorWindowMs = 1000;
        return rule;
    }

    LauncherService makeService(SlowTransferRule rule = {}) {
        return LauncherService(
            settings, [this](const std::wstring& s) { seen.status.push_back(s); }, nullptr,
            [this](const std::wstring& s) { seen.log.push_back(s); }, kDefaultConnections, builtInReleaseKeys(), rule);
    }

    TestHttpServer one, two;
    TempDir game;
    UpdateServer first{1, L"First", one.baseUrl()};
    UpdateServer second{2, L"Second", two.baseUrl()};
    LauncherSettings settings;
    Recorded seen;
};

TEST_F(Payload, FailsOverToTheNextServerAfterADownloadError) {
    const Bytes content = bytesOf("texture bytes");
    const ListEntry entry = entryFor(L"surfaces/Ico/a.dds", content);
    two.put(payloadPath(entry.path), deflateZlib(content));
    LauncherService service = makeService();

    EXPECT_EQ(fetchedBytes(service, first, entry, L"UPDATE:PCK", 12, nullptr, game.path), content);
    EXPECT_EQ(seen.status, (std::vector<std::wstring>{L"Скачивается: surfaces/Ico/a.dds  [First]",
                                                      L"Сервер First не отдал surfaces/Ico/a.dds — переключаюсь на Second",
                                                      L"Скачивается: surfaces/Ico/a.dds  [Second]"}));
    const std::wstring relative = L"element/" + toServerPath(entry.path);
    const std::vector<std::wstring> expectedLog = {
        L"[UPDATE:PCK]", L"version=12", L"virtual=surfaces/Ico/a.dds", L"relative_url=" + relative,
        L"expected_md5=" + entry.md5, L"attempt=1", L"server=First", L"payload_url=" + one.baseUrl() + relative,
        L"ERROR stage=download virtual=surfaces/Ico/a.dds server=First reason=HTTP status 404",
        L"attempt=2", L"server=Second", L"payload_url=" + two.baseUrl() + relative, L"http_status=200",
        L"payload_size=" + decimal(static_cast<std::uint64_t>(deflateZlib(content).size())), L"compression=zlib",
        L"decoded_size=13", L"actual_md5=" + entry.md5, L"md5=OK"};
    EXPECT_EQ(seen.log, expectedLog);
}

TEST_F(Payload, MemberLongerThanTheArchiveTakesIsRefusedWhenFetched) {
    // The runs pass the longest member putEntry stores; a shorter limit here
    // stands for it, so no test allocates 2 GiB.
    static_assert(kPckMaxEntryBytes == 0x7FFFFFFF);
    const Bytes content = bytesOf("ten bytes!");
    const ListEntry entry = entryFor(L"configs/long.txt", content);
    one.put(payloadPath(entry.path), deflateZlib(content));
    two.put(payloadPath(entry.path), content);  // raw
    LauncherService service = makeService();
    EXPECT_EQ(errorOf([&] { fetchedBytes(service, first, entry, L"UPDATE:PCK", 4, nullptr, game.path, 9); }),
              "PCK entry too large");
    EXPECT_EQ(seen.countLogStarting(L"ERROR stage=payload-validation virtual=configs/long.txt server="), 2u);
    EXPECT_TRUE(seen.logged(
        L"ERROR stage=payload-validation virtual=configs/long.txt server=Second reason=PCK entry too large"));
    EXPECT_FALSE(seen.logged(L"md5=OK"));
    // Exactly the limit is taken, and a loose file has none.
    EXPECT_EQ(fetchedBytes(service, first, entry, L"UPDATE:PCK", 4, nullptr, game.path, 10), content);
    EXPECT_EQ(fetchedBytes(service, first, entry, L"UPDATE", 4, nullptr, game.path), content);
}

TEST_F(Payload, FailsOverAfterAValidationFailureAndReportsTheLastFailure) {
    const Bytes content = bytesOf("config");
    const ListEntry entry = entryFor(L"configs/b.txt", content);
    one.put(payloadPath(entry.path), bytesOf("stale"));
    two.put(payloadPath(entry.path), content);  // raw
    LauncherService service = makeService();
    EXPECT_EQ(fetchedBytes(service, first, entry, L"REPAIR", 3, nullptr, game.path), content);
    EXPECT_EQ(seen.countLogStarting(L"ERROR stage=payload-validation virtual=configs/b.txt server=First reason="), 1u);
    EXPECT_TRUE(seen.logged(L"compression=raw"));
    EXPECT_NE(std::find(seen.status.begin(), seen.status.end(),
                        L"Payload configs/b.txt с сервера First не прошёл проверку — переключаюсь на Second"),
              seen.status.end());

    // Every server failing: the last failure is the error.
    const ListEntry missing = entryFor(L"configs/missing.txt", content);
    one.put(payloadPath(missing.path), bytesOf("stale"));
    EXPECT_EQ(errorOf([&] { fetchedBytes(service, first, missing, L"REPAIR", 3, nullptr, game.path); }), "HTTP status 404");
    // A selected server outside the configuration gets no failover.
    const UpdateServer stranger{7, L"", one.url("/x/")};
    EXPECT_EQ(errorOf([&] { fetchedBytes(service, stranger, entry, L"REPAIR", 3, nullptr, game.path); }), "HTTP status 404");

    CancelFlag cancel{true};
    EXPECT_EQ(errorOf([&] { fetchedBytes(service, first, entry, L"REPAIR", 3, &cancel, game.path); }), "operation cancelled");
}

TEST_F(Payload, ApplyFileReplacesTheLooseFileAndReadsItBack) {
    const Bytes content = bytesOf("new library");
    const ListEntry entry = entryFor(L"x64/Lib.dll", content);
    one.put(payloadPath(entry.path), deflateZlib(content));
    const fs::path target = game.path / "element" / "x64" / "Lib.dll";
    fs::create_directories(target.parent_path());
    writeAllBytes(target, bytesOf("old library"));
    LauncherService service = makeService();

    EXPECT_TRUE(service.applyFile(first, entry, L"UPDATE", 5, nullptr));
    EXPECT_EQ(readAllBytes(target), content);
    EXPECT_EQ(seen.log.front(), L"destination=" + platform::widePath(target));
    EXPECT_TRUE(seen.logged(L"write=OK"));
    EXPECT_TRUE(seen.logged(L"written_md5=" + entry.md5));
    EXPECT_TRUE(seen.logged(L"verify_after_write=OK"));
    EXPECT_EQ(seen.status.back(), L"Применен файл: x64/Lib.dll");
}

TEST_F(Payload, ApplyFileKeepsTheOldFileWhenTheReplacementFails) {
    const Bytes content = bytesOf("new");
    const ListEntry entry = entryFor(L"userdata/settings.cfg", content);
    one.put(payloadPath(entry.path), content);
    const fs::path target = game.path / "element" / "userdata" / "settings.cfg";
    fs::create_directories(target.parent_path());
    writeAllBytes(target, bytesOf("old"));
    LauncherService service = makeService();
    {
        FaultGuard guard(failEvery(platform::FileOp::Move, platform::kErrorAccessDenied));
        EXPECT_FALSE(service.applyFile(first, entry, L"REPAIR", 5, nullptr));
    }
    EXPECT_EQ(readAllBytes(target), bytesOf("old"));
    EXPECT_TRUE(seen.logged(L"ERROR stage=write virtual=userdata/settings.cfg reason=writeAtomicFile failed"));
    EXPECT_EQ(seen.status.back(), L"Не удалось безопасно заменить файл: userdata/settings.cfg (старый файл оставлен "
                                  L"без изменений, если замена не завершилась)");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind

    // Download errors are not caught here.
    const ListEntry absent = entryFor(L"userdata/none.cfg", content);
    settings.updateServers = {first};
    EXPECT_EQ(errorOf([&] { service.applyFile(first, absent, L"REPAIR", 5, nullptr); }), "HTTP status 404");
}

Bytes patternBytes(std::size_t size, unsigned seed = 0) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + seed) & 0xFF);
    return bytes;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

TEST_F(Payload, StreamedValidationDecidesAsTheWholeBodyWould) {
    // Each body is served for one loose file, and the same body is given to
    // validatePayload: the file must end up with what validatePayload accepts,
    // after the same status lines, or stay untouched after the same refusal.
    const Bytes content = patternBytes(300000);
    Bytes brokenHalfway = storedZlib(content);
    brokenHalfway[2 + 2 * (65535 + 5) + 3] ^= 0xFF;  // NLEN of the third block
    Bytes badTrailer = storedZlib(content);
    badTrailer.back() ^= 1;
    const Bytes inner = storedZlib(content);  // a file that is itself a zlib stream
    const struct {
        const char* name;
        Bytes body;
        Bytes listed;  // the content whose MD5 the list names
    } cases[] = {
        {"zlib", storedZlib(content), content},
        {"raw", content, content},
        {"zlib of other content, raw matches", inner, inner},
        {"stops decoding halfway, raw matches", brokenHalfway, brokenHalfway},
        {"stops decoding halfway, nothing matches", brokenHalfway, content},
        {"bad trailer, raw matches", badTrailer, badTrailer},
        {"decodes to other content, nothing matches", storedZlib(patternBytes(300000, 1)), content},
        {"no zlib header, nothing matches", patternBytes(1000, 7), content},
        {"too short, raw matches", bytesOf("\x78\x01\x01"), bytesOf("\x78\x01\x01")},
        {"empty, raw matches", Bytes{}, Bytes{}},
        {"empty zlib", storedZlib(Bytes{}), Bytes{}},
    };
    settings.updateServers = {first};
    const fs::path folder = game.path / "element" / "userdata";
    fs::create_directories(folder);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ListEntry entry = entryFor(L"userdata/file" + decimal(static_cast<std::uint64_t>(n++)) + L".bin", c.listed);
        const fs::path target = toLocalPath(game.path / "element", entry.path);
        writeAllBytes(target, bytesOf("old"));
        one.put(payloadPath(entry.path), c.body);

        std::vector<std::wstring> expectedStatus{L"Скачивается: " + entry.path + L"  [First]"};
        std::optional<ValidatedPayload> reference;
        try {
            reference = validatePayload(c.body, entry, [&](const std::wstring& line) { expectedStatus.push_back(line); });
        } catch (const LauncherError&) {
        }
        seen = {};
        LauncherService service = makeService();
        if (reference) {
            EXPECT_TRUE(service.applyFile(first, entry, L"UPDATE", 1, nullptr));
            EXPECT_EQ(readAllBytes(target), reference->bytes);
            EXPECT_TRUE(seen.logged(L"compression=" + reference->compression));
            EXPECT_TRUE(seen.logged(L"decoded_size=" + decimal(static_cast<std::uint64_t>(reference->bytes.size()))));
            expectedStatus.push_back(L"Применен файл: " + entry.path);
        } else {
            EXPECT_EQ(errorOf([&] { service.applyFile(first, entry, L"UPDATE", 1, nullptr); }),
                      "patch payload is neither valid zlib nor matching raw data");
            EXPECT_EQ(readAllBytes(target), bytesOf("old"));
        }
        EXPECT_EQ(seen.status, expectedStatus);
        EXPECT_TRUE(seen.logged(L"payload_size=" + decimal(static_cast<std::uint64_t>(c.body.size()))));
    }
    // Nothing but the files themselves: no temporary file of any attempt.
    EXPECT_EQ(filesIn(folder).size(), std::size(cases));
}

// A body that is no zlib and longer than the longest valid payload is
// hashed to its end but never written: a hostile server cannot fill the disk.
TEST_F(Payload, ABodyPastTheLongestValidPayloadIsNotKept) {
    const Bytes content = bytesOf("ten bytes!");
    const ListEntry entry = entryFor(L"configs/long.txt", content);
    Bytes endless = patternBytes(1u << 20, 3);  // no zlib header, 4 times what a body may keep in memory
    one.put(payloadPath(entry.path), endless);
    two.put(payloadPath(entry.path), content);  // raw, exactly the limit
    std::atomic<int> writes{0};
    Bytes got;
    {
        FaultGuard count([&](platform::FileOp op, const std::wstring&) -> std::uint32_t {
            if (op == platform::FileOp::Write) ++writes;
            return 0u;
        });
        LauncherService service = makeService();
        got = fetchedBytes(service, first, entry, L"UPDATE:PCK", 4, nullptr, game.path, 10);
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(writes, 1);  // the accepted payload alone: the long body never left memory
    EXPECT_TRUE(seen.logged(L"payload_size=" + decimal(static_cast<std::uint64_t>(endless.size()))));
    EXPECT_EQ(seen.countLogStarting(L"ERROR stage=payload-validation virtual=configs/long.txt server=First reason="
                                    L"patch payload is neither valid zlib nor matching raw data"),
              1u);

    // A body past the limit whose digest is the listed one is refused as too long.
    const ListEntry longOne = entryFor(L"configs/longer.txt", endless);
    one.put(payloadPath(longOne.path), endless);
    settings.updateServers = {first};
    LauncherService service = makeService();
    EXPECT_EQ(errorOf([&] { fetchedBytes(service, first, longOne, L"UPDATE:PCK", 4, nullptr, game.path, 1000); }),
              "PCK entry too large");
    for (const auto& item : fs::recursive_directory_iterator(game.path))
        EXPECT_EQ(item.path().filename().string().find(".vornela_tmp_"), std::string::npos) << item.path();
}

TEST_F(Payload, CancelledDownloadLeavesNoTemporaryFile) {
    const Bytes content = patternBytes(3u << 20);
    const ListEntry entry = entryFor(L"x64/big.dll", content);
    one.put(payloadPath(entry.path), storedZlib(content));
    one.fault(payloadPath(entry.path), "trickle 65536 40");
    const fs::path folder = game.path / "element" / "x64";
    fs::create_directories(folder);
    writeAllBytes(folder / "big.dll", bytesOf("old"));
    LauncherService service = makeService();

    // Stopped once part of the body is on the disk beside the target.
    CancelFlag cancel{false};
    bool sawTemporary = false;
    std::thread stopper([&] {
        sawTemporary = waitFor(
            [&] {
                for (const auto& name : filesIn(folder)) {
                    std::error_code ec;
                    const auto size = fs::file_size(folder / name, ec);
                    if (name.string().find(".vornela_tmp_") != std::string::npos && !ec && size > 65536) return true;
                }
                return false;
            },
            20);
        cancel = true;
    });
    const std::string error = errorOf([&] { service.applyFile(first, entry, L"UPDATE", 1, &cancel); });
    stopper.join();
    EXPECT_TRUE(sawTemporary);
    EXPECT_EQ(error, "operation cancelled");
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{"big.dll"});
    EXPECT_EQ(readAllBytes(folder / "big.dll"), bytesOf("old"));
}

TEST_F(Payload, LeftoversOfAKilledDownloadGoWithTheNextDownloadOfTheirTarget) {
    const Bytes content = bytesOf("new library");
    const ListEntry entry = entryFor(L"x64/Lib.dll", content);
    one.put(payloadPath(entry.path), deflateZlib(content));
    const fs::path folder = game.path / "element" / "x64";
    fs::create_directories(folder);
    // A process id no live launcher has, and files that are not its leftovers.
    for (const char* name : {"Lib.dll.vornela_tmp_4294967295_1_0", "Lib.dll.vornela_tmp_4294967295_1_1",
                             "Other.dll.vornela_tmp_4294967295_1_0", "Lib.dll.bak"})
        writeAllBytes(folder / name, bytesOf("partial body"));
    LauncherService service = makeService();

    EXPECT_TRUE(service.applyFile(first, entry, L"UPDATE", 1, nullptr));
    EXPECT_EQ(filesIn(folder), (std::vector<fs::path>{"Lib.dll", "Lib.dll.bak", "Other.dll.vornela_tmp_4294967295_1_0"}));
    EXPECT_EQ(readAllBytes(folder / "Lib.dll"), content);
}

TEST_F(Payload, PayloadThatCannotBeStoredIsAWriteFailure) {
    // The disk refusing the temporary file, at its creation or in the middle
    // of the body: no server would change that, so none is tried after it.
    const Bytes content = patternBytes(200000);
    const ListEntry entry = entryFor(L"userdata/store.bin", content);
    one.put(payloadPath(entry.path), storedZlib(content));
    two.put(payloadPath(entry.path), content);
    const fs::path folder = game.path / "element" / "userdata";
    fs::create_directories(folder);
    writeAllBytes(folder / "store.bin", bytesOf("old"));
    for (const platform::FileOp op : {platform::FileOp::Open, platform::FileOp::Write, platform::FileOp::Flush}) {
        SCOPED_TRACE(static_cast<int>(op));
        seen = {};
        LauncherService service = makeService();
        {
            FaultGuard guard(failEvery(op, platform::kErrorDiskFull));
            EXPECT_FALSE(service.applyFile(first, entry, L"UPDATE", 1, nullptr));
        }
        EXPECT_TRUE(seen.logged(L"ERROR stage=write virtual=userdata/store.bin reason=writeAtomicFile failed"));
        EXPECT_EQ(seen.countLogStarting(L"attempt="), 1u);
        EXPECT_EQ(filesIn(folder), std::vector<fs::path>{"store.bin"});
        EXPECT_EQ(readAllBytes(folder / "store.bin"), bytesOf("old"));
    }
}

// Files over 2 GiB are published raw: such a body is bounded by the disk it
// goes to (with a reserve left free), never by the zlib decoding limit.
TEST_F(Payload, ARawLooseFileOver2GiBIsAppliedOrRefusedByItsDisk) {
    constexpr std::uint64_t kSize = (1ull << 31) + (1u << 16);
    const ListEntry entry{L"video/huge.bik", L"579BD18E09DBDEC78CFFD263E19DB0E6"};  // MD5 of kSize zero bytes
    // Each part from a server of its own: Wine's WinHTTP may put the first
    // connection, its body refused unread, back into use.
    one.fault(payloadPath(entry.path), "zeros " + std::to_string(kSize));
    two.fault(payloadPath(entry.path), "zeros " + std::to_string(kSize));
    settings.updateServers = {first};
    const fs::path folder = game.path / "element" / "video";
    fs::create_directories(folder);
    writeAllBytes(folder / "huge.bik", bytesOf("old"));

    // 1 GiB free: refused before a byte is written, the folder named.
    struct SpaceGuard {
        SpaceGuard() {
            platform::setSpaceHook([](const std::wstring&) { return std::optional<std::uint64_t>(1ull << 30); });
        }
        ~SpaceGuard() { platform::setSpaceHook(nullptr); }
    };
    std::string error;
    {
        SpaceGuard smallDisk;
        LauncherService service = makeService();
        error = errorOf([&] { service.applyFile(first, entry, L"UPDATE", 3, nullptr); });
    }
    EXPECT_EQ(error, "not enough disk space in " + toUtf8(platform::widePath(platform::enginePath(folder))) + " (" +
                         std::to_string(kSize) + " more bytes needed and 67108864 to spare, 1073741824 free)");
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{"huge.bik"});
    EXPECT_EQ(readAllBytes(folder / "huge.bik"), bytesOf("old"));

    // Room enough: the whole body, taken as it came.
    if (runningUnderWine()) {
        // Its WinHTTP ends every body at 2^31 - 1 bytes and then reads the
        // rest as the next response (12152); Windows' has no such limit.
        GTEST_SKIP() << "Wine's WinHTTP cannot receive a body past 2^31 - 1 bytes";
    }
    seen = {};
    settings.updateServers = {second};
    LauncherService service = makeService();
    EXPECT_TRUE(service.applyFile(second, entry, L"UPDATE", 3, nullptr));
    EXPECT_EQ(fs::file_size(folder / "huge.bik"), kSize);
    EXPECT_TRUE(seen.logged(L"compression=raw"));
    EXPECT_TRUE(seen.logged(L"verify_after_write=OK"));
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{"huge.bik"});
}

TEST(ResolveDestination, ArchivesByFirstFolderWithTheLooseExceptions) {
    TempDir client;
    for (const char* name : {"configs.pck", "data.pck", "x64.pck", "userdata.pck", "logs.pck", "screenshots.pck"})
        writeAllBytes(client.path / name, bytesOf("x"));
    fs::create_directories(client.path / "gfx.pck");  // a folder, not an archive

    const struct {
        const wchar_t* path;
        const char* archive;  // nullptr: loose
    } cases[] = {
        {L"configs/skills.txt", "configs.pck"},
        {L"CONFIGS\\Sub\\x.txt", "configs.pck"},
        {L"data/models.ski", "data.pck"},
        {L"DATA\\Elements.DATA", nullptr},
        {L"data/x.data", nullptr},
        {L"x64/elementclient_64.exe", nullptr},
        {L"userdata/a.cfg", nullptr},
        {L"Logs/a.log", nullptr},
        {L"screenshots/a.jpg", nullptr},
        {L"surfaces/a.dds", nullptr},  // no such archive
        {L"gfx/a.gfx", nullptr},       // a folder of that name is no archive
        {L"readme.txt", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.path));
        const FileDestination d = resolveDestination(platform::enginePath(client.path), c.path);
        EXPECT_EQ(platform::fsPath(d.localPath), toLocalPath(client.path, c.path));
        EXPECT_EQ(d.inArchive, c.archive != nullptr);
        if (c.archive != nullptr) {
            EXPECT_EQ(platform::fsPath(d.archivePath), client.path / c.archive);
            EXPECT_EQ(d.archiveKey, asciiLower(platform::widePath(client.path / c.archive)));
        } else {
            EXPECT_TRUE(d.archivePath.empty());
            EXPECT_TRUE(d.archiveKey.empty());
        }
    }
    EXPECT_EQ(errorOf([&] { resolveDestination(platform::enginePath(client.path), L"configs/../x"); }),
              "unsafe virtual path component");
}

// Bad networks: a body cut short, a server that ignores ranges, one that
// does not answer, one that is overloaded. The fetches share one
// operation's view of the servers, as a run's transfers do.
class Failover : public Payload {
protected:
    // The Range header of each request for the payload of `virtualPath`, in
    // order; requests name it as the launcher does, escapes and all.
    std::vector<std::string> rangesAsked(const TestHttpServer& server, const std::wstring& virtualPath) const {
        const std::string target = "/" + toUtf8(L"element/" + toServerPath(virtualPath));
        std::vector<std::string> ranges;
        for (const LoggedRequest& r : server.requests())
            if (r.target == target) ranges.push_back(r.header("Range"));
        return ranges;
    }
};

TEST_F(Failover, ABodyCutShortGoesOnWhereItStopped) {
    const Bytes content = patternBytes(2u << 20, 3);
    const ListEntry entry = entryFor(L"video/intro.bik", content);
    const std::string path = payloadPath(entry.path);
    one.put(path, content);
    for (const char* cut : {"close 700000", "reset 700000"}) {
        SCOPED_TRACE(cut);
        one.fault(path, cut);
        seen = {};
        LauncherService service = makeService();
        LauncherService operation(service, nullptr);
        const std::size_t asked = rangesAsked(one, entry.path).size();
        const std::uint64_t before = httpBytesReceived();
        EXPECT_EQ(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path), content);
        // Every byte came once, from the same server.
        EXPECT_EQ(httpBytesReceived() - before, content.size());
        const std::vector<std::string> ranges = rangesAsked(one, entry.path);
        ASSERT_GT(ranges.size(), asked + 1);
        EXPECT_EQ(ranges[asked], "");
        if (std::string(cut).starts_with("close")) {
            EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(asked), ranges.end()),
                      (std::vector<std::string>{"", "bytes=700000-", "bytes=1400000-"}));
        }
        EXPECT_EQ(seen.countLogStarting(L"resume server=First from="), ranges.size() - asked - 1);
        EXPECT_EQ(seen.countLogStarting(L"attempt="), 1u);
        EXPECT_TRUE(two.requests().empty());
    }
}

TEST_F(Failover, AServerThatIgnoresRangesIsLeftForOneThatHonoursThem) {
    const Bytes content = patternBytes(2u << 20, 4);
    const ListEntry entry = entryFor(L"video/outro.bik", content);
    const std::string path = payloadPath(entry.path);
    one.put(path, content);
    one.fault(path, "close 700000\nnorange");
    two.put(path, content);
    LauncherService service = makeService();
    LauncherService operation(service, nullptr);
    EXPECT_EQ(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path), content);
    // The whole body again brings nothing new: the next server continues.
    EXPECT_EQ(rangesAsked(one, entry.path), (std::vector<std::string>{"", "bytes=700000-"}));
    EXPECT_EQ(rangesAsked(two, entry.path), std::vector<std::string>{"bytes=700000-"});

    // With no other server, the cut is the failure.
    settings.updateServers = {first};
    LauncherService alone(service, nullptr);
    EXPECT_EQ(errorOf([&] { fetchedBytes(alone, first, entry, L"UPDATE", 1, nullptr, game.path); }),
              "HTTP response truncated (expected " + std::to_string(content.size()) + ", received 700000)");
}

// A slow line is no reason to fail: the speed floor (here a second's window
// at 1 MiB/s, so that the cases take seconds; the build's is 16 KiB/s over
// 20 s) only moves a body to a faster server, keeping what came.
TEST_F(Failover, ASlowLineStillBringsEveryBodyWhole) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* form;  // how the slow server sends it
        bool secondIsFast;  // false: one server; true: a fast second beside the slow one
    };
    const Case cases[] = {
        {"under 1 MiB with a length, one server", 800u << 10, "", false},
        {"chunked, one server", 800u << 10, "chunked 65536\n", false},
        {"without a length, one server", 800u << 10, "nolength\n", false},
        {"4 MiB, one server", 4u << 20, "", false},
        {"4 MiB, a fast second server", 4u << 20, "", true},
        {"without a length, a fast second server", 800u << 10, "nolength\n", true},
    };
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes content = patternBytes(c.size, ++seed);
        const ListEntry entry = entryFor(L"video/slow" + decimal(std::uint64_t{seed}) + L".bik", content);
        const std::string path = payloadPath(entry.path);
        one.put(path, content);
        one.fault(path, std::string(c.form) + "trickle 65536 125");  // 512 KiB/s
        two.put(path, content);
        settings.updateServers = c.secondIsFast ? std::vector<UpdateServer>{first, second} : std::vector<UpdateServer>{first};
        seen = {};
        LauncherService service = makeService(quickFloor());
        LauncherService operation(service, nullptr);
        const std::uint64_t before = httpBytesReceived();
        EXPECT_TRUE(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path) == content);
        // Not one byte came twice.
        EXPECT_EQ(httpBytesReceived() - before, content.size());
        const std::vector<std::string> fromOne = rangesAsked(one, entry.path);
        const std::vector<std::string> fromTwo = rangesAsked(two, entry.path);
        if (!c.secondIsFast) {
            // Nowhere else to go: the slow server is simply waited for.
            EXPECT_EQ(fromOne, std::vector<std::string>{""});
            EXPECT_EQ(seen.countLogStarting(L"slow "), 0u);
            continue;
        }
        ASSERT_EQ(fromOne, std::vector<std::string>{""});
        ASSERT_EQ(fromTwo.size(), 1u);
        std::smatch from;
        const std::string asked = fromTwo[0];
        ASSERT_TRUE(std::regex_match(asked, from, std::regex(R"(bytes=(\d+)-)"))) << asked;
        const std::uint64_t kept = std::stoull(from[1].str());
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, content.size());
        EXPECT_EQ(seen.countLogStarting(L"slow server=First kept=" + decimal(kept) + L" bytes_per_second="), 1u);
        EXPECT_TRUE(std::find(seen.status.begin(), seen.status.end(),
                              L"Сервер First слишком медленно отдаёт " + entry.path + L" — переключаюсь на Second") !=
                    seen.status.end());
    }
}

TEST_F(Failover, WhenEveryServerIsSlowTheFastestGoesOnWithWhatCame) {
    const Bytes content = patternBytes(3u << 20, 51);
    const ListEntry entry = entryFor(L"video/everywhere.bik", content);
    const std::string path = payloadPath(entry.path);
    one.put(path, content);
    one.fault(path, "trickle 32768 125");  // 256 KiB/s
    two.put(path, content);
    two.fault(path, "trickle 65536 125");  // 512 KiB/s
    LauncherService service = makeService(quickFloor());
    LauncherService operation(service, nullptr);
    const std::uint64_t before = httpBytesReceived();
    EXPECT_TRUE(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path) == content);
    EXPECT_EQ(httpBytesReceived() - before, content.size());
    // First left, then Second left, then Second (the faster) again for the rest.
    EXPECT_EQ(rangesAsked(one, entry.path).size(), 1u);
    const std::vector<std::string> fromTwo = rangesAsked(two, entry.path);
    ASSERT_EQ(fromTwo.size(), 2u);
    EXPECT_NE(fromTwo[0], "");
    EXPECT_NE(fromTwo[1], fromTwo[0]);
    EXPECT_EQ(seen.countLogStarting(L"slow server=First kept="), 1u);
    EXPECT_EQ(seen.countLogStarting(L"slow server=Second kept="), 1u);
    EXPECT_EQ(seen.countLogStarting(L"slow everywhere server=Second from="), 1u);
    EXPECT_TRUE(std::find(seen.status.begin(), seen.status.end(),
                          L"Все серверы медленно отдают " + entry.path + L" — продолжаю с Second") != seen.status.end());
}

TEST_F(Failover, AServerThatCannotBeReachedIsAskedAgainOnlyAsTheLastResort) {
    UpdateServer gone{3, L"Gone", L""};
    {
        TestHttpServer closed;
        gone.baseUrl = closed.baseUrl();
    }
    settings.updateServers = {gone, second};
    LauncherService service = makeService();
    LauncherService operation(service, nullptr);
    for (int i = 0; i < 3; ++i) {
        const Bytes content = bytesOf("file " + std::to_string(i));
        const ListEntry entry = entryFor(L"data/f" + decimal(i) + L".txt", content);
        two.put(payloadPath(entry.path), deflateZlib(content));
        seen = {};
        EXPECT_EQ(fetchedBytes(operation, gone, entry, L"UPDATE", 1, nullptr, game.path), content);
        EXPECT_EQ(seen.logged(L"attempt skipped server=Gone reason=no answer earlier in this run"), i > 0);
        EXPECT_EQ(seen.countLogStarting(L"attempt="), i == 0 ? 2u : 1u);
    }
    // When the others fail too, the unreachable one is tried after them.
    seen = {};
    const ListEntry missing = entryFor(L"data/missing.txt", bytesOf("m"));
    EXPECT_THROW(fetchedBytes(operation, gone, missing, L"UPDATE", 1, nullptr, game.path), LauncherError);
    EXPECT_TRUE(seen.logged(L"attempt=2"));
    EXPECT_TRUE(seen.logged(L"server=Gone"));
    // A new operation starts knowing nothing.
    seen = {};
    LauncherService next(service, nullptr);
    const ListEntry again = entryFor(L"data/f0.txt", bytesOf("file 0"));
    EXPECT_EQ(fetchedBytes(next, gone, again, L"UPDATE", 1, nullptr, game.path), bytesOf("file 0"));
    EXPECT_FALSE(seen.logged(L"attempt skipped server=Gone reason=no answer earlier in this run"));
}

TEST_F(Failover, AnOverloadedServerIsLeftForTheOthersAndAskedAgainWhenItSaid) {
    for (const char* status : {"503", "429"}) {
        SCOPED_TRACE(status);
        const Bytes content = bytesOf(std::string("busy day ") + status);
        const ListEntry entry = entryFor(L"data/busy" + fromUtf8(status) + L".txt", content);
        const std::string path = payloadPath(entry.path);
        one.put(path, deflateZlib(content));
        two.put(path, deflateZlib(content));
        one.fault(path, std::string("status ") + status + "\nheader Retry-After 1");
        settings.updateServers = {first, second};
        seen = {};
        LauncherService service = makeService();
        {
            // Meanwhile the file comes from the other server.
            LauncherService operation(service, nullptr);
            EXPECT_EQ(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path), content);
            EXPECT_EQ(seen.countLogStarting(L"overloaded server=First wait_ms="), 1u);
            EXPECT_EQ(seen.countLogStarting(L"attempt="), 2u);
        }

        // Alone, it is asked again after the time it gave, with at most a
        // quarter more so that launchers do not all come back at once.
        settings.updateServers = {first};
        seen = {};
        const std::size_t asked = rangesAsked(one, entry.path).size();
        std::thread relief([&] {
            waitFor([&] { return rangesAsked(one, entry.path).size() > asked; }, 30);
            one.fault(path, "");
        });
        LauncherService operation(service, nullptr);
        const Bytes fetched = fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, game.path);
        relief.join();
        EXPECT_EQ(fetched, content);
        const auto waited = std::find_if(seen.log.begin(), seen.log.end(), [](const std::wstring& line) {
            return line.starts_with(L"overloaded server=First wait_ms=");
        });
        ASSERT_NE(waited, seen.log.end());
        const int ms = std::stoi(toUtf8(waited->substr(32)));
        EXPECT_GE(ms, 1000);
        EXPECT_LE(ms, 1250);
        EXPECT_EQ(rangesAsked(one, entry.path).size(), asked + 2);
        EXPECT_NE(std::find_if(seen.status.begin(), seen.status.end(),
                               [](const std::wstring& line) {
                                   return line.starts_with(L"Сервер First перегружен — повторяю через ");
                               }),
                  seen.status.end());
    }
}

// A run killed while it downloaded leaves the body so far and a record of
// what it is the start of; the next run checks those bytes again and asks
// only for the rest. A record of another payload is a leftover like any.
TEST_F(Failover, ABodyAKilledRunLeftIsContinuedWhenItIsOfTheSamePayload) {
    const Bytes content = patternBytes(1500000, 5);
    const ListEntry entry = entryFor(L"video/cut.bik", content);
    const std::string path = payloadPath(entry.path);
    const Bytes payload = storedZlib(content);
    one.put(path, payload);
    const std::string record = "vornela-partial 1\n" + toUtf8(toServerPath(entry.path)) + "\n" + toUtf8(entry.md5) + "\n";
    const struct {
        const char* name;
        std::string record;
        std::size_t kept;
        std::vector<std::string> ranges;
    } cases[] = {
        {"same payload", record, 600000, {"bytes=600000-"}},
        // Killed after the body came whole: nothing past it to ask for.
        {"whole payload", record, payload.size(), {"bytes=" + std::to_string(payload.size()) + "-"}},
        {"another payload", "vornela-partial 1\nother\n" + toUtf8(entry.md5) + "\n", 600000, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = game.path / c.name;
        fs::create_directories(folder);
        const fs::path left = folder / "fetched.vornela_tmp_4000000000_1_1";
        writeAllBytes(left, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        writeAllBytes(fs::path(left.string() + ".resume"), bytesOf(c.record));
        writeAllBytes(folder / "fetched.vornela_tmp_4000000000_1_2", bytesOf("its decoded form"));
        const std::size_t asked = rangesAsked(one, entry.path).size();
        LauncherService service = makeService();
        LauncherService operation(service, nullptr);
        EXPECT_EQ(fetchedBytes(operation, first, entry, L"UPDATE", 1, nullptr, folder), content);
        const std::vector<std::string> ranges = rangesAsked(one, entry.path);
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(asked), ranges.end()),
                  c.ranges);
        // Nothing of the killed run is left, and the fetched body went with
        // the PendingFile that held it.
        EXPECT_TRUE(filesIn(folder).empty());
    }
}

}  // namespace
