/*
 * Moves datagrams between the page and the network through one worker thread that sleeps in poll()
 * on an eventfd and the listener. Calls from outside become Commands: post() queues one under
 * mutex_ and wakes run(), which takes the whole queue and applies it in order through handle(), so
 * sockets and the connection map need no lock. A Send to an unknown name is parked in its Conn
 * while resolverLoop() looks the name up and posts a Resolved command with a connected socket. The
 * lookup thread is detached and touches the service only through lookups_->deliver, which the
 * destructor clears under the lookup mutex before anything else is torn down.
 */
#include "services/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace orvell {

namespace {
constexpr int kReceiveBuffer = 4 << 20;        // bursts at show rates must not overflow the kernel queue
constexpr std::size_t kBatch = 32;             // datagrams taken per system call
// Batches taken before the worker looks at its commands again: a flood faster than the page takes it must
// not hold up sends, listener changes or the service's end.
constexpr int kBatchesPerTurn = 8;
// A UDP length field has 16 bits, so no payload can fill this slot and none is cut short.
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kMaxPendingPerKey = 1024;  // datagrams held while a name is being looked up
constexpr auto kRetryLookupAfter = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// Connecting a UDP socket sends nothing; it fixes the peer and picks a route, so it fails at once
// for an address this machine cannot route to, and the next one is tried. The caller owns the
// returned socket; an empty list gives -1.
int openConnected(const std::vector<UdpAddress>& list) {
    for (const auto& a : list) {
        int fd = ::socket(a.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

// Copies the entries so that the caller can free the getaddrinfo list at once, and keeps their
// order, which is the order openConnected() tries them in.
std::vector<UdpAddress> addresses(const addrinfo* list) {
    std::vector<UdpAddress> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        UdpAddress a;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    return out;
}

// Errors a connected UDP socket keeps from an earlier ICMP message (a peer that was down) and reports on the
// next send instead of sending: that datagram has to be sent again.
bool staleError(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

// -1: the text is not a numeric address; otherwise a connected socket or -2 when that failed.
int openNumeric(const std::string& host, std::uint16_t port) {
    // AI_NUMERICHOST keeps getaddrinfo from asking a name server, which is why the worker may call
    // this directly. The two negative results must stay apart: handle() starts a lookup on -1 but
    // marks the destination failed on -2.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return -1;
    int fd = openConnected(addresses(list));
    ::freeaddrinfo(list);
    return fd >= 0 ? fd : -2;
}
}  // namespace

std::vector<UdpAddress> systemResolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
    auto out = addresses(list);
    ::freeaddrinfo(list);
    return out;
}

std::string udpHostText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        // The dual-stack listener reports IPv4 senders as mapped IPv6 addresses, whose last four
        // bytes, 12 to 15, are the IPv4 address. A family other than these two leaves the text
        // empty.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
    }
    std::string host = text;
    auto zone = host.find('%');
    if (zone != std::string::npos) host.resize(zone);
    return host;
}

// send() and resolverLoop() must build the key the same way, or a finished lookup would not find
// the Conn that waits for it. Two spellings of one host are two keys with separate sockets.
std::string destinationKey(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// One unit of work for the worker. For SetListener and Resolved, fd carries ownership of an open
// socket; Send fills key, host, port and data, and Resolved fills key, with fd -1 when no address
// could be used.
struct Udp::Command {
    enum Kind { SetListener, StopListener, Send, Resolved, Quit };
    Command(Kind k, int f = -1) : kind(k), fd(f) {}
    Kind kind;
    int fd;
    std::string key;
    std::string host;
    std::uint16_t port = 0;
    Bytes data;
};

// The outbound side of one destination key. New becomes Ready, Resolving or Failed on a Send;
// Resolving ends as Ready or Failed; Failed returns to New after the retry delay. Ready is final,
// so a name keeps the address it first connected to. Only Resolving holds pending datagrams.
struct Udp::Conn {
    enum State { New, Resolving, Ready, Failed } state = New;
    int fd = -1;
    std::deque<Bytes> pending;
    Clock::time_point failedAt{};
};

Udp::Udp(UdpResolver resolve) {
    // The eventfd has to exist before the worker polls it, and deliver and resolve are set without
    // the lock because the lookup thread starts last.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    lookups_->deliver = [this](Command c) { post(std::move(c)); };
    lookups_->resolve = std::move(resolve);
    worker_ = std::thread([this] { run(); });
    std::thread(&Udp::resolverLoop, lookups_).detach();
}

Udp::~Udp() {
    {
        // Taking the mutex waits out a delivery in progress; after it, deliver is empty and no
        // lookup can reach this object. The mutex is free during a lookup itself, so a slow name
        // does not delay destruction.
        std::lock_guard lock(lookups_->mutex);
        lookups_->stopping = true;
        lookups_->deliver = nullptr;
    }
    lookups_->cv.notify_all();
    post({Command::Quit});
    // The descriptors below belong to the worker until it has ended, so they are closed only after
    // the join.
    if (worker_.joinable()) worker_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (auto& [key, conn] : conns_)
        if (conn->fd >= 0) ::close(conn->fd);
    if (wake_ >= 0) ::close(wake_);
}

void Udp::post(Command command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    // Written after the command is queued, so a worker woken by it finds the command. Several
    // writes before one wake-up merge into a single count, which is enough because the worker
    // takes the whole queue.
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

std::string Udp::listen(std::uint16_t port) {
    if (listening_ && port_ == port) return "ok";
    // The old listener is given up before the new port is tried, so a failed bind leaves the
    // service not listening, with port 0.
    if (listening_) post({Command::StopListener});
    listening_ = false;
    port_ = 0;
    if (port == 0) return "off";

    // One socket for IPv4 and IPv6 senders alike; plain IPv4 where the system has no IPv6.
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("error: ") + std::strerror(errno);
    // The worker closes a replaced socket only when it reaches the command, so switching a port
    // off and straight on again may bind while the old socket still holds it; address reuse on
    // both lets that succeed.
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The FORCE variant may exceed the system's limit but needs a privilege; without it the plain
    // option asks for the same 4 MiB and the kernel caps it.
    int size = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        // The text is built before close(), which may overwrite errno.
        std::string text = std::string("error: ") + std::strerror(errno);
        ::close(fd);
        return text;
    }
    // From here the worker owns the descriptor; this thread keeps only listening_ and port_.
    post({Command::SetListener, fd});
    listening_ = true;
    port_ = port;
    return "ok";
}

void Udp::send(const std::string& host, std::uint16_t port, const Bytes& data) {
    Command c(Command::Send);
    c.key = destinationKey(host, port);
    c.host = host;
    c.port = port;
    c.data = data;
    post(std::move(c));
}

void Udp::run() {
    pthread_setname_np(pthread_self(), "cue.udp");
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        int n = ::poll(fds, listenFd_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            // The counter is cleared before the queue is taken. A command posted in between is
            // either in this batch or leaves the counter set for another turn; the reverse order
            // could clear the wake-up of a command still queued.
            std::uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            std::deque<Command> batch;
            {
                // Only the swap happens under the lock, so callers of post() never wait for socket
                // work. It also means handle() can lock the lookup mutex without holding mutex_,
                // while the lookup thread takes the two in the order lookup mutex, then mutex_.
                std::lock_guard lock(mutex_);
                batch.swap(commands_);
            }
            for (auto& c : batch) {
                // Commands queued ahead of Quit have been handled by now; those behind it are
                // dropped.
                if (c.kind == Command::Quit) return;
                handle(c);
            }
        }
        // After the commands: a listener they replaced is not read again. Whatever waits is taken next turn.
        if (listenFd_ >= 0 && listenFd_ == fds[1].fd && (fds[1].revents & POLLIN)) receiveAll();
    }
}

void Udp::handle(Command& c) {
    switch (c.kind) {
        case Command::SetListener:
            if (listenFd_ >= 0) ::close(listenFd_);
            listenFd_ = c.fd;
            break;
        case Command::StopListener:
            if (listenFd_ >= 0) ::close(listenFd_);
            listenFd_ = -1;
            break;
        case Command::Send: {
            auto& slot = conns_[c.key];
            if (!slot) {
                slot = std::make_unique<Conn>();
                // The map belongs to the worker, so its size is copied into an atomic that other
                // threads can read.
                connCount_ = conns_.size();
            }
            Conn& conn = *slot;
            // Within the delay the state stays Failed and the datagram is dropped below. After a
            // failure at 10.0 s, a send at 10.4 s is lost and one at 11.0 s starts a new attempt.
            if (conn.state == Conn::Failed && Clock::now() - conn.failedAt >= kRetryLookupAfter) conn.state = Conn::New;
            if (conn.state == Conn::New) {
                int fd = openNumeric(c.host, c.port);
                if (fd >= 0) {
                    conn.fd = fd;
                    conn.state = Conn::Ready;
                } else if (fd == -2) {
                    conn.state = Conn::Failed;
                    conn.failedAt = Clock::now();
                } else {
                    // Set before the job is queued, so further sends to this key only join pending
                    // and a single lookup runs for it at a time.
                    conn.state = Conn::Resolving;
                    {
                        std::lock_guard lock(lookups_->mutex);
                        lookups_->jobs.emplace_back(c.host, c.port);
                    }
                    lookups_->cv.notify_one();
                }
            }
            if (conn.state == Conn::Ready) {
                sendOn(conn, c.data);
            } else if (conn.state == Conn::Resolving) {
                // The oldest gives way: with 1024 waiting, the next datagram pushes out the first.
                if (conn.pending.size() >= kMaxPendingPerKey) conn.pending.pop_front();
                conn.pending.push_back(std::move(c.data));
            }
            break;
        }
        case Command::Resolved: {
            auto it = conns_.find(c.key);
            if (it == conns_.end()) {
                if (c.fd >= 0) ::close(c.fd);
                break;
            }
            Conn& conn = *it->second;
            if (c.fd >= 0) {
                conn.fd = c.fd;
                conn.state = Conn::Ready;
                // What waited goes out in its original order and ahead of later sends, since those
                // are still behind this command in the queue.
                for (auto& d : conn.pending) sendOn(conn, d);
            } else {
                // The name did not resolve: what waited is lost, as any undeliverable datagram is.
                conn.state = Conn::Failed;
                conn.failedAt = Clock::now();
            }
            conn.pending.clear();
            break;
        }
        case Command::Quit:
            break;
    }
}

void Udp::sendOn(Conn& conn, const Bytes& data) {
    // A datagram that cannot go is lost, like on any UDP path. But an error left over from before (the
    // peer was down; a playback machine restarting) must not cost the datagram sent now: the failed call
    // has cleared it, so the datagram is sent once more.
    if (::send(conn.fd, data.data(), data.size(), MSG_NOSIGNAL) >= 0) return;
    // If an earlier datagram met a closed port, this send reports ECONNREFUSED without
    // transmitting and the second call transmits. Other errors, such as a datagram too large,
    // would only repeat and are not retried.
    if (staleError(errno)) (void)::send(conn.fd, data.data(), data.size(), MSG_NOSIGNAL);
}

void Udp::receiveAll() {
    // The 32 slots of 64 KiB make 2 MiB, too much for the stack; they are allocated on the first
    // receive and reused.
    static thread_local std::vector<std::uint8_t> storage(kBatch * kMaxDatagram);
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {storage.data() + i * kMaxDatagram, kMaxDatagram};
            // The headers are rebuilt for each batch because the kernel writes back into them,
            // msg_namelen among others.
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        // MSG_DONTWAIT makes an empty queue return at once, so the worker gets back to its
        // commands.
        int n = ::recvmmsg(listenFd_, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            std::size_t len = messages[i].msg_len;
            if (len == 0) continue;  // empty datagrams are not reported
            if (!onIn) continue;
            std::uint16_t port = 0;
            if (from[i].ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&from[i])->sin6_port);
            else if (from[i].ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&from[i])->sin_port);
            else continue;
            const std::uint8_t* p = storage.data() + static_cast<std::size_t>(i) * kMaxDatagram;
            onIn(udpHostText(from[i]), port, Bytes(p, p + len));
        }
        // A short batch means the queue was emptied, which saves a further call just to learn
        // that. After 8 full batches, 256 datagrams, the worker leaves the rest to the next
        // poll().
        if (static_cast<std::size_t>(n) < kBatch) return;
    }
}

void Udp::resolverLoop(std::shared_ptr<Lookups> lookups) {
    pthread_setname_np(pthread_self(), "cue.udp.lookup");
    for (;;) {
        std::pair<std::string, std::uint16_t> job;
        {
            std::unique_lock lock(lookups->mutex);
            lookups->cv.wait(lock, [&] { return lookups->stopping || !lookups->jobs.empty(); });
            if (lookups->stopping) return;
            job = std::move(lookups->jobs.front());
            lookups->jobs.pop_front();
        }
        // Runs without the mutex, so the worker can queue more names meanwhile. The shared pointer
        // held by this thread keeps the job list and resolver alive even after the service is
        // gone.
        int fd = openConnected(lookups->resolve(job.first, job.second));
        Command c(Command::Resolved, fd);
        c.key = destinationKey(job.first, job.second);
        // Held across deliver, so the destructor cannot finish while post() is running. With
        // deliver empty nobody takes the socket, and it is closed here.
        std::lock_guard lock(lookups->mutex);
        if (lookups->deliver) {
            lookups->deliver(std::move(c));
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace orvell
