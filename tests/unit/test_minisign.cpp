/*
 * Checks minisign signature verification against fixed vectors: one message, two public keys and
 * two signatures of the message by key A, one prehashed and one legacy. The helpers damage a good
 * signature text in one chosen place, so a refusal can be put down to that change. The same
 * vectors then go through the parsers, to look at single fields, and through the variant that
 * reads the message from disk. The strings belong together: after a change to the message or to
 * key A, both signatures have to be made again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <string>

#include "update/minisign.h"

using namespace orvell;

namespace {
// Made with the minisign tool (keys without a password), message "Orvell.app build 15\n".
const std::string kMessage = "Orvell.app build 15\n";
const std::string kKeyA = "RWTGXGP6kQ/xV0/soRLoaC6QmKViWSM8O9E552HjW5CnUka3xQKcxH27";
const std::string kKeyAFile = "untrusted comment: minisign public key 57F10F91FA635CC6\n" + kKeyA + "\n";
const std::string kKeyB = "RWRJO+yIkbyYB2CsIVzECdoiQoQ/1x7lXCdRKU8qjTrGWdNu3CDG7gtO";
const std::string kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTGXGP6kQ/xV7jz9lkytqjO7bTsXfK/ylL/UE2NQlZjcnV1b6w/8YYZvT3xQX7BUy9tPxkblyAIgrLLQgAniPEKqbJZJ8uAzgY=\n"
    "trusted comment: vector prehashed\n"
    "PLMATlYaP2RYaKe22/pJgR50f33bgT1dITDDHDH8feGbewZKlqw6FbcqmAjUCU5nw4J8C3XoW3EbsgM+fhliBQ==\n";
const std::string kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTGXGP6kQ/xV1SSolrSn7zakXBq9JbAV8BNYobx3Hw38Xz2oALmBWDoN03tnutiYO9hSQfEV8TLQMdf2LTakwJpUMApgu3tVAc=\n"
    "trusted comment: vector legacy\n"
    "Ft2MA+STgi2vIltcYrrU3kPrE+skQ1GshMZ+7dSMmTmWtoSm8XL+sQMY+GYKsADBYpSJ4sK+wHTpGO0madrlDA==\n";

// Changes the first match only and returns the text untouched when there is none, so a case built
// with it tests something only while the searched text really occurs in the vector.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// One bit of the base64 line `line` (0-based) flipped at character `column`, kept within the alphabet.
std::string flipped(const std::string& text, int line, std::size_t column) {
    std::size_t start = 0;
    for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
    std::string out = text;
    char& c = out[start + column];
    // Always writing A would leave the text unchanged where an A already stands, hence the B.
    c = c == 'A' ? 'B' : 'A';
    return out;
}
}  // namespace

TEST(Minisign, AcceptsOnlyGoodSignaturesByTheKey) {
    struct Case { const char* what; std::string message, signature, key; bool ok; };
    std::string flippedMessage = kMessage;
    // Turns the leading O (0x4F) into N (0x4E) and keeps the length.
    flippedMessage[0] ^= 0x01;
    const Case cases[] = {
        {"prehashed", kMessage, kPrehashed, kKeyA, true},
        {"legacy", kMessage, kLegacy, kKeyA, true},
        {"key given as its file", kMessage, kPrehashed, kKeyAFile, true},
        {"Windows line ends", kMessage, crlf(kPrehashed), kKeyA, true},
        {"message bit flipped", flippedMessage, kPrehashed, kKeyA, false},
        {"legacy, message bit flipped", flippedMessage, kLegacy, kKeyA, false},
        {"message cut short", kMessage.substr(0, kMessage.size() - 1), kPrehashed, kKeyA, false},
        {"signature bit flipped", kMessage, flipped(kPrehashed, 1, 40), kKeyA, false},
        {"wrong key", kMessage, kPrehashed, kKeyB, false},
        {"trusted comment changed", kMessage, replaced(kPrehashed, "vector prehashed", "vector prehashes"), kKeyA, false},
        {"global signature flipped", kMessage, flipped(kPrehashed, 3, 10), kKeyA, false},
        {"prehashed marked legacy", kMessage, replaced(kPrehashed, "RUTG", "RWTG"), kKeyA, false},
        {"empty signature file", kMessage, "", kKeyA, false},
        {"error page instead", kMessage, "<html>404 not found</html>\n", kKeyA, false},
        {"line missing", kMessage, kPrehashed.substr(0, kPrehashed.rfind("trusted comment")), kKeyA, false},
        {"no key built in", kMessage, kPrehashed, "", false},
        {"key not base64", kMessage, kPrehashed, "RWT*not-a-key*", false},
        {"key too short", kMessage, kPrehashed, kKeyA.substr(0, 40), false},
    };
    for (const auto& c : cases) EXPECT_EQ(minisign::verify(c.message, c.signature, c.key), c.ok) << c.what;
}

TEST(Minisign, ParsesTheKeyIdAndTheAlgorithm) {
    auto key = minisign::parsePublicKey(kKeyA);
    ASSERT_TRUE(key);
    auto sig = minisign::parseSignature(kPrehashed);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->keyId, key->keyId);
    EXPECT_EQ(sig->trustedComment, "vector prehashed");
    auto legacy = minisign::parseSignature(kLegacy);
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_FALSE(minisign::parsePublicKey(kKeyA + "\n" + kKeyB));  // two keys: which one?
}

TEST(Minisign, VerifiesFiles) {
    // The process id keeps test processes that run at the same time off each other's file.
    std::string path = ::testing::TempDir() + "minisign-vector-" + std::to_string(::getpid());
    {
        // Binary mode writes the newline as it is, and the inner block closes the stream, so all
        // bytes are written out before verifyFile reads them.
        std::ofstream out(path, std::ios::binary);
        out << kMessage;
    }
    EXPECT_TRUE(minisign::verifyFile(path, kPrehashed, kKeyA));
    EXPECT_TRUE(minisign::verifyFile(path, kLegacy, kKeyA));
    EXPECT_FALSE(minisign::verifyFile(path, kPrehashed, kKeyB));
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_FALSE(minisign::verifyFile(path, kPrehashed, kKeyA));
    std::remove(path.c_str());
    EXPECT_FALSE(minisign::verifyFile(path, kPrehashed, kKeyA));  // no file
}
