// What an update archive may hold: the link judgement against the bundle and the caps, as tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "update/archive_rules.h"

using namespace orvell;

namespace {
using Kind = ArchiveEntry::Kind;
// Ten bytes by default, so a row about names or kinds stays far below the size caps; only rows
// about caps pass a size.
ArchiveEntry file(std::string path, std::int64_t size = 10) { return {std::move(path), Kind::File, "", size}; }
ArchiveEntry folder(std::string path) { return {std::move(path), Kind::Folder, "", 0}; }
// The target is the link's raw text, not resolved here, and the size is 0, so links add nothing to
// the unpacked total.
ArchiveEntry linkTo(std::string path, std::string target) { return {std::move(path), Kind::Link, std::move(target), 0}; }
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
}  // namespace

TEST(ArchiveRules, LinksResolveInsideTheBundle) {
    struct Case {
        const char* what;
        // Link path to target text. A relative target starts from the folder holding the link:
        // "B/R/b" with "../c" goes from B/R up to B and ends at B/c. Names missing from the map
        // count as plain files or folders.
        std::map<std::string, std::string> links;
        const char* judged;
        bool inside;
    };
    // Two rows share the target "d/../../x" for B/R/e and differ only in d. With d as "../R", d is
    // B/R, and two steps up leave the bundle. With d as "s/t", d is B/R/s/t, two steps up give
    // B/R, and x stays inside. The looping rows also require the walk to end, with false as its
    // answer.
    const std::vector<Case> cases = {
        {"a sibling", {{"B/b", "c"}}, "B/b", true},
        {"down into a folder", {{"B/b", "./c/./d"}}, "B/b", true},
        {"up and down again", {{"B/R/b", "../c"}}, "B/R/b", true},
        {"up to the bundle itself", {{"B/R/up", ".."}}, "B/R/up", true},
        {"a name, then back", {{"B/b", "c/../d"}}, "B/b", true},
        {"the folder holding the bundle", {{"B/R/up", "../.."}}, "B/R/up", false},
        {"the bundle's own parent from its top", {{"B/b", ".."}}, "B/b", false},
        {"out and back in still leaves it on the way", {{"B/b", "../B/c"}}, "B/b", false},
        {"a sibling bundle's name", {{"B/b", "../Bx/c"}}, "B/b", false},
        {"absolute", {{"B/b", "/etc/passwd"}}, "B/b", false},
        {"empty", {{"B/b", ""}}, "B/b", false},
        {"a link outside the bundle", {{"b", "B"}}, "b", false},
        // Resolved through the archive's other links, each component: "d" is the bundle, so "d/.." is above it
        // though the text alone looks harmless.
        {"through a link to the bundle", {{"B/R/d", ".."}, {"B/R/e", "d/../x"}}, "B/R/e", false},
        {"through a link that climbs further", {{"B/R/d", "../R"}, {"B/R/e", "d/../../x"}}, "B/R/e", false},
        {"through a deeper link", {{"B/R/d", "s/t"}, {"B/R/e", "d/../../x"}}, "B/R/e", true},
        {"through a chain", {{"B/a", "b"}, {"B/b", "c"}, {"B/c", "R"}, {"B/l", "a/x"}}, "B/l", true},
        {"through an absolute link", {{"B/a", "/tmp"}, {"B/l", "a/x"}}, "B/l", false},
        {"a loop", {{"B/a", "b"}, {"B/b", "a"}}, "B/a", false},
        {"itself", {{"B/a", "a/x"}}, "B/a", false},
        {"not among the links", {}, "B/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(linkInsideBundle(c.links, c.judged, "B"), c.inside) << c.what;
}

TEST(ArchiveRules, EntryLists) {
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        ArchiveVerdict verdict;
    };
    // The slash belongs to the entry paths, while judgeArchive is given the bundle name without
    // it; folder(b) must still count as the bundle itself.
    const std::string b = "Orvell.app/";
    // The verdict must not depend on entry order: a link can redirect entries listed before it, so
    // every link has to be known before a path is judged. In the second row R/e is harmless until
    // R/d turns out to be the bundle, which puts "d/.." above it. Names are compared once
    // normalised, so "./f" collides with "f".
    const std::vector<Case> cases = {
        {"a bundle", {folder(b), file(b + "orvell"), folder(b + "Resources"), linkTo(b + "Resources/up", "../orvell")},
         ArchiveVerdict::Ok},
        {"a link that a later link turns outward",
         {linkTo(b + "R/e", "d/../x"), folder(b + "R"), linkTo(b + "R/d", "..")}, ArchiveVerdict::Refused},
        {"an entry through a link", {linkTo(b + "l", "."), file(b + "l/f")}, ArchiveVerdict::Refused},
        {"an entry through a link given later", {file(b + "l/f"), linkTo(b + "l", ".")}, ArchiveVerdict::Refused},
        {"a link out", {file(b + "orvell"), linkTo(b + "Resources/up", "../..")}, ArchiveVerdict::Refused},
        {"a top folder other than the bundle", {file(b + "orvell"), file("other/x")}, ArchiveVerdict::Refused},
        {"a file beside the bundle", {file(b + "orvell"), file("x")}, ArchiveVerdict::Refused},
        {"the bundle as a link", {linkTo("Orvell.app", "/tmp")}, ArchiveVerdict::Refused},
        {"..", {file(b + "../x")}, ArchiveVerdict::Refused},
        {"absolute", {file("/" + b + "orvell")}, ArchiveVerdict::Refused},
        {"a hard link", {file(b + "a"), {b + "b", Kind::HardLink, "", 0}}, ArchiveVerdict::Refused},
        {"a special file", {{b + "p", Kind::Other, "", 0}}, ArchiveVerdict::Refused},
        {"a name twice, spelt otherwise", {file(b + "f"), linkTo(b + "./f", ".")}, ArchiveVerdict::Refused},
        {"nothing", {}, ArchiveVerdict::Refused},
    };
    // With a 10 MiB archive and entries of 10 bytes or less no cap is near, so a refusal here
    // comes from names, kinds, links or an empty list.
    for (const auto& c : cases) EXPECT_EQ(judgeArchive(c.entries, "Orvell.app", 10 * kMiB, -1).verdict, c.verdict) << c.what;
}

TEST(ArchiveRules, Caps) {
    EXPECT_EQ(unpackAllowance(kMiB), kUnpackRatio * kMiB);
    EXPECT_EQ(unpackAllowance(kUnpackCeiling), kUnpackCeiling) << "the ceiling holds for large archives";
    // The smallest whole size whose product with the ratio is sure to pass the ceiling, since the
    // division rounds down.
    EXPECT_EQ(unpackAllowance(kUnpackCeiling / kUnpackRatio + 1), kUnpackCeiling);
    EXPECT_EQ(unpackAllowance(0), 0);
    const std::string b = "Orvell.app/";
    std::vector<ArchiveEntry> many(static_cast<std::size_t>(kMaxEntries), file(b + "f", 0));
    // Each entry needs its own path, or the list would be refused for a repeated name instead of
    // testing the count. The sizes are 0 to keep the byte caps out of it.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].path = b + "f" + std::to_string(i);
    std::vector<ArchiveEntry> tooMany = many;
    tooMany.push_back(file(b + "last", 0));
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::int64_t archive;
        // Free bytes on the disk; -1 means the amount is not known, and the space check is then
        // left out.
        std::int64_t free;
        ArchiveVerdict verdict;
    };
    // The allowance follows the archive size: 1 MiB allows exactly 20 MiB, so one more byte is
    // refused, and 14 MiB allows 280 MiB, far below the 1000 MiB entry. Free space must cover the
    // unpacked total plus kFreeMargin, with equality enough; the margin is due even for a one-byte
    // entry. Falling short gives NoSpace, kept apart from Refused because the archive itself is
    // acceptable.
    const std::vector<Case> cases = {
        {"up to the ratio", {file(b + "a", 10 * kMiB), file(b + "b", 10 * kMiB)}, kMiB, -1, ArchiveVerdict::Ok},
        {"one byte past the ratio", {file(b + "a", 10 * kMiB), file(b + "b", 10 * kMiB + 1)}, kMiB, -1,
         ArchiveVerdict::Refused},
        // The 13.7 MB archive that unpacked a 1 GB entry.
        {"a bomb", {file(b + "orvell"), file(b + "big", 1000 * kMiB)}, 14 * kMiB, -1, ArchiveVerdict::Refused},
        {"past the ceiling whatever the ratio", {file(b + "a", 500 * kMiB), file(b + "b", 500 * kMiB), file(b + "c", 30 * kMiB)},
         900 * kMiB, -1, ArchiveVerdict::Refused},
        {"one entry past its cap", {file(b + "a", kMaxEntryBytes + 1)}, kUnpackCeiling, -1, ArchiveVerdict::Refused},
        {"as many entries as allowed", many, kMiB, -1, ArchiveVerdict::Ok},
        {"one entry more", tooMany, kMiB, -1, ArchiveVerdict::Refused},
        {"room with the margin", {file(b + "a", 10 * kMiB)}, kMiB, 10 * kMiB + kFreeMargin, ArchiveVerdict::Ok},
        {"room without the margin", {file(b + "a", 10 * kMiB)}, kMiB, 10 * kMiB + kFreeMargin - 1, ArchiveVerdict::NoSpace},
        {"a nearly full disk", {file(b + "a", 1)}, kMiB, kFreeMargin / 2, ArchiveVerdict::NoSpace},
    };
    for (const auto& c : cases) EXPECT_EQ(judgeArchive(c.entries, "Orvell.app", c.archive, c.free).verdict, c.verdict) << c.what;
}
