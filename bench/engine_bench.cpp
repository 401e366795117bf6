// The engine's runs against a local nginx, each beside a reference in the
// same run:
//   engine.verify.vs_md5sum        verify of a current client of about 2 GB
//                                  (loose files and an archive): time ours /
//                                  time of md5sum over every file of it
//   engine.update_small.vs_curl    update of 2,000 files of 20 KB: files per
//                                  second ours / curl fetching the same
//                                  payloads over one connection into files
//                                  on the same disk
//   engine.update_small_rtt.vs_curl_parallel
//                                  update of 300 files of 20 KB through a
//                                  relay that delays each direction by 10 ms
//                                  (a server 20 ms away): files per second
//                                  ours / curl --parallel --parallel-max 4
//                                  through the same relay
//   engine.update_archive.peak_mb  peak memory of an update that changes
//                                  500 MB of archive members (child run)
//   engine.update_bigfile.peak_mb  peak memory of an update of one 1 GB loose
//                                  file served as zlib (child run)
//   engine.update_archive.journal_ratio
//                                  time of that update with the archive
//                                  journal / the same update with the
//                                  journal switched off
//   engine_bench [--quick] [--only NAME,...]
//     --quick: a few small files, one run of each part, without the
//              references (curl, md5sum): a smoke run of the checks
//     --only: just these of verify, small, rtt, archive, bigfile

#include <signal.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/md5.h"
#include "core/text.h"
#include "core/virtual_path.h"
#include "pck/pck_archive.h"
#include "pck/pck_journal.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "publish.h"
#include "runs/runs.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

struct Sizes {
    int looseFiles = 180;
    std::size_t looseSize = 8u << 20;
    int archiveMembers = 560;
    std::size_t memberSize = 1u << 20;
    int smallFiles = 2000;
    std::size_t smallSize = 20 * 1024;
    int rttFiles = 300;
    int changedMembers = 500;
    std::size_t bigFile = std::size_t{1} << 30;
    int verifyRounds = 2, raceRounds = 8, archiveRounds = 4;
    bool references = true;
};

Bytes patternBytes(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

const std::wstring kKey1 = L"3141592653", kKey2 = L"1732050807";

// Publishes `size` bytes of numbered text lines (the same on every machine,
// compressible as a game's text data is) as `path` of update `version`,
// compressed as the payload, without ever holding the file in memory.
void publishBigZlibFile(const fs::path& mirror, const std::wstring& path, std::size_t size, std::int32_t version) {
    const fs::path payload = mirror / "element" / platform::fsPath(payloadFileName(path));
    fs::create_directories(payload.parent_path());
    std::ofstream out(payload, std::ios::binary);
    z_stream z{};
    deflateInit(&z, 1);
    LegacyFormat::Md5Stream md5;
    std::string piece;
    Bytes compressed(1u << 20);
    for (std::size_t done = 0, line = 0; done < size || z.avail_in > 0;) {
        piece.clear();
        while (piece.size() < (1u << 20) && done + piece.size() < size) {
            char text[96];
            const int n = std::snprintf(text, sizeof text, "%08zu item=%zu price=%zu stack=%zu name=Item %zu\r\n", line,
                                        line * 7 % 100003, line * 13 % 9973, line % 99 + 1, line % 4096);
            ++line;
            piece.append(text, static_cast<std::size_t>(n));
        }
        piece.resize(std::min(piece.size(), size - done));
        done += piece.size();
        md5.update(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            z.next_out = compressed.data();
            z.avail_out = static_cast<uInt>(compressed.size());
            status = deflate(&z, flush);
            out.write(reinterpret_cast<const char*>(compressed.data()),
                      static_cast<std::streamsize>(compressed.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    writeFile(mirror / ("update" + std::to_string(version) + ".list"), encodeUpdateList({{path, md5.finish()}}));
}

void makeArchive(const fs::path& file, int members, std::size_t size, std::uint64_t seed) {
    fs::create_directories(file.parent_path());
    createPckArchive(platform::widePath(file), 2, static_cast<std::int32_t>(parsePckKey(kKey1)), parsePckKey(kKey2));
    auto archive = openPckArchive(platform::widePath(file), kKey1, kKey2, true);
    for (int i = 0; i < members; ++i)
        archive->putEntry(L"configs\\m" + std::to_wstring(i) + L".bin", patternBytes(size, seed + i));
    archive->saveFileTable(true);
}

LauncherSettings playerSettings(const fs::path& player, const std::string& base, std::int32_t version) {
    fs::create_directories(player);
    LauncherSettings settings = loadSettings(platform::widePath(player));
    settings.updateServers = {{1, L"Local", fromUtf8(base + "/")}};
    settings.CurrentServer = 1;
    settings.Version = version;
    saveSettings(settings);
    return settings;
}

bool runVerify(LauncherSettings& settings) {
    LauncherService service(settings, [](const std::wstring&) {}, nullptr, nullptr);
    return runRepair(service, settings.updateServers[0], nullptr).ok();
}

bool runUpdateTo(LauncherSettings& settings, std::int32_t version) {
    LauncherService service(settings, [](const std::wstring&) {}, nullptr, nullptr);
    const Outcome outcome = runUpdate(service, settings.updateServers[0], version, nullptr);
    if (outcome.ok()) return true;
    std::fprintf(stderr, "update to %d: %s\n", version, toUtf8(outcome.error).c_str());
    return false;
}

void publish(const fs::path& client, const fs::path& mirror, std::int32_t version, std::vector<std::wstring> raw = {}) {
    PublishOptions options;
    options.clientDir = platform::widePath(client);
    options.mirrorDir = platform::widePath(mirror);
    options.version = version;
    options.rawPatterns = std::move(raw);
    publishClient(options, [](const std::wstring&) {});
}

// A curl config fetching every payload of the mirror from `base` into files
// under `out`, as a player's folder would take them (curl --create-dirs).
void writeCurlConfig(const fs::path& mirror, const std::string& base, const fs::path& out, const fs::path& file) {
    std::ofstream config(file);
    for (const auto& entry : fs::recursive_directory_iterator(mirror / "element")) {
        if (!entry.is_regular_file()) continue;
        const std::string name = fs::relative(entry.path(), mirror).generic_string();
        std::string escaped;
        for (const char c : name) {
            if (c == '+' || c == '=') {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                escaped += hex;
            } else {
                escaped += c;
            }
        }
        config << "url = \"" << base << "/" << escaped << "\"\noutput = \"" << (out / name).string() << "\"\n";
    }
}

// The delaying relay built beside this program, on `port` in front of
// `target`; -1 when it does not start listening.
pid_t startDelayProxy(int port, int target, int delayMs) {
    const fs::path proxy = fs::read_symlink("/proc/self/exe").parent_path() / "delay_proxy";
    const pid_t pid = spawn({proxy.string(), std::to_string(port), std::to_string(target), std::to_string(delayMs)});
    if (pid < 0) return -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (bench::listening(port)) return pid;
        ::usleep(10000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Publishes `count` files of `size` bytes as update 1 of an empty mirror,
// with a curl config that fetches them from `base` into files under `curlOut`.
void publishSmallFiles(const fs::path& work, const fs::path& mirror, const std::string& name, int count,
                       std::size_t size, std::uint64_t seed, const std::string& base, const fs::path& curlOut,
                       const fs::path& curlConfig) {
    fs::remove_all(mirror);
    fs::create_directories(mirror);
    const fs::path client = work / (name + "-client");
    for (int i = 0; i < count; ++i)
        writeFile(client / "data" / (name + std::to_string(i) + ".data"), patternBytes(size, seed + i));
    publish(client, mirror, 1);
    fs::remove_all(client);
    writeCurlConfig(mirror, base, curlOut, curlConfig);
}

// The update of a new player from `base` against curl run with `curl`, which
// writes under `curlOut`: the two take turns at going first, each after a
// sync, so that neither inherits the other's dirty pages; the best of four
// runs each (of eight rounds; one round runs ours alone).
void raceCurl(const fs::path& work, const std::string& base, const std::vector<std::string>& curl,
              const fs::path& curlOut, int rounds, double& ours, double& theirs, bool& ok) {
    for (int round = 0; round < rounds; ++round) {
        const fs::path player = work / "race-player";
        LauncherSettings settings = playerSettings(player, base, 0);
        if (rounds > 1) ok = std::system("sync") == 0 && ok;
        const auto start = std::chrono::steady_clock::now();
        if ((round + round / 2) % 2 == 0) {
            ok = runUpdateTo(settings, 1) && ok;
            ours = std::min(ours, seconds(start));
        } else {
            ok = runAndWait(curl) == 0 && ok;
            theirs = std::min(theirs, seconds(start));
            fs::remove_all(curlOut);
        }
        fs::remove_all(player);
    }
}

// Child mode: update the prepared player from version `from` and print the
// peak in MB.
int measurePeak(const fs::path& player, const std::string& base, std::int32_t from) {
    LauncherSettings settings = playerSettings(player, base, from);
    if (!runUpdateTo(settings, from + 1)) return 1;
    std::printf("%.0f\n", static_cast<double>(statusKilobytes("VmHWM:")) / 1024.0);
    return 0;
}

// Runs measurePeak in a child process, so that the peak is the update's own.
std::string childPeak(const char* self, const fs::path& player, const std::string& base, std::int32_t from,
                      bool& ok) {
    std::string peakMb = "?";
    const std::string child =
        "'" + std::string(self) + "' --peak '" + player.string() + "' " + base + " " + std::to_string(from);
    if (FILE* pipe = ::popen(child.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr) peakMb = std::string(line, std::strcspn(line, "\n"));
        ok = ::pclose(pipe) == 0 && ok;
    }
    return peakMb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--peak") return measurePeak(argv[2], argv[3], std::atoi(argv[4]));
    Sizes sizes;
    std::string only;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            sizes.looseFiles = 4, sizes.looseSize = 256u << 10;
            sizes.archiveMembers = sizes.changedMembers = 8, sizes.memberSize = 64u << 10;
            sizes.smallFiles = 20, sizes.rttFiles = 10;
            sizes.bigFile = 4u << 20;
            sizes.verifyRounds = sizes.raceRounds = 1, sizes.archiveRounds = 2;
            sizes.references = false;
        } else if (arg == "--only" && a + 1 < argc) {
            only = "," + std::string(argv[++a]) + ",";
        } else {
            std::fprintf(stderr, "usage: engine_bench [--quick] [--only verify,small,rtt,archive,bigfile]\n");
            return 2;
        }
    }
    const auto want = [&](const char* name) { return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos; };

    const fs::path work = fs::temp_directory_path() / ("vornela-engine-bench-" + std::to_string(::getpid()));
    const fs::path mirror = work / "mirror";
    const int port = freePort();
    fs::create_directories(mirror);
    const pid_t nginx = startNginx(work, mirror, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    bool ok = true;

    // Each part starts from an empty mirror.
    const auto freshMirror = [&] {
        fs::remove_all(mirror);
        fs::create_directories(mirror);
    };

    // Verify: a current client; the server only has to offer its full list.
    double verifyOurs = 1e9, verifyMd5sum = 1e9;
    if (want("verify")) {
        const fs::path big = work / "big";
        std::vector<std::pair<std::wstring, std::wstring>> lines;
        for (int i = 0; i < sizes.looseFiles; ++i) {
            const std::wstring path = L"data\\f" + std::to_wstring(i) + L".data";
            const Bytes bytes = patternBytes(sizes.looseSize, 1000 + i);
            writeFile(big / "element" / "data" / ("f" + std::to_string(i) + ".data"), bytes);
            lines.emplace_back(path, LegacyFormat::md5Hex(bytes));
        }
        makeArchive(big / "element" / "configs.pck", sizes.archiveMembers, sizes.memberSize, 5000);
        for (int i = 0; i < sizes.archiveMembers; ++i)
            lines.emplace_back(L"configs\\m" + std::to_wstring(i) + L".bin",
                               LegacyFormat::md5Hex(patternBytes(sizes.memberSize, 5000 + i)));
        const Bytes list = encodeUpdateList(lines);
        writeFile(mirror / "md5files.list", list);
        LauncherSettings bigSettings = playerSettings(big, base, 0);
        const std::string md5sum =
            "find '" + (big / "element").string() + "' -type f -print0 | xargs -0 md5sum >/dev/null";
        for (int round = 0; round < sizes.verifyRounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            ok = runVerify(bigSettings) && ok;
            verifyOurs = std::min(verifyOurs, seconds(start));
            if (!sizes.references) continue;
            start = std::chrono::steady_clock::now();
            ok = std::system(md5sum.c_str()) == 0 && ok;
            verifyMd5sum = std::min(verifyMd5sum, seconds(start));
        }
        fs::remove_all(big);
    }

    // Update of many small loose files; curl writes the same payloads into
    // files on the same disk (without the flushes a launcher owes).
    double smallOurs = 1e9, smallCurl = 1e9;
    if (want("small")) {
        const fs::path curlOut = work / "small-curl", curlConfig = work / "small.curl";
        publishSmallFiles(work, mirror, "s", sizes.smallFiles, sizes.smallSize, 9000, base, curlOut, curlConfig);
        raceCurl(work, base, {"curl", "-s", "-f", "--create-dirs", "-K", curlConfig.string()}, curlOut,
                 sizes.raceRounds, smallOurs, smallCurl, ok);
    }

    // Fewer small files from a server 20 ms away: 10 ms each way through the
    // relay, for both sides.
    double rttOurs = 1e9, rttCurl = 1e9;
    if (want("rtt")) {
        const int proxyPort = freePort();
        const pid_t proxy = startDelayProxy(proxyPort, port, 10);
        ok = proxy > 0 && ok;
        const std::string proxyBase = "http://127.0.0.1:" + std::to_string(proxyPort);
        const fs::path curlOut = work / "rtt-curl", curlConfig = work / "rtt.curl";
        publishSmallFiles(work, mirror, "r", sizes.rttFiles, sizes.smallSize, 30000, proxyBase, curlOut, curlConfig);
        if (proxy > 0) {
            raceCurl(work, proxyBase,
                     {"curl", "-s", "--no-progress-meter", "-f", "--create-dirs", "--parallel", "--parallel-max", "4",
                      "-K", curlConfig.string()},
                     curlOut, sizes.raceRounds, rttOurs, rttCurl, ok);
            kill(proxy, SIGTERM);
            waitpid(proxy, nullptr, 0);
        }
    }

    // An update that rewrites 500 MB of archive members, in a child process
    // so that its peak memory is its own.
    std::string peakMb = "?";
    double journalled = 1e9, unjournalled = 1e9;
    if (want("archive")) {
        freshMirror();
        const fs::path archiveClient = work / "archive-client";
        makeArchive(archiveClient / "configs.pck", sizes.changedMembers, sizes.memberSize, 20000);
        publish(archiveClient, mirror, 1, {L"configs/*"});
        const fs::path player = work / "archive-player";
        fs::create_directories(player / "element");
        fs::copy_file(archiveClient / "configs.pck", player / "element" / "configs.pck");
        fs::remove(archiveClient / "configs.pck");
        makeArchive(archiveClient / "configs.pck", sizes.changedMembers, sizes.memberSize, 40000);
        publish(archiveClient, mirror, 2, {L"configs/*"});
        fs::remove_all(archiveClient);
        const fs::path archiveBefore = work / "archive-template.pck";
        fs::copy_file(player / "element" / "configs.pck", archiveBefore);
        peakMb = childPeak(argv[0], player, base, 1, ok);

        // The same update again, from a fresh copy of the player's archive
        // each time, with the journal and without, alternating; the best of
        // each.
        for (int round = 0; round < sizes.archiveRounds; ++round) {
            const bool journal = round % 2 == 0;
            fs::remove_all(player / "element");
            fs::create_directories(player / "element");
            fs::copy_file(archiveBefore, player / "element" / "configs.pck");
            {  // on the disk before the clock starts, as a player's archive is
                platform::File copy = platform::openFile(platform::widePath(player / "element" / "configs.pck"), {});
                ok = platform::flushFile(copy) && ok;
            }
            LauncherSettings settings = playerSettings(player, base, 1);
            setPckJournalEnabled(journal);
            const auto start = std::chrono::steady_clock::now();
            ok = runUpdateTo(settings, 2) && ok;
            (journal ? journalled : unjournalled) = std::min(journal ? journalled : unjournalled, seconds(start));
        }
        setPckJournalEnabled(true);
        fs::remove_all(player);
        fs::remove(archiveBefore);
    }

    // One big loose file, served as zlib.
    std::string bigPeakMb = "?";
    if (want("bigfile")) {
        freshMirror();
        publishBigZlibFile(mirror, L"data\\big.data", sizes.bigFile, 3);
        const fs::path bigPlayer = work / "bigfile-player";
        fs::create_directories(bigPlayer / "element");
        bigPeakMb = childPeak(argv[0], bigPlayer, base, 2, ok);
    }

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    if (want("verify")) {
        const double gigabytes =
            (static_cast<double>(sizes.looseFiles) * static_cast<double>(sizes.looseSize) +
             static_cast<double>(sizes.archiveMembers) * static_cast<double>(sizes.memberSize)) / 1e9;
        std::printf("engine.verify.seconds: %.2f (md5sum %.2f, %.2f GB)\n", verifyOurs, verifyMd5sum, gigabytes);
        std::printf("engine.verify.vs_md5sum: %.2f\n", verifyOurs / verifyMd5sum);
    }
    if (want("small")) {
        std::printf("engine.update_small.files_per_s: %.0f (curl %.0f)\n", sizes.smallFiles / smallOurs,
                    sizes.smallFiles / smallCurl);
        std::printf("engine.update_small.vs_curl: %.2f\n", smallCurl / smallOurs);
    }
    if (want("rtt")) {
        std::printf("engine.update_small_rtt.files_per_s: %.0f (curl --parallel-max 4: %.0f; 20 ms round trip)\n",
                    sizes.rttFiles / rttOurs, sizes.rttFiles / rttCurl);
        std::printf("engine.update_small_rtt.vs_curl_parallel: %.2f\n", rttCurl / rttOurs);
    }
    if (want("archive")) {
        std::printf("engine.update_archive.peak_mb: %s (members changed: %.0f MB)\n", peakMb.c_str(),
                    static_cast<double>(sizes.changedMembers) * static_cast<double>(sizes.memberSize) / 1e6);
        std::printf("engine.update_archive.seconds: %.2f with the journal, %.2f without\n", journalled,
                    unjournalled);
        std::printf("engine.update_archive.journal_ratio: %.2f\n", journalled / unjournalled);
    }
    if (want("bigfile")) {
        std::printf("engine.update_bigfile.peak_mb: %s (file: %.0f MB)\n", bigPeakMb.c_str(),
                    static_cast<double>(sizes.bigFile) / 1e6);
    }
    return 0;
}
