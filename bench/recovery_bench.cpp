// scanPckTails over a 2 GB file of pseudo-random bytes with a few tails
// planted, against a plain memmem scan for the tail guard over the same file
// read in 4 MiB chunks; both read from the page cache, best of 3 alternating.
//   recovery_bench [--quick]   (the file is made in the temp folder and deleted
//                              after; --quick: 24 MB with three tails, one run)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "recovery/pck_tails.h"

namespace {

constexpr std::uint32_t kKey1 = 3141592653u;
constexpr std::size_t kChunk = 4u << 20;

struct Sizes {
    std::uint64_t file = 2000ull * 1000 * 1000;
    std::uint64_t tailEvery = 256u << 20;
    int rounds = 3;
};

double seconds(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void put(std::vector<char>& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A version 2 tail at `at` whose table starts 1000 bytes before it.
void plantTail(std::vector<char>& block, std::size_t local, std::uint64_t at) {
    std::memset(block.data() + local, 0, 280);
    put(block, local, 0xFDFDFEEE, 4);
    put(block, local + 4, 2, 2);
    put(block, local + 6, 2, 2);
    put(block, local + 8, static_cast<std::uint32_t>(at - 1000) ^ kKey1, 4);
    put(block, local + 268, 0xF00DBEEF, 4);
    put(block, local + 276, 2, 2);
    put(block, local + 278, 2, 2);
}

// Returns the number of tails planted.
int makeFile(const std::filesystem::path& path, const Sizes& sizes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    int planted = 0;
    for (std::uint64_t done = 0; done < sizes.file; done += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        // A tail every 256 MiB, each across the end of a scan buffer (4 MiB
        // boundaries plus the 287 bytes carried over).
        if (done % sizes.tailEvery == (4u << 20)) {
            plantTail(block, 187, done + 187);
            ++planted;
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return planted;
}

std::size_t memmemScan(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    static const unsigned char guard[4] = {0xEE, 0xFE, 0xFD, 0xFD};
    std::vector<char> buffer(kChunk + 3);
    std::size_t carry = 0, hits = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + carry, kChunk);
        if (n <= 0) break;
        const std::size_t size = carry + static_cast<std::size_t>(n);
        const char* p = buffer.data();
        const char* end = buffer.data() + size;
        while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), guard, 4)) {
            ++hits;
            p = static_cast<const char*>(hit) + 1;
        }
        carry = size < 3 ? size : 3;
        std::memmove(buffer.data(), end - carry, carry);
    }
    ::close(fd);
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    Sizes sizes;
    if (argc > 1) {
        if (argc > 2 || std::strcmp(argv[1], "--quick") != 0) {
            std::fprintf(stderr, "usage: recovery_bench [--quick]\n");
            return 2;
        }
        sizes.file = 24u << 20;
        sizes.tailEvery = 8u << 20;
        sizes.rounds = 1;
    }
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vornela_recovery_bench-" + std::to_string(::getpid()) + ".pck");
    const int planted = makeFile(file, sizes);
    const std::wstring path = platform::widePath(file);
    double ours = 1e9, theirs = 1e9;
    std::size_t found = 0, hits = 0;
    // Warm the page cache, so that both read memory rather than the disk.
    memmemScan(file);
    for (int round = 0; round < sizes.rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        found = scanPckTails(path, kKey1, nullptr, nullptr).size();
        ours = std::min(ours, seconds(start));
        start = std::chrono::steady_clock::now();
        hits = memmemScan(file);
        theirs = std::min(theirs, seconds(start));
    }
    std::filesystem::remove(file);
    if (found != static_cast<std::size_t>(planted) || hits < found) {
        std::fprintf(stderr, "recovery_bench: %zu tails found of %d planted, %zu guards\n", found, planted, hits);
        return 1;
    }
    const double megabytes = static_cast<double>(sizes.file) / 1e6;
    std::printf("recovery.scan.mbps: %.1f\n", megabytes / ours);
    std::printf("memmem.scan.mbps: %.1f\n", megabytes / theirs);
    std::printf("recovery.scan.vs_memmem: %.3f\n", theirs / ours);
    return 0;
}
