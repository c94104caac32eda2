/*
 * Judges the entry list in two passes and answers with the first rule broken. The first pass
 * normalises each path, checks its top folder, kind and size, and collects the paths and links
 * seen. The second needs those complete sets, because an entry may depend on a link listed after
 * it: it checks the parents of each path, then walks each link's target. Free space comes last, so
 * NoSpace is only answered for a list that passed everything else.
 */
#include "update/archive_rules.h"

#include <deque>
#include <set>

namespace orvell {

namespace {
// Empty and "." components are dropped, while ".." is kept for the callers to refuse or resolve. A
// trailing slash leaves start equal to the size, which yields one last empty component that is
// dropped too.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(start, slash - start);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        start = slash + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Symbolic links the kernel follows before it gives up; more hops than that is a loop for us too.
constexpr int kMaxHops = 40;

ArchiveJudgement refused(std::string why) { return {ArchiveVerdict::Refused, std::move(why)}; }
}  // namespace

std::int64_t unpackAllowance(std::int64_t archiveBytes) {
    if (archiveBytes <= 0) return 0;
    // Dividing the ceiling keeps the multiplication below from overflowing. The limit is 53687091
    // bytes, which times 20 gives 1073741820, just under the ceiling.
    if (archiveBytes > kUnpackCeiling / kUnpackRatio) return kUnpackCeiling;
    return archiveBytes * kUnpackRatio;
}

std::optional<std::string> normalEntryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    auto parts = split(path);
    for (const auto& c : parts)
        if (c == "..") return std::nullopt;
    // A path such as "." passes as an empty string; judgeArchive refuses it because no top folder
    // is left.
    return join(parts, parts.size());
}

bool linkInsideBundle(const std::map<std::string, std::string>& links, const std::string& linkPath,
                      const std::string& bundle) {
    auto self = links.find(linkPath);
    if (self == links.end()) return false;
    std::vector<std::string> where = split(linkPath);
    if (where.size() < 2 || where.front() != bundle) return false;
    where.pop_back();  // resolved from the folder that holds the link
    // Components still to walk, next one first. For a link "B/a/l" to "../x", the walk starts at
    // "B/a", steps up to "B" and ends at "B/x".
    std::deque<std::string> todo;
    auto push = [&todo](const std::string& target) {
        auto parts = split(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    if (self->second.empty() || self->second.front() == '/') return false;
    push(self->second);
    // Counted over the whole walk and never reset, so two links that point at each other end it
    // too.
    int hops = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c == "..") {
            // Standing on the bundle itself: one more step up leaves it.
            if (where.size() <= 1) return false;
            where.pop_back();
            continue;
        }
        where.push_back(c);
        // A name that is no link counts as an ordinary component, whether or not the archive holds
        // it, so a dangling target inside the bundle is accepted.
        auto link = links.find(join(where, where.size()));
        if (link == links.end()) continue;
        // Another link on the way: its target replaces it, resolved from where it lies.
        if (++hops > kMaxHops || link->second.empty() || link->second.front() == '/') return false;
        where.pop_back();
        // Goes in front of the components still waiting, which must be resolved from wherever this
        // link leads.
        push(link->second);
    }
    return !where.empty() && where.front() == bundle;
}

ArchiveJudgement judgeArchive(const std::vector<ArchiveEntry>& entries, const std::string& bundle,
                              std::int64_t archiveBytes, std::int64_t freeBytes) {
    if (entries.empty()) return refused("the archive is empty");
    if (static_cast<std::int64_t>(entries.size()) > kMaxEntries)
        return refused("more than " + std::to_string(kMaxEntries) + " entries");
    std::set<std::string> seen;
    std::map<std::string, std::string> links;
    std::int64_t total = 0;
    const std::int64_t allowance = unpackAllowance(archiveBytes);
    for (const auto& e : entries) {
        auto path = normalEntryPath(e.path);
        if (!path) return refused("an entry outside the folder: " + e.path);
        auto parts = split(*path);
        if (parts.empty() || parts.front() != bundle) return refused("an entry outside " + bundle + ": " + e.path);
        // Compared in normalised form, so "B/a" and "B/./a" count as the same name.
        if (!seen.insert(*path).second) return refused("an entry twice: " + e.path);
        switch (e.kind) {
            case ArchiveEntry::Kind::File:
            case ArchiveEntry::Kind::Folder: break;
            case ArchiveEntry::Kind::Link:
                if (parts.size() < 2) return refused("the bundle itself as a link");
                links[*path] = e.target;
                break;
            case ArchiveEntry::Kind::HardLink: return refused("a hard link: " + e.path);
            case ArchiveEntry::Kind::Other: return refused("a special file: " + e.path);
        }
        if (e.kind == ArchiveEntry::Kind::File) {
            if (e.size > kMaxEntryBytes) return refused("an entry larger than the cap: " + e.path);
            // An undeclared size of -1 adds nothing here. Since the total is checked after each
            // addition and one entry is capped, the sum can't overflow.
            if (e.size > 0) total += e.size;
            if (total > allowance) return refused("the entries unpack to more than the cap");
        }
    }
    // With the whole list known: nothing is written through a link (each entry's folders are real ones), and
    // every link resolves inside the bundle, also through links that come later in the archive.
    for (const auto& path : seen) {
        auto parts = split(path);
        // Stops before the full path, so a link itself is fine but nothing may lie below it: with
        // "B/l" a link, "B/l/x" is refused in either order.
        for (std::size_t n = 1; n < parts.size(); ++n)
            if (links.count(join(parts, n))) return refused("an entry written through a link: " + path);
    }
    for (const auto& [path, target] : links)
        if (!linkInsideBundle(links, path, bundle)) return refused("a link out of the bundle: " + path + " -> " + target);
    // With 100 MiB free, 36 MiB of entries still fit and one byte more does not.
    if (freeBytes >= 0 && (freeBytes < kFreeMargin || total > freeBytes - kFreeMargin))
        return {ArchiveVerdict::NoSpace, "the disk has too little free space for " + std::to_string(total) + " bytes"};
    return {};
}

}  // namespace orvell
