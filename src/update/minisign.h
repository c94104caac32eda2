#pragma once
// Detached signatures in the minisign format (Ed25519), checked against the publisher's public key that is
// built into the program. Both of minisign's algorithms are accepted: "ED" signs the BLAKE2b-512 hash of
// the file (the tool's default), "Ed" the file itself. The trusted comment must carry a valid global
// signature too, as the tool itself demands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
};

// The key as the tool prints it (the base64 line of minisign.pub), or the whole .pub file.
std::optional<PublicKey> parsePublicKey(std::string_view text);
std::optional<Signature> parseSignature(std::string_view text);

// True only for a well-formed signature by `key` over exactly these bytes.
bool verify(std::string_view message, std::string_view signatureText, std::string_view publicKeyText);
// The same for a file, read in pieces (prehashed signatures never hold the whole file in memory).
bool verifyFile(const std::string& path, std::string_view signatureText, std::string_view publicKeyText);

}  // namespace orvell::minisign
