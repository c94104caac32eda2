/*
 * Lists the network interfaces for the pages and moves Art-Net datagrams over one UDP socket used
 * for both directions. open() binds the socket and starts the receive thread, send() opens it on
 * demand, and the destructor stops the thread. The two sides share State: its fd says which socket
 * is current and tells the thread when to end.
 */
#include "services/art_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvell {

std::string dottedQuad(std::uint32_t a) {
    return std::to_string((a >> 24) & 255) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

nlohmann::json interfaceRecords(const std::vector<InterfaceEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
        if (!e.hasAddress || !e.ipv4 || !e.up || e.loopback) continue;
        std::string bc = e.netmask ? dottedQuad(e.address | ~*e.netmask) : std::string();
        list.push_back({{"name", e.name}, {"ip", dottedQuad(e.address)}, {"bc", bc}});
    }
    return list;
}

nlohmann::json ArtNet::systemIfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return nlohmann::json::array();
    std::vector<InterfaceEntry> entries;
    // The list has an item per address, so an interface with two IPv4 addresses yields two records
    // of the same name.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceEntry e;
        e.name = i->ifa_name ? i->ifa_name : "";
        e.hasAddress = i->ifa_addr != nullptr;
        e.ipv4 = e.hasAddress && i->ifa_addr->sa_family == AF_INET;
        e.up = (i->ifa_flags & IFF_UP) != 0;
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (e.ipv4) {
            e.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
                e.netmask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        }
        entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return interfaceRecords(entries);
}

ArtNet::ArtNet() = default;

ArtNet::~ArtNet() {
    // In the program the socket lives as long as the process. An owner that goes earlier (tests) wakes the
    // receive thread and waits for it.
    int fd = state_->fd.exchange(-1);
    // fd is already -1 here, so the woken thread sees that its socket is no longer current.
    // Closing waits for the join; otherwise the number could be reused while the thread still
    // reads from it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd >= 0) ::close(fd);
}

std::string ArtNet::open() {
    if (state_->fd.load() >= 0) return "ok";
    // The receive thread takes the handler from State, so it is put there before the thread
    // starts. With a socket already open this line is not reached.
    state_->onIn = onIn;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error: socket";
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    int size = 4 << 20;
    // The forced size may exceed the system's limit but needs a privilege; without it the ordinary
    // request is made, which the kernel caps.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // state_->fd was not set, so a later open() or send() tries again.
        return kArtNetBindError;
    }
    // Stored before the thread starts, because the loop's first check would otherwise find a
    // different fd and return.
    state_->fd = fd;
    thread_ = std::thread(&ArtNet::receiveLoop, std::weak_ptr<State>(state_), fd);
    return "ok";
}

void ArtNet::send(const std::string& host, const Bytes& data) {
    if (state_->fd.load() < 0) (void)open();
    // Read again, since the open() above may have failed; the datagram is then dropped.
    int fd = state_->fd.load();
    if (fd < 0) return;
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return;  // no name lookup
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr = address;
    (void)::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void ArtNet::receiveLoop(std::weak_ptr<State> weak, int fd) {
    pthread_setname_np(pthread_self(), "cue.artnet");
    std::uint8_t buffer[kArtNetBuffer] = {0};
    for (;;) {
        {
            // The strong reference ends with this block, so a thread waiting in recvfrom does not
            // keep State alive.
            auto state = weak.lock();
            if (!state || state->fd.load() != fd) return;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Zero can also be an empty datagram, so it leads back to the check at the top and does
        // not end the loop by itself.
        if (n <= 0) {
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // A socket that was shut down reports 0 or an error at once; the check above ends the loop.
                auto state = weak.lock();
                if (!state || state->fd.load() != fd) return;
            }
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        auto state = weak.lock();
        if (!state) return;
        // Called on the receive thread with a copy of the bytes, as the buffer is overwritten by
        // the next datagram.
        if (state->onIn) state->onIn(text, Bytes(buffer, buffer + n));
    }
}

}  // namespace orvell
