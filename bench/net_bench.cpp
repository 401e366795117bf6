// The real vornela-launcher, run as separate processes, against local servers
// that misbehave as a community's mirrors do:
//   net.resume.bytes_ratio     one raw payload of 256 MB from the test server
//                              told to end every response after 40 MB
//                              (`close`): bytes the server sent (counted at a
//                              relay in front of it, headers, version.ini
//                              and the list included) / the payload's size
//   net.dead_mirror.vs_healthy 300 files of a few KB with server A selected,
//                              which answers version.ini and the list but
//                              holds every payload request without an
//                              answer, and a healthy nginx B second: (time -
//                              15 s, the launcher's receive time-out) / the
//                              time of the same update from B alone (best of
//                              three each)
//   net.patch_day.vs_ideal     40 launchers at once updating a client of 300
//                              files (about 310 MB) from two nginx mirrors,
//                              each behind a relay holding all its
//                              connections to 48 MiB/s; half of them select
//                              each mirror, the other one second. When the
//                              relays have served half of what all clients
//                              need, mirror 1's relay stops (connections
//                              reset, new ones refused). Time until the last
//                              launcher ends / the ideal (below); also how
//                              evenly the mirrors were loaded before the
//                              stop and bytes served / bytes needed. Every
//                              launcher must exit 0 with a client identical
//                              to the published one.
//   net_bench [--quick] [--only resume,dead,patchday]
//     --quick: small sizes, fewer launchers, one run of each part
// A launcher still running at its part's bound is killed and the part fails.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "byte_relay.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

constexpr std::size_t kMiB = 1u << 20;
constexpr double kMB = 1e6;
constexpr double kReceiveTimeoutSeconds = 15;
// Long past any part's bound: the dead server never answers in the run.
constexpr int kNoAnswerMs = 3600 * 1000;

struct Sizes {
    std::size_t resumePayload = 256 * kMiB, resumeCut = 40 * kMiB;
    double resumeBound = 600;
    int deadFiles = 300, healthyRounds = 3;
    double deadBound = 600;
    int clients = 40, largeFiles = 6, smallFiles = 294;
    std::size_t largeFirst = 20 * kMiB, largeStep = 6 * kMiB;
    std::size_t smallMin = 100 * 1024, smallSpread = 400 * 1024;
    double mirrorRate = 48.0 * kMiB;
    double patchBoundMin = 60, patchBoundFactor = 4;  // of the ideal planned for the stop at half
};

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// Every process the benchmark starts. Each is killed by the kernel if the
// benchmark dies (PR_SET_PDEATHSIG), and by stopAll on every other way out.
// Started from the main thread only: the death signal follows the thread
// that forked.
class Children {
public:
    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children() { stopAll(); }

    // stdout and stderr go to `output`; -1 when fork fails.
    pid_t start(const std::vector<std::string>& args, const fs::path& output) {
        // Nothing is allocated after fork: the relays' threads may hold the
        // allocator's locks.
        const std::string program = findProgram(args[0]), out = output.string();
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2), ::close(fd);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid > 0) live_.insert(pid);
        return pid;
    }

    // Its exit code once it ended (-1 when a signal ended it); nothing while
    // it runs.
    std::optional<int> poll(pid_t pid) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == 0) return std::nullopt;
        live_.erase(pid);
        return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits up to `seconds` for it to end; nothing when it still runs.
    std::optional<int> wait(pid_t pid, double seconds) {
        const auto start = Clock::now();
        for (;;) {
            if (const auto code = poll(pid)) return code;
            if (bench::seconds(start) >= seconds) return std::nullopt;
            ::usleep(10000);
        }
    }

    // `signal`, then SIGKILL when it has not ended within 5 s.
    void stop(pid_t pid, int signal = SIGTERM) {
        if (live_.count(pid) == 0) return;
        ::kill(pid, signal);
        if (wait(pid, 5)) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        live_.erase(pid);
    }

    void stopAll() {
        for (const pid_t pid : live_) ::kill(pid, SIGKILL);
        for (const pid_t pid : live_) ::waitpid(pid, nullptr, 0);
        live_.clear();
    }

private:
    std::set<pid_t> live_;
};

bool waitListening(int port, double seconds) {
    const auto start = Clock::now();
    while (!interrupted && bench::seconds(start) < seconds) {
        if (listening(port)) return true;
        ::usleep(20000);
    }
    return false;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program run to its end; -1 when it did not end within `seconds` (killed).
int runToEnd(Children& children, const std::vector<std::string>& args, const fs::path& output, double seconds) {
    const pid_t pid = children.start(args, output);
    if (pid < 0) return -1;
    if (const auto code = children.wait(pid, seconds)) return *code;
    children.stop(pid, SIGKILL);
    return -1;
}

pid_t startNginxMirror(Children& children, const fs::path& work, const fs::path& root, int port, int connections) {
    fs::create_directories(work);
    const fs::path conf = writeNginxConfig(work, root, port, connections);
    const pid_t pid = children.start({"nginx", "-p", work.string(), "-c", conf.string()}, work / "nginx.out");
    if (pid > 0 && waitListening(port, 10)) return pid;
    std::fprintf(stderr, "nginx did not start: %s\n", readText(work / "nginx.out").c_str());
    if (pid > 0) children.stop(pid);
    return -1;
}

struct TestServer {
    pid_t pid = -1;
    int port = 0;
};

// tests/servers/http_test_server.py on `root`, ending by itself after
// `lifetime` seconds at the latest.
TestServer startTestServer(Children& children, const fs::path& root, const fs::path& files, double lifetime) {
    const fs::path portFile = files.string() + ".port";
    TestServer server;
    server.pid = children.start({"python3", VORNELA_TEST_SERVER, "--root", root.string(), "--port-file",
                                 portFile.string(), "--log", files.string() + ".log", "--lifetime",
                                 std::to_string(static_cast<int>(lifetime))},
                                files.string() + ".out");
    const auto start = Clock::now();
    while (server.pid > 0 && !interrupted && bench::seconds(start) < 20 && server.port == 0) {
        if (fs::exists(portFile)) server.port = std::atoi(readText(portFile).c_str());
        if (server.port == 0) ::usleep(20000);
    }
    if (server.port > 0 && waitListening(server.port, 10)) return server;
    std::fprintf(stderr, "the test server did not start: %s\n", readText(files.string() + ".out").c_str());
    if (server.pid > 0) children.stop(server.pid);
    return {};
}

void makeClientFile(const fs::path& file, std::size_t size, std::uint64_t seed) {
    fs::create_directories(file.parent_path());
    makeFile(file, size, seed);
}

bool publish(Children& children, const fs::path& client, const fs::path& mirror, const fs::path& log,
             const std::vector<std::string>& raw = {}) {
    std::vector<std::string> args = {VORNELA_PUBLISH, "--client", client.string(), "--mirror", mirror.string(),
                                     "--version", "1"};
    for (const auto& pattern : raw) args.insert(args.end(), {"--raw", pattern});
    const int code = runToEnd(children, args, log, 900);
    if (code != 0) std::fprintf(stderr, "vornela-publish exited %d: %s\n", code, readText(log).c_str());
    return code == 0;
}

// What one new client fetches: version.ini, update1.list and each payload.
std::uint64_t bytesNeeded(const fs::path& mirror) {
    std::uint64_t total = fs::file_size(mirror / "version.ini") + fs::file_size(mirror / "update1.list");
    for (const auto& entry : fs::recursive_directory_iterator(mirror / "element"))
        if (entry.is_regular_file() && entry.path().extension() != ".fault") total += entry.file_size();
    return total;
}

std::vector<fs::path> payloads(const fs::path& mirror) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(mirror / "element"))
        if (entry.is_regular_file() && entry.path().extension() != ".fault") files.push_back(entry.path());
    return files;
}

// A new player's folder: nothing installed, these servers in this order.
void writePlayer(const fs::path& player, const std::vector<int>& ports, int current) {
    fs::create_directories(player);
    std::ofstream ini(player / "launcher.ini", std::ios::binary);
    ini << "[Options]\r\nVersion=0\r\n[GuildIcons]\r\nEnabled=0\r\nAutoUpdate=0\r\n[UpdateServers]\r\nServerCount="
        << ports.size() << "\r\nCurrentServer=" << current << "\r\n";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ini << "UpdateServerName_" << i + 1 << "=mirror" << i + 1 << "\r\nUpdateServerHost_" << i + 1
            << "=http://127.0.0.1:" << ports[i] << "/\r\n";
    }
}

std::string sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1u << 20);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(md, digest, &length);
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Every file below `root` (relative path -> SHA-256); anything that is not a
// regular file counts as a file of its own, so that it cannot hide.
using Tree = std::map<std::string, std::string>;
Tree hashTree(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory()) continue;
        const std::string name = fs::relative(it->path(), root).generic_string();
        tree[name] = it->is_regular_file() ? sha256(it->path()) : "not a regular file";
    }
    return tree;
}

// The first difference of `got` from `want`; empty when there is none.
std::string difference(const Tree& want, const Tree& got) {
    for (const auto& [name, digest] : want) {
        const auto found = got.find(name);
        if (found == got.end()) return name + " is missing";
        if (found->second != digest) return name + " differs";
    }
    for (const auto& [name, digest] : got)
        if (want.count(name) == 0) return name + " is not in the published client";
    return {};
}

struct Run {
    pid_t pid = -1;
    Clock::time_point start, end;
    bool ended = false;
    std::optional<int> exit;  // nothing: killed at the bound
    fs::path log;
};

// Called after a sync: the launcher flushes what it writes, and would
// otherwise also wait for what the benchmark wrote before it.
Run startUpdate(Children& children, const fs::path& player, const fs::path& log) {
    Run run;
    run.log = log;
    run.start = Clock::now();
    run.pid = children.start({VORNELA_LAUNCHER, "--dir", player.string(), "update"}, log);
    if (run.pid < 0) run.ended = true, run.exit = 127, run.end = run.start;
    return run;
}

// Waits for every run to end, calling `tick` every 10 ms. At `bound` seconds
// from `origin`, or on Ctrl-C, kills what still runs. True when all ended by
// themselves.
bool waitRuns(Children& children, std::vector<Run>& runs, Clock::time_point origin, double bound,
              const std::function<void()>& tick = {}) {
    for (;;) {
        bool running = false;
        for (Run& run : runs) {
            if (run.ended) continue;
            run.exit = children.poll(run.pid);
            run.ended = run.exit.has_value();
            if (run.ended) run.end = Clock::now();
            running = running || !run.ended;
        }
        if (!running) return true;
        if (tick) tick();
        if (interrupted || bench::seconds(origin) >= bound) break;
        ::usleep(10000);
    }
    for (Run& run : runs) {
        if (run.ended) continue;
        children.stop(run.pid, SIGKILL);
        run.ended = true;
        run.end = Clock::now();
    }
    return false;
}

double runSeconds(const Run& run) { return std::chrono::duration<double>(run.end - run.start).count(); }

void reportFailedRun(const char* what, const Run& run) {
    if (!run.exit) {
        std::fprintf(stderr, "%s: the launcher was killed at the bound, after %.0f s\n", what, runSeconds(run));
        return;
    }
    // Its last lines say why.
    std::vector<std::string> lines;
    std::ifstream log(run.log);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) tail += "\n  " + lines[i];
    std::fprintf(stderr, "%s: the launcher exited %d after %.1f s:%s\n", what, *run.exit, runSeconds(run), tail.c_str());
}

bool resumePart(Children& children, const fs::path& work, const Sizes& sizes) {
    const fs::path client = work / "resume-client", mirror = work / "resume-mirror", player = work / "resume-player";
    makeClientFile(client / "data" / "payload.bin", sizes.resumePayload, 7);
    if (!publish(children, client, mirror, work / "resume-publish.log", {"data/*"})) return false;
    const Tree published = hashTree(client);
    fs::remove_all(client);
    for (const fs::path& payload : payloads(mirror))
        std::ofstream(payload.string() + ".fault") << "close " << sizes.resumeCut << "\n";

    const TestServer server = startTestServer(children, mirror, work / "resume-server", sizes.resumeBound + 60);
    if (server.pid < 0) return false;
    ByteRelay relay(server.port, 0);
    writePlayer(player, {relay.port()}, 1);
    ::sync();
    std::vector<Run> runs{startUpdate(children, player, work / "resume-launcher.log")};
    const bool ended = waitRuns(children, runs, runs[0].start, sizes.resumeBound);
    relay.stop();
    children.stop(server.pid);

    // The server's log: how many times the payload was asked for.
    int requests = 0;
    std::ifstream log(work / "resume-server.log");
    for (std::string line; std::getline(log, line);) requests += line.rfind("GET\t/element/", 0) == 0 ? 1 : 0;
    const double ratio = static_cast<double>(relay.served()) / static_cast<double>(sizes.resumePayload);
    std::printf("net.resume.served_mb: %.1f (payload %.1f MB, every response ended after %.1f MB; requests for "
                "it: %d; %.1f s)\n",
                static_cast<double>(relay.served()) / kMB, static_cast<double>(sizes.resumePayload) / kMB,
                static_cast<double>(sizes.resumeCut) / kMB, requests, runSeconds(runs[0]));
    bool ok = ended && runs[0].exit == 0;
    if (!ok) {
        reportFailedRun("resume", runs[0]);
        std::printf("net.resume.bytes_ratio: not done (%.2f of the payload's size served)\n", ratio);
    } else if (const std::string wrong = difference(published, hashTree(player / "element")); !wrong.empty()) {
        std::fprintf(stderr, "resume: the launcher exited 0 but %s\n", wrong.c_str());
        ok = false;
    } else {
        std::printf("net.resume.bytes_ratio: %.3f\n", ratio);
    }
    fs::remove_all(player);
    fs::remove_all(mirror);
    return ok;
}

bool deadPart(Children& children, const fs::path& work, const Sizes& sizes) {
    const fs::path client = work / "dead-client", mirror = work / "dead-mirror";
    std::size_t total = 0;
    for (int i = 0; i < sizes.deadFiles; ++i) {
        const std::size_t size = 2048 + static_cast<std::size_t>(i) * 2654435761u % 4096;
        makeClientFile(client / "data" / ("d" + std::to_string(i) + ".txt"), size, 50000 + i);
        total += size;
    }
    if (!publish(children, client, mirror, work / "dead-publish.log")) return false;
    const Tree published = hashTree(client);

    // Both serve the one mirror folder; only the test server reads the
    // .fault files, which hold every payload without an answer.
    const int healthyPort = freePort();
    const pid_t healthy = startNginxMirror(children, work / "dead-nginx", mirror, healthyPort, 64);
    if (healthy < 0) return false;
    for (const fs::path& payload : payloads(mirror))
        std::ofstream(payload.string() + ".fault") << "delay " << kNoAnswerMs << "\n";
    const TestServer dead =
        startTestServer(children, mirror, work / "dead-server", sizes.deadBound * (sizes.healthyRounds + 1) + 60);
    if (dead.pid < 0) return false;

    bool ok = true;
    const auto update = [&](const std::string& name, const std::vector<int>& ports) {
        const fs::path player = work / name;
        writePlayer(player, ports, 1);
        ::sync();
        std::vector<Run> runs{startUpdate(children, player, work / (name + ".log"))};
        const bool ended = waitRuns(children, runs, runs[0].start, sizes.deadBound);
        bool done = ended && runs[0].exit == 0;
        if (!done) reportFailedRun(name.c_str(), runs[0]);
        if (const std::string wrong = done ? difference(published, hashTree(player / "element")) : ""; !wrong.empty()) {
            std::fprintf(stderr, "%s: the launcher exited 0 but %s\n", name.c_str(), wrong.c_str());
            done = false;
        }
        ok = done && ok;
        fs::remove_all(player);
        return std::make_pair(done, runSeconds(runs[0]));
    };
    double best = 1e9;
    bool healthyDone = true;
    for (int round = 0; round < sizes.healthyRounds; ++round) {
        const auto [done, time] = update("healthy-player", {healthyPort});
        healthyDone = healthyDone && done;
        best = std::min(best, time);
    }
    // The same number of runs on both sides: a healthy update takes a tenth
    // of a second, so one slow start would otherwise be the whole figure.
    double deadTime = 1e9;
    bool deadDone = true;
    for (int round = 0; round < sizes.healthyRounds && deadDone; ++round) {
        const auto [done, time] = update("dead-player", {dead.port, healthyPort});
        deadDone = done;
        deadTime = done ? std::min(deadTime, time) : time;
    }
    children.stop(dead.pid);
    children.stop(healthy);

    std::printf("net.dead_mirror.seconds: %.2f (healthy %.2f; %d files, %.0f KB)\n", deadTime, best,
                sizes.deadFiles, static_cast<double>(total) / 1e3);
    if (!healthyDone)
        std::printf("net.dead_mirror.vs_healthy: not done (the update from the healthy mirror failed)\n");
    else if (!deadDone)
        std::printf("net.dead_mirror.vs_healthy: not done (after %.0f s, at least %.1f)\n", deadTime,
                    (deadTime - kReceiveTimeoutSeconds) / best);
    else
        std::printf("net.dead_mirror.vs_healthy: %.2f\n", (deadTime - kReceiveTimeoutSeconds) / best);
    fs::remove_all(mirror);
    fs::remove_all(client);
    return ok;
}

// Hashes every player's element folder, a few at a time; the first
// difference of each from the published tree.
std::vector<std::string> comparePlayers(const std::vector<fs::path>& players, const Tree& published) {
    std::vector<std::string> differences(players.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t k; (k = next++) < players.size();)
                differences[k] = difference(published, hashTree(players[k] / "element"));
        });
    }
    for (std::thread& t : threads) t.join();
    return differences;
}

bool patchDayPart(Children& children, const fs::path& work, const Sizes& sizes) {
    const fs::path client = work / "patch-client", mirror = work / "patch-mirror";
    for (int i = 0; i < sizes.largeFiles; ++i)
        makeClientFile(client / "data" / ("large" + std::to_string(i) + ".bin"),
                       sizes.largeFirst + static_cast<std::size_t>(i) * sizes.largeStep, 70000 + i);
    for (int i = 0; i < sizes.smallFiles; ++i)
        makeClientFile(client / "data" / "small" / ("s" + std::to_string(i) + ".bin"),
                       sizes.smallMin + static_cast<std::size_t>(i) * 7919 * 1024 % sizes.smallSpread, 80000 + i);
    if (!publish(children, client, mirror, work / "patch-publish.log")) return false;
    const Tree published = hashTree(client);
    fs::remove_all(client);

    // N: bytes all clients need; R: each mirror's rate.
    const double perClient = static_cast<double>(bytesNeeded(mirror));
    const double needed = perClient * sizes.clients, rate = sizes.mirrorRate;
    const double planned = needed / 2 / (2 * rate) + needed / 2 / rate;
    const double bound = std::max(sizes.patchBoundMin, sizes.patchBoundFactor * planned);

    // Enough connections for every launcher's on one mirror.
    const int connections = 64 + 16 * sizes.clients;
    const int ports[2] = {freePort(), freePort()};
    pid_t nginx[2] = {-1, -1};
    for (int m = 0; m < 2; ++m) {
        nginx[m] = startNginxMirror(children, work / ("patch-nginx" + std::to_string(m + 1)), mirror, ports[m],
                                    connections);
        if (nginx[m] < 0) return false;
    }
    ByteRelay mirror1(ports[0], rate), mirror2(ports[1], rate);

    std::vector<fs::path> players;
    for (int k = 0; k < sizes.clients; ++k) {
        players.push_back(work / "patch-players" / std::to_string(k));
        writePlayer(players.back(), {mirror1.port(), mirror2.port()}, 1 + k % 2);
    }
    ::sync();
    const Clock::time_point origin = Clock::now();
    std::vector<Run> runs;
    for (int k = 0; k < sizes.clients; ++k)
        runs.push_back(startUpdate(children, players[k], work / "patch-players" / (std::to_string(k) + ".log")));

    bool stopped = false;
    double stopAt = 0, before1 = 0, before2 = 0;
    const bool ended = waitRuns(children, runs, origin, bound, [&] {
        if (stopped || static_cast<double>(mirror1.served() + mirror2.served()) < needed / 2) return;
        mirror1.stop();
        stopped = true;
        stopAt = bench::seconds(origin);
        before1 = static_cast<double>(mirror1.served());
        before2 = static_cast<double>(mirror2.served());
    });
    mirror1.stop();
    mirror2.stop();
    for (const pid_t pid : nginx) children.stop(pid);
    const double served = static_cast<double>(mirror1.served() + mirror2.served());
    double last = 0;
    for (const Run& run : runs) last = std::max(last, std::chrono::duration<double>(run.end - origin).count());

    bool ok = ended;
    int failed = 0;
    for (const Run& run : runs) {
        if (run.exit == 0) continue;
        if (failed++ == 0) reportFailedRun("patch day", run);
        ok = false;
    }
    if (failed > 0) std::fprintf(stderr, "patch day: %d of %d launchers failed\n", failed, sizes.clients);
    int differing = 0;
    if (failed == 0) {
        const std::vector<std::string> differences = comparePlayers(players, published);
        for (std::size_t k = 0; k < differences.size(); ++k) {
            if (differences[k].empty()) continue;
            if (differing++ == 0) std::fprintf(stderr, "patch day: client %zu: %s\n", k, differences[k].c_str());
            ok = false;
        }
        if (differing > 0) std::fprintf(stderr, "patch day: %d clients differ from the published one\n", differing);
    }
    fs::remove_all(work / "patch-players");
    fs::remove_all(mirror);

    // The ideal: until the stop both mirrors send at their full rate and
    // every byte they send is one a client needs; after it the bytes still
    // needed come from mirror 2 alone:
    //   ideal = S / (R1 + R2) + max(0, N - S) / R2
    // with S the bytes both had served when mirror 1 stopped (about N / 2).
    const double before = before1 + before2;
    const double ideal = stopped ? before / (2 * rate) + std::max(0.0, needed - before) / rate : needed / (2 * rate);
    char stop[64] = "mirror 1 never stopped";
    if (stopped) std::snprintf(stop, sizeof stop, "mirror 1 stopped at %.1f s", stopAt);
    std::printf("net.patch_day.seconds: %.1f (ideal %.1f: %d clients of %.1f MB, two mirrors of %.1f MB/s, %s)\n",
                last, ideal, sizes.clients, perClient / kMB, rate / kMB, stop);
    if (stopped) {
        std::printf("net.patch_day.rate_before_stop_mb_s: %.1f (both mirrors together; limit %.1f)\n",
                    before / stopAt / kMB, 2 * rate / kMB);
        std::printf("net.patch_day.balance: %.2f (before the stop: mirror 1 %.0f MB, mirror 2 %.0f MB)\n",
                    std::min(before1, before2) / std::max(before1, before2), before1 / kMB, before2 / kMB);
    }
    std::printf("net.patch_day.served_vs_needed: %.3f (%.0f MB served, %.0f MB needed)\n", served / needed,
                served / kMB, needed / kMB);
    if (ok && stopped)
        std::printf("net.patch_day.vs_ideal: %.2f\n", last / ideal);
    else
        std::printf("net.patch_day.vs_ideal: not done (%s)\n",
                    !ended ? "killed at the bound" : !stopped ? "mirror 1 was never stopped" : "a check failed");
    return ok && stopped;
}

}  // namespace

int main(int argc, char** argv) {
    Sizes sizes;
    std::string only;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            sizes.resumePayload = 8 * kMiB, sizes.resumeCut = 1280 * 1024, sizes.resumeBound = 60;
            sizes.deadFiles = 8, sizes.healthyRounds = 1, sizes.deadBound = 90;
            sizes.clients = 8, sizes.largeFiles = 2, sizes.smallFiles = 22;
            sizes.largeFirst = 1 * kMiB, sizes.largeStep = 512 * 1024;
            sizes.smallMin = 16 * 1024, sizes.smallSpread = 64 * 1024;
            sizes.mirrorRate = 4.0 * kMiB, sizes.patchBoundMin = 90;
        } else if (arg == "--only" && a + 1 < argc) {
            only = "," + std::string(argv[++a]) + ",";
        } else {
            std::fprintf(stderr, "usage: net_bench [--quick] [--only resume,dead,patchday]\n");
            return 2;
        }
    }
    const auto want = [&](const char* name) {
        return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos;
    };
    // Each part's figures stand even when a later part hangs or is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction action{};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const fs::path work = fs::temp_directory_path() / ("vornela-net-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    bool ok = true;
    {
        Children children;
        try {
            if (want("resume")) ok = resumePart(children, work, sizes) && ok;
            if (want("dead") && !interrupted) ok = deadPart(children, work, sizes) && ok;
            if (want("patchday") && !interrupted) ok = patchDayPart(children, work, sizes) && ok;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "net_bench: %s\n", e.what());
            ok = false;
        }
    }
    fs::remove_all(work);
    if (interrupted) {
        std::fprintf(stderr, "interrupted\n");
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    return 0;
}
