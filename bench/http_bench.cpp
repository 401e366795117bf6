// getUrl against curl, both downloading from one local nginx over loopback,
// best of several alternating runs:
//   http.large.vs_curl    one 256 MB file, throughput ours / curl's (curl
//                         discarding the body into /dev/null)
//   http.large.vs_curl_kept  the same against curl writing the body to a
//                         file in memory (tmpfs), as getUrl keeps it in memory
//   http.large.vs_curl_file  the same into a file: the streaming download
//                         written piece by piece beside its target, against
//                         curl -o into the same folder (neither flushes;
//                         each starts with nothing dirty, first in turn)
//   http.small.vs_curl    2,000 files of 20 KB through one session / one curl
//                         process reusing its connection
//   http.large.peak_ratio peak memory growth while fetching a 100 MB body,
//                         divided by the body size (measured in a child run)
//   http_bench [--quick]  --quick: 4 MB bodies and 50 small files, one round,
//                         without curl, for a smoke run of the checks

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/atomic_file.h"
#include "core/http.h"
#include "core/text.h"
#include "platform/std_filesystem.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::size_t kSmallSize = 20 * 1024;

struct Sizes {
    std::size_t large = 256u << 20;
    std::size_t peak = 100u << 20;
    int smallCount = 2000;
    int rounds = 4;
    bool curl = true;  // the reference, and the syncs that keep the two fair
};

// Child mode: fetch once and print how far the resident size grew.
int measurePeak(const std::string& url) {
    platform::HttpSession session = openHttpSession();
    const long before = statusKilobytes("VmRSS:");
    const Bytes body = getUrl(session, fromUtf8(url), nullptr, nullptr, kNoBodyCap);
    const long peak = statusKilobytes("VmHWM:");
    std::printf("%.3f\n", static_cast<double>(peak - before) * 1024.0 / static_cast<double>(body.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak") return measurePeak(argv[2]);
    Sizes sizes;
    if (argc > 1) {
        if (argc > 2 || std::string(argv[1]) != "--quick") {
            std::fprintf(stderr, "usage: http_bench [--quick]\n");
            return 2;
        }
        sizes = {4u << 20, 4u << 20, 50, 1, false};
    }
    const std::size_t largeSize = sizes.large;
    const int smallCount = sizes.smallCount;

    const fs::path work = fs::temp_directory_path() / ("vornela-http-bench-" + std::to_string(::getpid()));
    const fs::path root = work / "root";
    fs::create_directories(root / "small");
    makeFile(root / "large.bin", largeSize, 1);
    makeFile(root / "peak.bin", sizes.peak, 2);
    std::vector<std::string> smallPaths;
    for (int i = 0; i < smallCount; ++i) {
        smallPaths.push_back("/small/f" + std::to_string(i) + ".bin");
        makeFile(root / ("small/f" + std::to_string(i) + ".bin"), kSmallSize, 100 + i);
    }
    const int port = freePort();
    const pid_t nginx = startNginx(work, root, port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    platform::HttpSession session = openHttpSession();
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        try {
            up = getUrl(session, fromUtf8(base + "/small/f0.bin"), nullptr).size() == kSmallSize;
        } catch (const std::exception&) {
            usleep(50000);
        }
    }
    if (!up) {
        std::fprintf(stderr, "nginx did not start\n");
        kill(nginx, SIGTERM);
        fs::remove_all(work);
        return 1;
    }

    const fs::path curlConfig = work / "small.curl";
    {
        std::ofstream config(curlConfig);
        for (const auto& path : smallPaths) config << "url = \"" << base << path << "\"\noutput = \"/dev/null\"\n";
    }
    const fs::path kept = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("vornela-http-bench-" + std::to_string(::getpid()))
                                                 : work / "kept.bin";
    const fs::path fileTarget = work / "file.bin";
    double largeOurs = 1e9, largeCurl = 1e9, largeCurlKept = 1e9, largeFile = 1e9, largeCurlFile = 1e9;
    double smallOurs = 1e9, smallCurl = 1e9;
    bool ok = true;
    for (int round = 0; round < sizes.rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        ok = ok && getUrl(session, fromUtf8(base + "/large.bin"), nullptr, nullptr, kNoBodyCap).size() == largeSize;
        largeOurs = std::min(largeOurs, seconds(start));

        if (sizes.curl) {
            start = std::chrono::steady_clock::now();
            ok = ok && runAndWait({"curl", "-s", "-f", "-o", "/dev/null", base + "/large.bin"}) == 0;
            largeCurl = std::min(largeCurl, seconds(start));

            fs::remove(kept);
            start = std::chrono::steady_clock::now();
            ok = ok && runAndWait({"curl", "-s", "-f", "-o", kept.string(), base + "/large.bin"}) == 0;
            largeCurlKept = std::min(largeCurlKept, seconds(start));
            fs::remove(kept);
        }

        // Into a file, each side starting from a disk with nothing left to
        // write, and first in turn: whoever goes second would otherwise pay
        // for the other's dirty pages.
        const auto oursIntoFile = [&] {
            if (sizes.curl) ::sync();
            const auto begin = std::chrono::steady_clock::now();
            PendingFile pending;
            ok = ok && beginPendingFile(platform::widePath(fileTarget), pending);
            BodySink sink;
            sink.piece = [&](const std::uint8_t* data, std::size_t size) {
                if (!appendPendingFile(pending, data, size)) throw std::runtime_error("write failed");
            };
            getUrlStreaming(session, fromUtf8(base + "/large.bin"), nullptr, nullptr, sink);
            ok = ok && pending.size == largeSize;
            pending.file.close();
            largeFile = std::min(largeFile, seconds(begin));
        };
        const auto curlIntoFile = [&] {
            ::sync();
            const auto begin = std::chrono::steady_clock::now();
            ok = ok && runAndWait({"curl", "-s", "-f", "-o", fileTarget.string(), base + "/large.bin"}) == 0;
            largeCurlFile = std::min(largeCurlFile, seconds(begin));
            fs::remove(fileTarget);
        };
        if (!sizes.curl) {
            oursIntoFile();
        } else if (round % 2 == 0) {
            oursIntoFile();
            curlIntoFile();
        } else {
            curlIntoFile();
            oursIntoFile();
        }

        start = std::chrono::steady_clock::now();
        for (const auto& path : smallPaths) ok = ok && getUrl(session, fromUtf8(base + path), nullptr).size() == kSmallSize;
        smallOurs = std::min(smallOurs, seconds(start));

        if (sizes.curl) {
            start = std::chrono::steady_clock::now();
            ok = ok && runAndWait({"curl", "-s", "-f", "-K", curlConfig.string()}) == 0;
            smallCurl = std::min(smallCurl, seconds(start));
        }
    }

    std::string peakRatio = "?";
    if (FILE* child = ::popen(("'" + std::string(argv[0]) + "' --peak " + base + "/peak.bin").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, child) != nullptr) peakRatio = std::string(line, std::strcspn(line, "\n"));
        ::pclose(child);
    }

    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
    }
    const double mb = static_cast<double>(largeSize) / 1e6;
    if (!sizes.curl) {
        std::printf("http.large.mbps: %.0f (file %.0f)\n", mb / largeOurs, mb / largeFile);
        std::printf("http.small.files_per_s: %.0f\n", smallCount / smallOurs);
        std::printf("http.large.peak_ratio: %s\n", peakRatio.c_str());
        return 0;
    }
    std::printf("http.large.mbps: %.0f (curl %.0f)\n", mb / largeOurs, mb / largeCurl);
    std::printf("http.large.vs_curl: %.2f\n", largeCurl / largeOurs);
    std::printf("http.large.vs_curl_kept: %.2f\n", largeCurlKept / largeOurs);
    std::printf("http.large.vs_curl_file: %.2f\n", largeCurlFile / largeFile);
    std::printf("http.small.files_per_s: %.0f (curl %.0f)\n", smallCount / smallOurs, smallCount / smallCurl);
    std::printf("http.small.vs_curl: %.2f\n", smallCurl / smallOurs);
    std::printf("http.large.peak_ratio: %s\n", peakRatio.c_str());
    return 0;
}
