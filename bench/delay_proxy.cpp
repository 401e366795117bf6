// A TCP relay on loopback that holds every byte a fixed time in each
// direction, so that a local server looks as far away as a real one (the
// machine has no netem). Linux only.
//
//   delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT; each connection gets its own connection
// to 127.0.0.1:TARGET_PORT. Data read at time t is written on at t + DELAY_MS,
// so the delay adds latency without limiting throughput: a reader and a
// writer thread per direction, a queue between them. Runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the sender closed its side
};

// One direction of a connection: bytes read from `from` reach `to` after the delay.
struct Direction {
    int from = -1, to = -1;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Chunk> queue;
    bool broken = false;  // the writer failed: the reader stops queueing
};

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void readSide(Direction& d, std::chrono::milliseconds delay) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), 0);
        Chunk chunk{Clock::now() + delay, {}};
        if (n > 0) chunk.bytes.assign(buffer.begin(), buffer.begin() + n);
        {
            const std::lock_guard<std::mutex> guard(d.lock);
            if (d.broken) return;
            d.queue.push_back(std::move(chunk));
        }
        d.ready.notify_one();
        if (n <= 0) return;
    }
}

void writeSide(Direction& d) {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> guard(d.lock);
            d.ready.wait(guard, [&] { return !d.queue.empty(); });
            chunk = std::move(d.queue.front());
            d.queue.pop_front();
        }
        std::this_thread::sleep_until(chunk.due);
        if (chunk.bytes.empty()) {
            ::shutdown(d.to, SHUT_WR);
            return;
        }
        for (std::size_t sent = 0; sent < chunk.bytes.size();) {
            const ssize_t n = ::send(d.to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                {
                    const std::lock_guard<std::mutex> guard(d.lock);
                    d.broken = true;
                }
                // Wakes the reader of this direction and ends the other one.
                ::shutdown(d.from, SHUT_RDWR);
                ::shutdown(d.to, SHUT_RDWR);
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
}

void relay(int client, int targetPort, std::chrono::milliseconds delay) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    noDelay(client);
    noDelay(server);
    Direction up, down;
    up.from = client, up.to = server;
    down.from = server, down.to = client;
    std::thread threads[] = {std::thread(readSide, std::ref(up), delay), std::thread(writeSide, std::ref(up)),
                             std::thread(readSide, std::ref(down), delay), std::thread(writeSide, std::ref(down))};
    for (std::thread& t : threads) t.join();
    ::close(client);
    ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]), targetPort = std::atoi(argv[2]);
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread(relay, client, targetPort, delay).detach();
    }
}
