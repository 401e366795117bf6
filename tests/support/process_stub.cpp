// Stands in for the game in tests, as a native program and as a Windows one.
// It writes stub-started.txt into its working folder: the working folder on
// the first line, then one argument a line. With "--until-removed FILE" it
// then lives until FILE is gone, 60 s at most, so that a failed test never
// leaves it running.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    {
        std::ofstream out("stub-started.txt.tmp", std::ios::binary);
        out << std::filesystem::current_path().string() << "\n";
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    // Renamed into place, so a reader never sees half a file.
    std::filesystem::rename("stub-started.txt.tmp", "stub-started.txt");

    std::string stopFile;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--until-removed") stopFile = argv[i + 1];
    if (stopFile.empty()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(stopFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
