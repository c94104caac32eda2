#pragma once
// Art-Net: one IPv4 UDP socket on port 6454 with broadcast, its own receive thread, and the list of local
// IPv4 interfaces with their broadcast addresses. The bytes are the page's: nothing here reads them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/ports.h"

namespace orvell {

inline constexpr std::uint16_t kArtNetPort = 6454;
inline constexpr std::size_t kArtNetBuffer = 2048;
inline constexpr const char* kArtNetBindError = "error: 6454 번을 열지 못했어요 (다른 조명 프로그램이 쓰는 중?)";

// One entry of the system's interface list, as far as the record needs it. Addresses in host byte order.
struct InterfaceEntry {
    std::string name;
    bool hasAddress = false;
    bool ipv4 = false;
    bool up = false;
    bool loopback = false;
    std::uint32_t address = 0;
    std::optional<std::uint32_t> netmask;
};

std::string dottedQuad(std::uint32_t hostOrder);
// Records {"name","ip","bc"} of the usable entries, in the given order.
nlohmann::json interfaceRecords(const std::vector<InterfaceEntry>& entries);

class ArtNet final : public ArtPort {
public:
    ArtNet();
    ~ArtNet() override;
    ArtNet(const ArtNet&) = delete;
    ArtNet& operator=(const ArtNet&) = delete;

    std::string open() override;
    void send(const std::string& host, const Bytes& data) override;
    nlohmann::json ifaces() override { return systemIfaces(); }
    static nlohmann::json systemIfaces();

    int fd() const { return state_->fd.load(); }
    // Where datagrams go; 6454 except in tests that must not touch the real port.
    void setPortForTests(std::uint16_t port) { port_ = port; }

private:
    struct State {
        std::atomic<int> fd{-1};
        ArtInCallback onIn;
    };
    static void receiveLoop(std::weak_ptr<State> state, int fd);
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::uint16_t port_ = kArtNetPort;
    std::thread thread_;
};

}  // namespace orvell
