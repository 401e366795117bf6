// md5HexFile over a 1 GB file against md5sum of the same file, both reading
// from the page cache, best of several alternating runs.
//   md5_bench [FILE]   (default: a 1 GB file made in the temp folder)
//   md5_bench --quick  an 8 MB file, one run: only the digests are compared

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/md5.h"
#include "core/text.h"
#include "platform/std_filesystem.h"

namespace {

double seconds(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes whole 1 MiB blocks, so a size that is not a multiple of that is rounded up; 8u << 20
// gives exactly 8 blocks.
void makeFile(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // The state must not start at zero: the xorshift steps below would then yield only zeros. A
    // fixed seed gives the same bytes on every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (auto& c : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Returns the 32 hex digits that begin md5sum's output line, or an empty string when the pipe
// cannot be opened or yields nothing.
std::string md5sumOf(const std::filesystem::path& path) {
    const std::string command = "md5sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    ::pclose(pipe);
    return got ? std::string(line, 32) : "";
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path file;
    bool made = false;
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (argc > 1 && !quick) {
        file = argv[1];
    } else {
        file = std::filesystem::temp_directory_path() / ("vornela-md5-bench-" + std::to_string(::getpid()) + ".bin");
        makeFile(file, quick ? 8u << 20 : 1ull << 30);
        made = true;
    }
    // Decimal megabytes: the 1 << 30 byte file counts as 1073.7.
    const double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    double ours = 1e9, theirs = 1e9;
    std::string digest, reference;
    md5sumOf(file);  // warm the page cache
    for (int round = 0; round < (quick ? 1 : 3); ++round) {
        auto start = std::chrono::steady_clock::now();
        digest = toUtf8(LegacyFormat::md5HexFile(platform::enginePath(file)));
        ours = std::min(ours, seconds(start));
        start = std::chrono::steady_clock::now();
        // This time also covers starting the shell and md5sum, which weighs more on a small file.
        reference = md5sumOf(file);
        theirs = std::min(theirs, seconds(start));
    }
    // Done before the comparison, so a mismatch leaves no temp file behind; a file named by the
    // caller is kept.
    if (made) std::filesystem::remove(file);
    // Only the reference is upper-cased, so md5HexFile must return upper-case hex. The digests
    // compared are those of the last round.
    if (asciiUpper(fromUtf8(reference)) != fromUtf8(digest)) {
        std::fprintf(stderr, "digest mismatch: %s vs %s\n", digest.c_str(), reference.c_str());
        return 1;
    }
    std::printf("md5.file.mbps: %.1f\n", megabytes / ours);
    std::printf("md5sum.file.mbps: %.1f\n", megabytes / theirs);
    // Above 1 means md5HexFile was faster: 2 s against 3 s prints 1.500.
    std::printf("md5.file.vs_md5sum: %.3f\n", theirs / ours);
    return 0;
}
