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
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(*back, bytes);
    }
}

TEST(Base64, DecodingRejectsAnythingOutsideTheAlphabet) {
    const char* bad[] = {
        "AQI", "AQI=\n", "AQ\nI=", " AQI=", "AQI= ", "AQ==AQ==", "A===", "====", "AQI=A===",
        "Zm9v-_==", "Zm9v\r\n", "Zg=a", "Z*==", "Zm9vY\x80==",
    };
    for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
}
