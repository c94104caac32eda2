/*
 * Decides whether a message or file carries a valid minisign signature by a given public key. Both
 * texts are first parsed into fixed-size fields, then checkEnvelope() compares key ids and checks
 * the signature over the trusted comment, and only then is the content itself checked. verify()
 * works on memory and verifyFile() on a file, with the same rules and the same answer. Failures,
 * whether malformed text, an unreadable file or a wrong signature, come out as nullopt or false
 * without saying which step refused.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/base64.h"

namespace orvell::minisign {

namespace {
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodiumReady() {
    // sodium_init() gives 0 the first time, 1 when it was already done and -1 on failure. The
    // static runs it once, even with several threads calling, and a failure is remembered.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Lines without their ending; a final line break is optional and "\r\n" is accepted.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Checks everything but the message: key ids, the global signature over the trusted comment.
bool checkEnvelope(const Signature& sig, const PublicKey& key) {
    // The id only tells which key was meant; a match proves nothing until the signatures are
    // checked.
    if (sig.keyId != key.keyId) return false;
    // The signed bytes are the 64 signature bytes followed directly by the comment, which ties the
    // comment to this one signature: it cannot be edited or moved to another file's signature.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    return crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), key.key.data()) == 0;
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen() never reaches
// fclose().
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view text) {
    // Either the bare key or the two-line file; the key is the last non-empty line.
    std::string_view keyLine;
    for (auto line : lines(text)) {
        line = trimmed(line);
        if (line.empty() || startsWith(line, kUntrusted)) continue;
        // A second candidate line makes it unclear which key is meant, so the text is rejected
        // instead of picking one.
        if (!keyLine.empty()) return std::nullopt;
        keyLine = line;
    }
    auto bytes = base64Decode(keyLine);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    // The key is marked "Ed" for both kinds of signature.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
    PublicKey key;
    std::memcpy(key.keyId.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::optional<Signature> parseSignature(std::string_view text) {
    auto all = lines(text);
    while (!all.empty() && all.back().empty()) all.pop_back();
    // Position gives each line its meaning, so only trailing empty lines are forgiven; one at the
    // start would make five lines and be refused.
    if (all.size() != 4) return std::nullopt;
    if (!startsWith(all[0], kUntrusted) || !startsWith(all[2], kTrusted)) return std::nullopt;
    auto sig = base64Decode(all[1]);
    auto global = base64Decode(all[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
    // bytes with no header.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
    Signature out;
    if ((*sig)[0] != 'E') return std::nullopt;
    if ((*sig)[1] == 'D') out.prehashed = true;
    else if ((*sig)[1] != 'd') return std::nullopt;
    std::memcpy(out.keyId.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Kept untrimmed, since the global signature covers these exact bytes and dropping even a
    // trailing space would make it fail.
    out.trustedComment = std::string(all[2].substr(kTrusted.size()));
    std::memcpy(out.globalSignature.data(), global->data(), 64);
    return out;
}

bool verify(std::string_view message, std::string_view signatureText, std::string_view publicKeyText) {
    if (!sodiumReady()) return false;
    auto key = parsePublicKey(publicKeyText);
    auto sig = parseSignature(signatureText);
    if (!key || !sig || !checkEnvelope(*sig, *key)) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (!sig->prehashed)
        return crypto_sign_verify_detached(sig->signature.data(), data, message.size(), key->key.data()) == 0;
    // The output length is an input to BLAKE2b, so a shorter digest is not a prefix of this one;
    // signing and checking must both use the full 64 bytes.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, message.size(), nullptr, 0);
    return crypto_sign_verify_detached(sig->signature.data(), hash, sizeof hash, key->key.data()) == 0;
}

bool verifyFile(const std::string& path, std::string_view signatureText, std::string_view publicKeyText) {
    if (!sodiumReady()) return false;
    auto key = parsePublicKey(publicKeyText);
    auto sig = parseSignature(signatureText);
    // Done before the file is opened, so a wrong key or a bad comment costs no reading.
    if (!key || !sig || !checkEnvelope(*sig, *key)) return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    std::vector<unsigned char> buffer(1 << 16);
    if (!sig->prehashed) {
        // The legacy form signs the whole file; it has to be held in memory for the check.
        std::string whole;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
            whole.append(reinterpret_cast<const char*>(buffer.data()), n);
        // fread() returns 0 at the end and on an error alike; this keeps a partly read file from
        // being judged as if it were complete.
        if (std::ferror(file.get())) return false;
        return crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(whole.data()),
                                           whole.size(), key->key.data()) == 0;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::size_t n;
    // Hashing in pieces gives the same digest as one call over everything. A file of 150000 bytes
    // arrives as 65536, 65536 and 18928.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        crypto_generichash_update(&state, buffer.data(), n);
    if (std::ferror(file.get())) return false;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return crypto_sign_verify_detached(sig->signature.data(), hash, sizeof hash, key->key.data()) == 0;
}

}  // namespace orvell::minisign
