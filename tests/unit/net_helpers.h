/*
 * Gives service tests real UDP sockets on the local machine and a way to wait for results that
 * arrive on another thread. A Peer binds in its constructor and then sends and receives through
 * that one descriptor. A Collector is filled from a service's callback thread while the test
 * thread blocks in waitFor and then reads a snapshot. A Flooder keeps datagrams coming from a
 * thread of its own, for tests that destroy a service under load.
 */
#pragma once
// Loopback sockets for the service tests: a peer that sends and receives, and a waiting collector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvell::testing {

struct Peer {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Peer(int family = AF_INET, std::uint16_t bindPort = 0, bool reuse = false) {
        fd = ::socket(family, SOCK_DGRAM, 0);
        int one = 1;
        // Both options must be set before bind, because that is when the kernel decides whether
        // the port may be shared.
        if (reuse) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        }
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(bindPort);
            // A chosen port is bound on all IPv4 interfaces, so broadcasts to it arrive too; with
            // port 0 the socket stays on loopback and the kernel picks a number.
            a.sin_addr.s_addr = htonl(bindPort ? INADDR_ANY : INADDR_LOOPBACK);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            // getsockname replaces the requested port with the bound one, so `port` is usable
            // after asking for 0.
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(bindPort);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
        }
    }
    ~Peer() { ::close(fd); }
    // Holds bind's result, since the constructor does not throw. The initializer runs before the
    // constructor's body, so it does not overwrite that result.
    bool bound = false;

    void sendTo(const char* host, std::uint16_t to, const std::vector<std::uint8_t>& data) const {
        // A colon occurs in IPv6 texts but not in dotted IPv4, so it selects the address family,
        // which must match the socket's.
        if (std::string(host).find(':') != std::string::npos) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(to);
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
            ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(to);
            ::inet_pton(AF_INET, host, &a.sin_addr);
            ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    struct Datagram {
        std::vector<std::uint8_t> data;
        std::uint16_t fromPort = 0;
    };
    // Waits up to `ms` for one datagram.
    bool receive(Datagram& out, int ms = 2000) const {
        pollfd p{fd, POLLIN, 0};
        // A timeout gives 0 and an error -1; both count as nothing received.
        if (::poll(&p, 1, ms) != 1) return false;
        // Larger than any UDP payload (at most 65507 bytes over IPv4), so a datagram is not cut
        // short.
        std::vector<std::uint8_t> buf(70000);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        buf.resize(static_cast<std::size_t>(n));
        out.data = buf;
        out.fromPort = from.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        return true;
    }
};

template <typename T>
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<T> items;
    void add(T item) {
        {
            std::lock_guard lock(m);
            items.push_back(std::move(item));
        }
        // Notifying after the lock is released lets a woken waiter take the mutex at once.
        cv.notify_all();
    }
    bool waitFor(std::size_t count, int ms = 3000) {
        std::unique_lock lock(m);
        // The predicate covers items added before the wait began as well as spurious wakeups.
        // False means the time ran out with fewer than `count` items.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return items.size() >= count; });
    }
    std::vector<T> snapshot() {
        // Copies under the lock, so a test can inspect the result while other threads still add.
        std::lock_guard lock(m);
        return items;
    }
};

// Sends small datagrams to 127.0.0.1:port from its own thread until it is destroyed.
struct Flooder {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Flooder(std::uint16_t port) {
        thread = std::thread([this, port] {
            Peer s;
            while (!stop) s.sendTo("127.0.0.1", port, {1, 2, 3});
        });
    }
    ~Flooder() {
        stop = true;
        thread.join();
    }
};

// A free UDP port on this machine at the moment of asking.
inline std::uint16_t freeUdpPort() {
    Peer p(AF_INET);
    return p.port;
}

}  // namespace orvell::testing
