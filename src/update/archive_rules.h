#pragma once
// What an update archive may hold, judged on its entry list before anything is written: every entry inside
// the bundle folder, links that resolve inside that same bundle, and bounded sizes. Pure, so the rules are
// tested as tables; the unpacker feeds them the entries it read and enforces the sizes again while writing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

// The caps on what one archive may unpack to (docs/PACKAGING.md names them).
// All entries together: at most kUnpackRatio times the archive's own size, and never above kUnpackCeiling.
inline constexpr std::int64_t kUnpackRatio = 20;
inline constexpr std::int64_t kUnpackCeiling = std::int64_t{1} << 30;        // 1 GiB
inline constexpr std::int64_t kMaxEntries = 20000;
inline constexpr std::int64_t kMaxEntryBytes = std::int64_t{512} << 20;      // 512 MiB
// The disk that takes the unpacked bundle must keep this much free beyond it.
inline constexpr std::int64_t kFreeMargin = std::int64_t{64} << 20;          // 64 MiB

struct ArchiveEntry {
    enum class Kind { File, Folder, Link, HardLink, Other };
    std::string path;
    Kind kind = Kind::File;
    std::string target;      // a link's target as written in the archive
    std::int64_t size = -1;  // the declared unpacked size; -1 when the archive does not say
};

// The most all entries of an archive of `archiveBytes` may unpack to.
std::int64_t unpackAllowance(std::int64_t archiveBytes);

enum class ArchiveVerdict { Ok, Refused, NoSpace };
struct ArchiveJudgement {
    ArchiveVerdict verdict = ArchiveVerdict::Ok;
    std::string reason;  // for the program's standard error; empty when Ok
};

// The whole entry list against the rules: paths relative without "..", everything below `bundle` (the top
// folder), no hard links or special files, no name twice, no entry written through a link, every link
// inside `bundle` once resolved (through the archive's other links, each component on the way), and the
// caps. `freeBytes`: what the disk that takes the unpacked files has free (-1 when unknown, not checked).
ArchiveJudgement judgeArchive(const std::vector<ArchiveEntry>& entries, const std::string& bundle,
                              std::int64_t archiveBytes, std::int64_t freeBytes);

// One link judged against all the archive's links (normalised entry path -> target, the judged one among
// them): whether its target, resolved from the folder holding `linkPath`, stays inside `bundle` at every
// component, following the other links it passes through (a loop or too many hops is refused).
bool linkInsideBundle(const std::map<std::string, std::string>& links, const std::string& linkPath,
                      const std::string& bundle);

// "a/./b//c/" -> "a/b/c"; nullopt for an absolute path or one with a ".." component.
std::optional<std::string> normalEntryPath(const std::string& path);

}  // namespace orvell
