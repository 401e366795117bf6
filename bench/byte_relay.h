#pragma once
// A TCP relay on loopback, run inside the benchmark's own process in front of
// a local server, so that what the server sent is counted where it leaves for
// the client (headers included) and read without any exchange between
// processes. It can hold all its connections together to one rate, as the
// uplink of a mirror does, and can be stopped as a dying server stops: its
// live connections reset, new ones refused. Linux only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

class ByteRelay {
public:
    // bytesPerSecond 0: no limit.
    ByteRelay(int targetPort, double bytesPerSecond) : target_(targetPort), rate_(bytesPerSecond) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 512) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error("relay: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        due_ = Clock::now();
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;
    ~ByteRelay() { stop(); }

    int port() const { return port_; }
    // Bytes the server sent that were handed on to clients.
    std::uint64_t served() const { return served_.load(); }

    // Returns once nothing more is relayed: connections reset, the port closed.
    void stop() {
        if (stopped_.exchange(true)) return;
        // Takes the socket out of the listening state at once (new
        // connections are refused) and wakes the acceptor.
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            const std::lock_guard<std::mutex> guard(threadsLock_);
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kTickMs = 50;  // how soon a stop is noticed
    static constexpr std::size_t kPiece = 64 * 1024;

    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return addr;
    }

    void acceptLoop() {
        while (!stopped_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, kTickMs) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (stopped_) {
                ::close(client);
                break;
            }
            const std::lock_guard<std::mutex> guard(threadsLock_);
            threads_.emplace_back([this, client] { relay(client); });
        }
    }

    // Waits until `n` more bytes keep to the rate (a virtual queue drained at
    // the rate, allowed to run a short burst ahead); false when stopped.
    bool pace(std::size_t n) {
        if (rate_ <= 0) return true;
        const auto burst = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.05));
        Clock::time_point wake;
        {
            const std::lock_guard<std::mutex> guard(paceLock_);
            due_ = std::max(due_, Clock::now()) + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(n) / rate_));
            wake = due_ - burst;
        }
        while (Clock::now() < wake) {
            if (stopped_) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(kTickMs)));
        }
        return !stopped_;
    }

    // The send time-out lets a blocked send notice a stop.
    bool sendAll(int fd, const char* data, std::size_t size, bool counted) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stopped_) continue;
            if (n <= 0) return false;
            if (counted) served_ += static_cast<std::uint64_t>(n);
            data += n, size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void relay(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = loopback(target_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        const int one = 1;
        const timeval tick{0, kTickMs * 1000};
        for (const int fd : {client, server}) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        }
        std::vector<char> buffer(kPiece);
        bool up = true, down = true, reset = false;
        while ((up || down) && !stopped_) {
            pollfd p[2] = {{client, static_cast<short>(up ? POLLIN : 0), 0},
                           {server, static_cast<short>(down ? POLLIN : 0), 0}};
            const int ready = ::poll(p, 2, kTickMs);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            if (up && p[0].revents != 0) {
                const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n > 0 && !sendAll(server, buffer.data(), static_cast<std::size_t>(n), false)) break;
                if (n == 0) ::shutdown(server, SHUT_WR), up = false;
                if (n < 0 && errno != EINTR) break;
            }
            if (down && p[1].revents != 0) {
                const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n > 0 && !(pace(static_cast<std::size_t>(n)) &&
                               sendAll(client, buffer.data(), static_cast<std::size_t>(n), true)))
                    break;
                // The server's way of ending is passed on as it came.
                if (n == 0) ::shutdown(client, SHUT_WR), down = false;
                if (n < 0 && errno != EINTR) {
                    reset = true;
                    break;
                }
            }
        }
        if (stopped_ || reset) {
            // close() then sends RST: the client's transfer fails at once.
            const linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(client);
        ::close(server);
    }

    int listener_ = -1;
    int port_ = 0;
    const int target_;
    const double rate_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> served_{0};
    std::mutex paceLock_;
    Clock::time_point due_;  // guarded by paceLock_: when the bytes reserved so far have left at the rate
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;  // guarded by threadsLock_: one per connection
    std::thread acceptor_;
};

}  // namespace bench
