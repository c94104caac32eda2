/*
 * Holds the encoder to fixed RFC 4648 answers, then checks that decoding gives back the bytes that
 * were encoded, and last that the decoder refuses text that isn't in the exact padded form, such
 * as a missing pad, added whitespace or the URL-safe letters.
 */
#include <gtest/gtest.h>

#include "bridge/base64.h"

using namespace orvell;

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\x01\x02", 2), "AQI="},
        {std::string("\xff\xfe\xfd", 3), "//79"},
    };
    for (const auto& [plain, encoded] : cases) {
        std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64Encode(bytes), encoded);
        auto back = base64Decode(encoded);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(*back, bytes);
    }
}

// Every group of three bytes, and every position of every byte value, through encoding and back.
TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 0; shift < 3; ++shift)
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<std::uint8_t>(v));
            bytes.push_back(static_cast<std::uint8_t>(255 - v));
            bytes.push_back(static_cast<std::uint8_t>(v * 37 + shift));
        }
    // The full length is 256 * 3 * 3 = 2304, a multiple of three, so it needs no padding; 2303
    // leaves two bytes over and ends in one '=', 2302 leaves one and ends in two.
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        auto back = base64Decode(base64Encode(part));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, part);
    }
}

TEST(Base64, DecodingRejectsAnythingOutsideTheAlphabet) {
    const char* bad[] = {
        "AQI", "AQI=\n", "AQ\nI=", " AQI=", "AQI= ", "AQ==AQ==", "A===", "====", "AQI=A===",
        "Zm9v-_==", "Zm9v\r\n", "Zg=a", "Z*==", "Zm9vY\x80==",
    };
    for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
}
