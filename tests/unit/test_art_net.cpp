#include <gtest/gtest.h>

#include "net_helpers.h"
#include "services/art_net.h"

using namespace orvell;
using namespace orvell::testing;

namespace {
std::uint32_t ip(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}
}  // namespace

TEST(ArtNetInterfaces, RecordsAndBroadcastAddresses) {
    std::vector<InterfaceEntry> entries = {
        {"en0", true, true, true, false, ip("192.168.1.20"), ip("255.255.255.0")},
        {"en1", true, true, true, false, ip("2.0.0.10"), ip("255.0.0.0")},
        {"en2", true, true, true, false, ip("10.1.2.3"), ip("255.255.255.255")},
        {"en3", true, true, true, false, ip("10.9.8.7"), std::nullopt},          // no netmask: empty "bc"
        {"en4", true, true, true, false, ip("172.16.5.4"), ip("0.0.0.0")},
        {"down0", true, true, false, false, ip("10.0.0.1"), ip("255.0.0.0")},     // down
        {"lo", true, true, true, true, ip("127.0.0.1"), ip("255.0.0.0")},         // loopback
        {"v6only", true, false, true, false, 0, std::nullopt},                    // not IPv4
        {"noaddr", false, false, true, false, 0, std::nullopt},
        {"en0", true, true, true, false, ip("192.168.2.20"), ip("255.255.254.0")},  // second address
    };
    auto records = interfaceRecords(entries);
    nlohmann::json want = nlohmann::json::array({
        {{"name", "en0"}, {"ip", "192.168.1.20"}, {"bc", "192.168.1.255"}},
        {{"name", "en1"}, {"ip", "2.0.0.10"}, {"bc", "2.255.255.255"}},
        {{"name", "en2"}, {"ip", "10.1.2.3"}, {"bc", "10.1.2.3"}},
        {{"name", "en3"}, {"ip", "10.9.8.7"}, {"bc", ""}},
        {{"name", "en4"}, {"ip", "172.16.5.4"}, {"bc", "255.255.255.255"}},
        {{"name", "en0"}, {"ip", "192.168.2.20"}, {"bc", "192.168.3.255"}},
    });
    EXPECT_EQ(records, want);
    EXPECT_EQ(interfaceRecords({}), nlohmann::json::array());
    // The system's own list never holds loopback entries.
    for (const auto& r : ArtNet::systemIfaces()) EXPECT_NE(r["ip"], "127.0.0.1");
}

namespace {
using In = std::pair<std::string, Bytes>;
struct ArtNetTest : ::testing::Test {
    std::uint16_t port = freeUdpPort();
    // Declared before the service: its receive thread calls into it until the service is gone.
    Collector<In> in;
    ArtNet art;
    void SetUp() override {
        art.setPortForTests(port);
        art.onIn = [this](std::string h, Bytes d) { in.add({std::move(h), std::move(d)}); };
    }
};
}  // namespace

TEST_F(ArtNetTest, OpenOnceReceiveCutAndSkipEmpty) {
    EXPECT_EQ(art.open(), "ok");
    int fd = art.fd();
    EXPECT_EQ(art.open(), "ok");
    EXPECT_EQ(art.fd(), fd) << "no second socket or thread";
    Peer a, b;
    a.sendTo("127.0.0.1", port, {});                 // empty: skipped
    a.sendTo("127.0.0.1", port, Bytes(3000, 0xAB));  // cut to 2048
    b.sendTo("127.0.0.1", port, {1, 2, 3});          // another sender port, same host text
    ASSERT_TRUE(in.waitFor(2));
    auto got = in.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "127.0.0.1");
    EXPECT_EQ(got[0].second, Bytes(2048, 0xAB));
    EXPECT_EQ(got[1], In("127.0.0.1", Bytes{1, 2, 3}));
}

TEST_F(ArtNetTest, SendOpensOnDemandAndTakesOnlyDottedIpv4) {
    // A receiver in the same reuse group sees broadcasts; nothing may arrive for the refused texts.
    Peer listener(AF_INET, port, true);
    ASSERT_TRUE(listener.bound);
    EXPECT_LT(art.fd(), 0);
    art.send("localhost", {9});            // opens, but a name is never looked up
    EXPECT_GE(art.fd(), 0);
    art.send("::1", {9});
    art.send("127.0.0.1.5", {9});
    art.send("127.255.255.255", {1, 2});   // the loopback broadcast reaches every socket on the port
    Peer::Datagram d;
    ASSERT_TRUE(listener.receive(d, 2000));
    EXPECT_EQ(d.data, (Bytes{1, 2}));
    EXPECT_FALSE(listener.receive(d, 200));
}

TEST_F(ArtNetTest, PortHeldWithoutReuseGivesTheKoreanText) {
    Peer holder(AF_INET, port, false);
    ASSERT_TRUE(holder.bound);
    EXPECT_EQ(art.open(), kArtNetBindError);
    EXPECT_LT(art.fd(), 0);
    art.send("127.0.0.1", {1});  // tries again, fails again, sends nothing
    EXPECT_LT(art.fd(), 0);
}

TEST(ArtNetTeardown, DestroyedWhileReceiving) {
    Collector<In> in;  // outlives the service
    std::uint16_t port = freeUdpPort();
    Flooder flood(port);   // also outlives the service
    {
        ArtNet art;
        art.setPortForTests(port);
        art.onIn = [&](std::string h, Bytes d) { in.add({std::move(h), std::move(d)}); };
        ASSERT_EQ(art.open(), "ok");
        ASSERT_TRUE(in.waitFor(100, 10000));
    }
    std::size_t atEnd = in.snapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(in.snapshot().size(), atEnd) << "nothing is reported once the service is gone";
}
