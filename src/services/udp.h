#pragma once
// UDP: one listening port chosen by the page, and datagrams to any host and port.
//
// One worker thread, "cue.udp", owns every socket after creation: it receives on the listener, creates
// and uses one outbound socket per destination key (host text exactly as given + ":" + port), and runs
// onIn. Host names are resolved on a helper thread so a slow lookup never holds up receiving or the main
// thread. listen() binds on the caller's thread so it can answer at once.
#include <atomic>
#include <condition_variable>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ports.h"

namespace orvell {

// The sender's host text: dotted decimal for IPv4 and IPv4-mapped IPv6, the usual text otherwise, with
// anything from "%" on cut.
std::string udpHostText(const ::sockaddr_storage& address);
std::string destinationKey(const std::string& host, std::uint16_t port);

// One address a name stands for, ready for connect().
struct UdpAddress {
    ::sockaddr_storage address{};
    ::socklen_t length = 0;
};
// Looks a host name up (on the lookup thread; may take seconds); an empty list when it does not resolve.
using UdpResolver = std::function<std::vector<UdpAddress>(const std::string& host, std::uint16_t port)>;
std::vector<UdpAddress> systemResolve(const std::string& host, std::uint16_t port);

class Udp final : public UdpPort {
public:
    explicit Udp(UdpResolver resolve = systemResolve);
    ~Udp() override;
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    std::string listen(std::uint16_t port) override;
    void send(const std::string& host, std::uint16_t port, const Bytes& data) override;

    // Main thread view of the listening state.
    std::uint16_t port() const { return port_; }
    bool listening() const { return listening_; }
    // Worker view, for tests: how many outbound sockets exist.
    std::size_t connectionCount() const { return connCount_.load(); }

private:
    struct Command;
    struct Conn;
    void post(Command command);
    void run();
    void handle(Command& command);
    void receiveAll();
    void sendOn(Conn& conn, const Bytes& data);

    // main thread
    bool listening_ = false;
    std::uint16_t port_ = 0;

    // hand-over to the worker
    std::mutex mutex_;
    std::deque<Command> commands_;
    int wake_ = -1;  // eventfd

    // worker only
    int listenFd_ = -1;
    std::map<std::string, std::unique_ptr<Conn>> conns_;
    std::atomic<std::size_t> connCount_{0};

    // Name lookups run on their own thread, which may sit in a slow lookup for seconds; it shares only this
    // with the service and is left to finish on its own when the service goes.
    struct Lookups {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::pair<std::string, std::uint16_t>> jobs;
        std::function<void(Command)> deliver;  // empty once the service is gone
        UdpResolver resolve;
        bool stopping = false;
    };
    static void resolverLoop(std::shared_ptr<Lookups> lookups);
    std::shared_ptr<Lookups> lookups_ = std::make_shared<Lookups>();

    std::thread worker_;
};

}  // namespace orvell
