#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <tuple>

#include "net_helpers.h"
#include "services/udp.h"

using namespace orvell;
using namespace orvell::testing;

namespace {
using In = std::tuple<std::string, std::uint16_t, Bytes>;

struct UdpTest : ::testing::Test {
    Udp udp;
    Collector<In> in;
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

    // Another text for the same place is another key, with its own socket and local port.
    udp.send("localhost", v4.port, {4});
    udp.send("nonexistent.invalid", v4.port, {5});
    Peer::Datagram c;
    bool viaV4 = v4.receive(c, 3000);
    if (viaV4) {
        EXPECT_EQ(c.data, Bytes{4});
        EXPECT_NE(c.fromPort, a.fromPort);
    }
    // "localhost" may resolve to ::1 first; then nothing reaches the IPv4 peer, which is fine here.
    udp.send("127.0.0.1", v4.port, {6});
    Peer::Datagram d;
    ASSERT_TRUE(v4.receive(d));
    EXPECT_EQ(d.data, Bytes{6});
    EXPECT_EQ(d.fromPort, a.fromPort);
    EXPECT_EQ(udp.connectionCount(), 3u);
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
