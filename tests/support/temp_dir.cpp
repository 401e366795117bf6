/*
 * Gives a test its own folder under the system's temporary directory and reads and writes whole
 * files in binary. The folder lives exactly as long as its TempDir, so files in it must be closed
 * before that object goes.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    // The process id separates test programs running at once, and the counter separates folders
    // made by one process within the same millisecond.
    path = std::filesystem::temp_directory_path() /
           ("vornela-test-" + std::to_string(platform::currentProcessId()) + "-" +
            std::to_string(platform::monotonicMs()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path, ec);
}

std::wstring TempDir::file(const std::wstring& name) const { return platform::widePath(path / platform::fsPath(name)); }

Bytes readAllBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAllBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
