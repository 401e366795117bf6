/*
 * Gives a benchmark process the pieces to run a local server and measure against it. A port from
 * freePort() goes into the configuration that startNginx() writes before it launches the server
 * through spawn(). The pid handed back belongs to the caller, who must signal and reap it, whereas
 * runAndWait() does its own reaping. No state is kept here between calls.
 */
#pragma once
// What the benchmarks share: timing, deterministic files, and a private nginx
// on loopback with curl beside it as the reference client. Linux only.

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double seconds(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fills the file from a xorshift generator, so equal size and seed give equal bytes on every run.
inline void makeFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
    std::vector<char> bytes(size);
    // A zero state would stay zero through every shift and xor, so the low bit is forced on. Seeds
    // 2 and 3 therefore both start from 3 and produce the same file.
    std::uint64_t x = seed | 1;
    for (auto& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays 0, which makes bind() pick an unused port; getsockname() then reads back
    // which one.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Something accepts connections on 127.0.0.1:`port`.
inline bool listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Loopback refuses at once when nobody listens, so callers can poll this in a loop. A success
    // reaches the server as a connection that closes without sending data.
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return up;
}

inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from `args`, which outlives the spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

inline int runAndWait(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    // A child killed by a signal has no exit code and yields -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The configuration of one nginx in the foreground, one process, serving
// `root` on `port`; its files go to `work`. Returns the configuration file.
inline std::filesystem::path writeNginxConfig(const std::filesystem::path& work, const std::filesystem::path& root,
                                              int port, int connections = 64) {
    const std::filesystem::path conf = work / "nginx.conf";
    // With no daemon and no master process, the spawned pid is the server itself. The temporary
    // stream closes at the end of this statement, so the file is complete before its path is
    // returned.
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                        << "error_log " << (work / "error.log").string() << ";\npid " << (work / "nginx.pid").string()
                        << ";\nevents { worker_connections " << connections
                        << "; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                        << "  tcp_nopush on;\n  keepalive_requests 100000;\n"
                        << "  client_body_temp_path " << work.string() << ";\n  proxy_temp_path " << work.string()
                        << ";\n  fastcgi_temp_path " << work.string() << ";\n  uwsgi_temp_path " << work.string()
                        << ";\n  scgi_temp_path " << work.string() << ";\n"
                        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
                        << ";\n  }\n}\n";
    return conf;
}

// Returns without waiting for the server to accept connections.
inline pid_t startNginx(const std::filesystem::path& work, const std::filesystem::path& root, int port) {
    const std::filesystem::path conf = writeNginxConfig(work, root, port);
    return spawn({"nginx", "-p", work.string(), "-c", conf.string()});
}

// A memory figure of this process from /proc/self/status ("VmRSS:" now,
// "VmHWM:" its peak so far), in kilobytes; -1 when missing.
inline long statusKilobytes(const char* field) {
    // The name must include the colon: atol() starts right after it, skips the blanks and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    const std::string name = field;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    return -1;
}

}  // namespace bench
