#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>

#include "net_helpers.h"
#include "services/udp.h"

using namespace orvell;
using namespace orvell::testing;

namespace {
using In = std::tuple<std::string, std::uint16_t, Bytes>;

struct UdpTest : ::testing::Test {
    // Declared before the service: the service's thread calls into it until the service is gone.
    Collector<In> in;
    Udp udp;
    void SetUp() override {
        udp.onIn = [this](std::string h, std::uint16_t p, Bytes d) { in.add({std::move(h), p, std::move(d)}); };
    }
};
}  // namespace

TEST_F(UdpTest, ListenStates) {
    std::uint16_t a = freeUdpPort(), b = freeUdpPort();
    EXPECT_EQ(udp.listen(0), "off");
    EXPECT_EQ(udp.listen(a), "ok");
    EXPECT_EQ(udp.listen(a), "ok");   // same port: nothing new
    EXPECT_EQ(udp.port(), a);
    EXPECT_EQ(udp.listen(b), "ok");
    EXPECT_EQ(udp.port(), b);
    Peer sender;
    sender.sendTo("127.0.0.1", b, {7});
    ASSERT_TRUE(in.waitFor(1));
    // The old port is free again: another socket can bind it without reuse.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Peer takeover(AF_INET, a);
    EXPECT_TRUE(takeover.bound);
    EXPECT_EQ(udp.listen(0), "off");
    EXPECT_FALSE(udp.listening());
    EXPECT_EQ(udp.port(), 0);
}

TEST_F(UdpTest, UnbindablePortGivesErrorAndStopsTheOldListener) {
    std::uint16_t a = freeUdpPort();
    // A socket bound without reuse on all addresses holds its port against us.
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t held = ntohs(addr.sin6_port);

    ASSERT_EQ(udp.listen(a), "ok");
    std::string result = udp.listen(held);
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
    EXPECT_GT(result.size(), 7u);
    EXPECT_FALSE(udp.listening());
    EXPECT_EQ(udp.port(), 0);
    // Nothing listens on the old port any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Peer sender;
    sender.sendTo("127.0.0.1", a, {1});
    EXPECT_FALSE(in.waitFor(1, 300));
    ::close(fd);
}

TEST_F(UdpTest, ReceivesFromIpv4AndIpv6SendersAndSkipsEmptyDatagrams) {
    std::uint16_t port = freeUdpPort();
    ASSERT_EQ(udp.listen(port), "ok");
    Peer v4(AF_INET), v6(AF_INET6);
    v4.sendTo("127.0.0.1", port, {1, 2});
    v4.sendTo("127.0.0.1", port, {});        // not reported
    v4.sendTo("127.0.0.1", port, {3});       // still arrives
    ASSERT_TRUE(in.waitFor(2));
    v6.sendTo("::1", port, {4});
    ASSERT_TRUE(in.waitFor(3));
    auto got = in.snapshot();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], In("127.0.0.1", v4.port, Bytes{1, 2}));
    EXPECT_EQ(got[1], In("127.0.0.1", v4.port, Bytes{3}));
    EXPECT_EQ(got[2], In("::1", v6.port, Bytes{4}));
}

TEST_F(UdpTest, BurstArrivesWholeAndInOrder) {
    std::uint16_t port = freeUdpPort();
    ASSERT_EQ(udp.listen(port), "ok");
    Peer sender;
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) {
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the receiving thread runs many times slower than the sender: keep what is
        // in flight within the socket's buffer, so that what is checked is order and wholeness, not speed.
        if (i % 500 == 0 && i >= 1000) {
            ASSERT_TRUE(in.waitFor(static_cast<std::size_t>(i - 1000), 10000));
        }
#endif
        Bytes d(4);
        std::memcpy(d.data(), &i, 4);
        sender.sendTo("127.0.0.1", port, d);
    }
    ASSERT_TRUE(in.waitFor(kCount, 10000)) << in.snapshot().size();
    auto got = in.snapshot();
    for (int i = 0; i < kCount; ++i) {
        int v;
        std::memcpy(&v, std::get<2>(got[i]).data(), 4);
        ASSERT_EQ(v, i);
    }
}

TEST_F(UdpTest, OneSocketPerDestinationKey) {
    Peer v4(AF_INET);
    udp.send("127.0.0.1", v4.port, {1});
    udp.send("127.0.0.1", v4.port, {2});
    Peer::Datagram a, b;
    ASSERT_TRUE(v4.receive(a));
    ASSERT_TRUE(v4.receive(b));
    EXPECT_EQ(a.data, Bytes{1});
    EXPECT_EQ(b.data, Bytes{2});
    EXPECT_EQ(a.fromPort, b.fromPort) << "the same key keeps its local port";

    // "localhost" may resolve to ::1 first on some machines; other key forms are checked with a resolver of
    // the test's own below. A name that does not resolve sends nothing and holds up nothing.
    udp.send("nonexistent.invalid", v4.port, {5});
    udp.send("127.0.0.1", v4.port, {6});
    Peer::Datagram d;
    ASSERT_TRUE(v4.receive(d));
    EXPECT_EQ(d.data, Bytes{6});
    EXPECT_EQ(d.fromPort, a.fromPort);
    EXPECT_EQ(udp.connectionCount(), 2u);
}

TEST(UdpHostText, AddressForms) {
    sockaddr_storage s{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    v6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:10.0.0.5", &v6->sin6_addr);
    EXPECT_EQ(udpHostText(s), "10.0.0.5");
    ::inet_pton(AF_INET6, "fe80::1", &v6->sin6_addr);
    v6->sin6_scope_id = 2;
    EXPECT_EQ(udpHostText(s), "fe80::1");
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    s = {};
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.0.0.5", &v4->sin_addr);
    EXPECT_EQ(udpHostText(s), "10.0.0.5");
    EXPECT_EQ(destinationKey("10.0.0.5", 53), "10.0.0.5:53");
}

namespace {
// A resolver the test controls: names map to 127.0.0.1, lookups may be held back and made to fail. Shared,
// because the lookup thread may still run it after the service is gone.
struct FakeNames {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int failuresLeft = 0;
    int calls = 0, finished = 0;
    std::vector<std::string> asked;

    static UdpResolver resolver(const std::shared_ptr<FakeNames>& names) {
        return [names](const std::string& host, std::uint16_t port) {
            std::unique_lock lock(names->m);
            ++names->calls;
            names->asked.push_back(host);
            names->cv.notify_all();
            names->cv.wait(lock, [&] { return !names->hold; });
            std::vector<UdpAddress> out;
            if (names->failuresLeft > 0) {
                --names->failuresLeft;
            } else if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) {
                UdpAddress a;
                auto* v4 = reinterpret_cast<sockaddr_in*>(&a.address);
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.length = sizeof(sockaddr_in);
                out.push_back(a);
            }
            ++names->finished;
            names->cv.notify_all();
            return out;
        };
    }
    void release() {
        std::lock_guard lock(m);
        hold = false;
        cv.notify_all();
    }
    bool waitCalls(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    bool waitFinished(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= n; });
    }
};

// A peer whose receive queue holds thousands of small datagrams.
void bigReceiveBuffer(const Peer& p) {
    int size = 8 << 20;
    if (::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}
}  // namespace

TEST(UdpNames, NamesAreLookedUpAndEachTextIsItsOwnKey) {
    auto names = std::make_shared<FakeNames>();
    Udp udp(FakeNames::resolver(names));
    Peer v4(AF_INET);
    udp.send("127.0.0.1", v4.port, {1});
    udp.send("desk.test", v4.port, {2});
    udp.send("DESK.test", v4.port, {3});
    Peer::Datagram a, b, c;
    ASSERT_TRUE(v4.receive(a, 5000));
    ASSERT_TRUE(v4.receive(b, 5000));
    ASSERT_TRUE(v4.receive(c, 5000));
    std::map<Bytes, std::uint16_t> from{{a.data, a.fromPort}, {b.data, b.fromPort}, {c.data, c.fromPort}};
    ASSERT_EQ(from.size(), 3u);
    EXPECT_NE(from[Bytes{1}], from[Bytes{2}]) << "a name is another key than its address";
    EXPECT_NE(from[Bytes{2}], from[Bytes{3}]) << "texts are compared exactly";
    EXPECT_EQ(udp.connectionCount(), 3u);
    // A numeric address is never looked up.
    std::lock_guard lock(names->m);
    EXPECT_EQ(names->asked, (std::vector<std::string>{"desk.test", "DESK.test"}));
}

TEST(UdpNames, FailedLookupIsTriedAgainAfterOneSecond) {
    auto names = std::make_shared<FakeNames>();
    names->failuresLeft = 1;
    Udp udp(FakeNames::resolver(names));
    Peer v4(AF_INET);
    udp.send("stage.test", v4.port, {1});   // looked up and lost
    ASSERT_TRUE(names->waitFinished(1));
    udp.send("stage.test", v4.port, {2});   // within the second: no new lookup, lost too
    Peer::Datagram d;
    EXPECT_FALSE(v4.receive(d, 300));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    udp.send("stage.test", v4.port, {3});
    ASSERT_TRUE(v4.receive(d, 5000));
    EXPECT_EQ(d.data, Bytes{3});
    std::lock_guard lock(names->m);
    EXPECT_EQ(names->calls, 2);
}

TEST(UdpNames, AtMost1024DatagramsWaitForALookupTheNewestKept) {
    auto names = std::make_shared<FakeNames>();
    names->hold = true;
    Udp udp(FakeNames::resolver(names));
    Peer v4(AF_INET);
    bigReceiveBuffer(v4);
    constexpr int kSent = 1030;
    for (int i = 0; i < kSent; ++i) {
        Bytes d(2);
        d[0] = static_cast<std::uint8_t>(i & 0xFF);
        d[1] = static_cast<std::uint8_t>(i >> 8);
        udp.send("slow.test", v4.port, d);
    }
    ASSERT_TRUE(names->waitCalls(1));
    // Every send has reached the worker once a marker behind them has been handled.
    udp.send("127.0.0.1", v4.port, {0xFF, 0xFF});
    Peer::Datagram d;
    ASSERT_TRUE(v4.receive(d, 5000));
    ASSERT_EQ(d.data, (Bytes{0xFF, 0xFF}));
    names->release();
    std::vector<int> got;
    while (v4.receive(d, 1000)) got.push_back(d.data[0] | (d.data[1] << 8));
    ASSERT_EQ(got.size(), 1024u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], kSent - 1024 + i);
}

TEST(UdpNames, ServiceGoneWhileALookupRuns) {
    auto names = std::make_shared<FakeNames>();
    names->hold = true;
    Peer v4(AF_INET);
    {
        Udp udp(FakeNames::resolver(names));
        udp.send("late.test", v4.port, {1});
        ASSERT_TRUE(names->waitCalls(1));
    }
    names->release();   // the lookup ends after the service: its result goes nowhere
    ASSERT_TRUE(names->waitFinished(1));
    Peer::Datagram d;
    EXPECT_FALSE(v4.receive(d, 300));
}

TEST(UdpSend, APeerThatComesUpAfterBeingDownGetsTheNextDatagram) {
    // The first datagram finds nobody (the kernel answers "port unreachable"); the peer then starts on that
    // port, as a playback machine does after a restart. The next datagram must arrive.
    std::uint16_t port = freeUdpPort();
    Udp udp;
    udp.send("127.0.0.1", port, {1});
    // The worker handles sends in order: once a marker behind the first datagram has arrived, it was sent.
    Peer marker(AF_INET);
    udp.send("127.0.0.1", marker.port, {0});
    Peer::Datagram m;
    ASSERT_TRUE(marker.receive(m, 5000));
    // And its "port unreachable" answer has been taken in once a probe's later answer has.
    {
        Peer probe(AF_INET);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(probe.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        (void)::send(probe.fd, "x", 1, 0);
        pollfd p{probe.fd, POLLERR, 0};
        ::poll(&p, 1, 2000);
    }
    Peer peer(AF_INET, port);
    ASSERT_TRUE(peer.bound);
    udp.send("127.0.0.1", port, {2});
    udp.send("127.0.0.1", port, {3});
    Peer::Datagram a, b;
    ASSERT_TRUE(peer.receive(a, 3000));
    ASSERT_TRUE(peer.receive(b, 3000));
    EXPECT_EQ(a.data, Bytes{2}) << "the datagram after the peer came up was lost to the old error";
    EXPECT_EQ(b.data, Bytes{3});
}

TEST(UdpSend, LastPortWorksForSendingAndListening) {
    {
        Peer peer(AF_INET, 65535);
        if (!peer.bound) GTEST_SKIP() << "port 65535 is in use on this machine";
        Udp udp;
        udp.send("127.0.0.1", 65535, {9});
        Peer::Datagram d;
        ASSERT_TRUE(peer.receive(d, 3000));
        EXPECT_EQ(d.data, Bytes{9});
    }
    Collector<In> in;
    Udp udp;
    udp.onIn = [&](std::string h, std::uint16_t p, Bytes d) { in.add({std::move(h), p, std::move(d)}); };
    ASSERT_EQ(udp.listen(65535), "ok");
    EXPECT_EQ(udp.port(), 65535);
    Peer sender;
    sender.sendTo("127.0.0.1", 65535, {8});
    ASSERT_TRUE(in.waitFor(1));
    EXPECT_EQ(std::get<2>(in.snapshot()[0]), Bytes{8});
}

// A flood the receiver cannot keep up with (a page slower than the sender) must not hold up the worker's
// other work: a send goes out, the listener moves, the service ends.
TEST(UdpTeardown, AFloodFasterThanThePageHoldsUpNothingElse) {
    Collector<In> in;
    std::uint16_t port = freeUdpPort();
    Peer peer;
    Udp udp;
    udp.onIn = [&](std::string h, std::uint16_t p, Bytes d) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        in.add({std::move(h), p, std::move(d)});
    };
    // Made after the service, so a failed check stops the flood before the service has to end.
    Flooder flood(port);
    ASSERT_EQ(udp.listen(port), "ok");
    ASSERT_TRUE(in.waitFor(50, 10000));
    udp.send("127.0.0.1", peer.port, {42});
    Peer::Datagram d;
    ASSERT_TRUE(peer.receive(d, 5000)) << "the send waited behind the flood";
    EXPECT_EQ(d.data, Bytes{42});

    std::uint16_t other = freeUdpPort();
    ASSERT_EQ(udp.listen(other), "ok");
    // The new port is read only once the move is handled, after the old port's last batch: from the
    // marker on, nothing more of the flood.
    peer.sendTo("127.0.0.1", other, {7});
    auto marked = [&] {
        auto items = in.snapshot();
        return std::any_of(items.begin(), items.end(), [](const In& i) { return std::get<2>(i) == Bytes{7}; });
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!marked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(marked()) << "the listener did not move";
    std::size_t settled = in.snapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(in.snapshot().size(), settled) << "datagrams to the old port once the listener moved";
}

TEST(UdpTeardown, DestroyedDuringAFlood) {
    Collector<In> in;   // outlives the service
    std::uint16_t port = freeUdpPort();
    Flooder flood(port);   // also outlives the service
    {
        Udp udp;
        udp.onIn = [&](std::string h, std::uint16_t p, Bytes d) { in.add({std::move(h), p, std::move(d)}); };
        ASSERT_EQ(udp.listen(port), "ok");
        ASSERT_TRUE(in.waitFor(100, 10000));
    }
    std::size_t atEnd = in.snapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(in.snapshot().size(), atEnd) << "nothing is reported once the service is gone";
}
