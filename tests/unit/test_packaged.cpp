/*
 * Checks how the text of a bundle's Info.json decides whether the bundle counts as packaged, and
 * how that result combines with write access to decide whether the install location may be used.
 */
#include <gtest/gtest.h>

#include "app/packaged.h"

namespace orvell {
namespace {

struct Case {
    // An empty optional stands for the missing file, while damaged text is a present value; both
    // must come out as not packaged.
    std::optional<std::string> info;
    bool packaged;
    const char* why;
};

TEST(Packaged, OnlyATrueBooleanMarksAPackagedBundle) {
    const Case cases[] = {
        {R"({"CFBundleVersion": "7", "OrvellPackaged": true})", true, "package build"},
        {R"({"CFBundleVersion": "7", "OrvellPackaged": false})", false, "ordinary build"},
        {R"({"CFBundleVersion": "7"})", false, "older bundle without the entry"},
        {R"({"OrvellPackaged": "true"})", false, "text, not a boolean"},
        {R"({"OrvellPackaged": 1})", false, "number, not a boolean"},
        {R"([{"OrvellPackaged": true}])", false, "top level not an object"},
        {"{\"OrvellPackaged\": true", false, "cut-off file"},
        {"\xff\xfe{", false, "invalid UTF-8"},
        {std::nullopt, false, "no Info.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(packagedBundle(c.info), c.packaged) << c.why;
}

// The marker outranks write access: the packaged text with true still gives false. Without the
// marker the second argument decides, so nullopt with true gives true.
TEST(Packaged, APackagedBundleIsNeverReplacedInPlace) {
    const std::string packaged = R"({"OrvellPackaged": true})";
    const std::string own = R"({"OrvellPackaged": false})";
    EXPECT_FALSE(installLocationUsable(packaged, true)) << "root can write there, the package manager owns it";
    EXPECT_FALSE(installLocationUsable(packaged, false));
    EXPECT_TRUE(installLocationUsable(own, true));
    EXPECT_FALSE(installLocationUsable(own, false));
    EXPECT_TRUE(installLocationUsable(std::nullopt, true));
}

}  // namespace
}  // namespace orvell
