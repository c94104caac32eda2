// Secure unpacking of update archives: small zips made here with libarchive, unpacked into a fresh folder.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/archive/zip_unpack.h"

using namespace orvell;

namespace {
// One member of a test archive. The order of a list is the order in the zip, which matters where a
// later entry meets an earlier one.
struct Entry {
    std::string path;
    char kind;  // 'f' file, 'd' folder, 'l' link, 'p' pipe
    std::string data;  // file contents or link target
    int mode = 0644;
};

// Writes the entries as given, with no check on names or link targets, so that hostile paths reach
// the unpacker. Returns the path it was given.
std::string makeZip(const std::string& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        switch (e.kind) {
            case 'f': archive_entry_set_filetype(entry, AE_IFREG); archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size())); break;
            case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
            case 'l': archive_entry_set_filetype(entry, AE_IFLNK); archive_entry_set_symlink(entry, e.data.c_str()); break;
            case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        archive_write_header(a, entry);
        // Only a file has a body; a link's target was already set on its entry before the header
        // went out.
        if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

// Each test gets a fresh folder that holds both its archives and what is unpacked from them, so
// one removal at the end clears both.
struct UnpackTest : ::testing::Test {
    std::string root;
    void SetUp() override {
        char dir[] = "/tmp/orvell-unpack-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        root = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    bool exists(const std::string& rel) {
        // lstat looks at the name itself, so a link counts as present even when its target is
        // missing.
        struct stat st {};
        return ::lstat((root + "/" + rel).c_str(), &st) == 0;
    }
};
}  // namespace

// The links cover a sibling file, a folder and a climb that stays inside: "../orvell" seen from
// Orvell.app/Resources is Orvell.app/orvell.
TEST_F(UnpackTest, KeepsTheBundleWithModesAndInsideLinks) {
    auto zip = makeZip(root + "/u.zip", {{"Orvell.app/", 'd', "", 0755},
                                         {"Orvell.app/orvell", 'f', "#!/bin/sh\n", 0755},
                                         {"Orvell.app/Resources/", 'd', "", 0755},
                                         {"Orvell.app/Resources/a.js", 'f', "x", 06644},
                                         {"Orvell.app/Resources/b.js", 'l', "a.js"},
                                         {"Orvell.app/lib", 'l', "Resources"},
                                         {"Orvell.app/Resources/up", 'l', "../orvell"}});
    ASSERT_EQ(unpackZip(zip, root + "/x"), UnpackStatus::Ok);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/x/Orvell.app/orvell").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root + "/x/Orvell.app/Resources/a.js").c_str(), &st), 0);
    // The mask 07777 takes in the set-id bits, so 06644 kept whole would show here; 0777 would
    // hide them.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "set-id bits are dropped";
    EXPECT_TRUE(exists("x/Orvell.app/lib"));
}

TEST_F(UnpackTest, RefusesWhatWouldLandOutside) {
    struct Case { const char* what; std::vector<Entry> entries; };
    // Link targets count from the folder of the link: "../../outside" in Orvell.app climbs past
    // the extraction folder into root. The links to "." stay inside the bundle, so those cases
    // turn on something else: a file placed beneath a link, or a name that comes twice, also when
    // spelt with "/./" or without the folder's slash.
    const std::vector<Case> cases = {
        {"parent path", {{"Orvell.app/", 'd', "", 0755}, {"../x", 'f', "evil"}}},
        {"parent inside path", {{"Orvell.app/../../evil", 'f', "evil"}}},
        {"absolute path", {{"/tmp/orvell-evil-abs", 'f', "evil"}}},
        {"absolute link", {{"Orvell.app/l", 'l', "/etc"}}},
        {"link climbing out", {{"Orvell.app/l", 'l', "../../outside"}}},
        {"link out through a name", {{"Orvell.app/l", 'l', "Resources/../../.."}}},
        {"write through a link", {{"Orvell.app/l", 'l', "."}, {"Orvell.app/l/f", 'f', "x"}}},
        {"named pipe", {{"Orvell.app/p", 'p', ""}}},
        {"same entry twice", {{"Orvell.app/f", 'f', "x"}, {"Orvell.app/f", 'l', "."}}},
        {"folder entry again as a link", {{"Orvell.app/", 'd', "", 0755}, {"Orvell.app", 'l', "."}}},
        {"same name spelt otherwise", {{"Orvell.app/f", 'f', "x"}, {"Orvell.app/./f", 'l', "."}}},
        {"empty archive", {}},
    };
    for (const auto& c : cases) {
        // The index comes from the element's address, so c must stay a reference into cases; a
        // copy would give a meaningless difference. The folders run from x-0 to x-11.
        std::string folder = root + "/x-" + std::to_string(&c - cases.data());
        auto zip = makeZip(folder + ".zip", c.entries);
        EXPECT_EQ(unpackZip(zip, folder), UnpackStatus::Refused) << c.what;
    }
    // From x-0, "../x" would land at root/x; from x-1, "Orvell.app/../../evil" would land at
    // root/evil, looked for below.
    EXPECT_FALSE(exists("x")) << "nothing written beside the folders";
    // This path lies outside root, so TearDown would not remove a file written there.
    EXPECT_NE(::access("/tmp/orvell-evil-abs", F_OK), 0);
    EXPECT_NE(::access((root + "/evil").c_str(), F_OK), 0);
}

TEST_F(UnpackTest, NotAZipIsRefused) {
    std::string page = root + "/page.zip";
    FILE* f = std::fopen(page.c_str(), "w");
    std::fputs("<html><body>502 Bad Gateway</body></html>", f);
    std::fclose(f);
    EXPECT_EQ(unpackZip(page, root + "/x"), UnpackStatus::Refused);
    EXPECT_EQ(unpackZip(root + "/missing.zip", root + "/y"), UnpackStatus::Refused);
    // The same bad archive as above, but the destination's parents do not exist: that is reported
    // as NotStarted, not as a refusal of the archive.
    EXPECT_EQ(unpackZip(page, root + "/no/such/parent/x"), UnpackStatus::NotStarted);
}

TEST_F(UnpackTest, LinksAreJudgedAgainstTheBundle) {
    struct Case { const char* what; std::vector<Entry> entries; UnpackStatus status; };
    // From Orvell.app/Resources, ".." is the bundle's top and accepted, while "../.." is the
    // folder around it and refused. In the second case "d/../x" looks like R/x when read as text,
    // but d leads to Orvell.app, so ".." then leaves the bundle. As d comes after e, e cannot be
    // judged by the entries before it alone.
    const std::vector<Case> cases = {
        // Inside the extraction folder, yet above the bundle once swapped in.
        {"a link to the folder holding the bundle", {{"Orvell.app/orvell", 'f', "x", 0755}, {"Orvell.app/Resources/up", 'l', "../.."}},
         UnpackStatus::Refused},
        {"a link out through a later link", {{"Orvell.app/R/e", 'l', "d/../x"}, {"Orvell.app/R/d", 'l', ".."}},
         UnpackStatus::Refused},
        {"a link to the bundle's top", {{"Orvell.app/orvell", 'f', "x", 0755}, {"Orvell.app/Resources/up", 'l', ".."}},
         UnpackStatus::Ok},
    };
    for (const auto& c : cases) {
        std::string folder = root + "/l-" + std::to_string(&c - cases.data());
        auto zip = makeZip(folder + ".zip", c.entries);
        EXPECT_EQ(unpackZip(zip, folder), c.status) << c.what;
        if (c.status != UnpackStatus::Ok) {
            // In the first case an ordinary file precedes the bad link, so judging entry by entry
            // while writing would already have made Orvell.app.
            EXPECT_FALSE(exists("l-" + std::to_string(&c - cases.data()) + "/Orvell.app")) << c.what << ": judged before writing";
        }
    }
}

TEST_F(UnpackTest, ABombIsRefusedBeforeItIsWritten) {
    // 64 MiB of zeros deflate to a few dozen KiB: far past twenty times the archive.
    auto zip = makeZip(root + "/bomb.zip", {{"Orvell.app/orvell", 'f', "#!/bin/sh\n", 0755},
                                            {"Orvell.app/big", 'f', std::string(64u << 20, '\0')}});
    // Even at deflate's limit of roughly 1000 to 1, 64 MiB takes about 64 KiB. Twenty times that
    // is some 1.3 MiB, so the big entry exceeds it about fifty times over.
    EXPECT_EQ(unpackZip(zip, root + "/x"), UnpackStatus::Refused);
    // A limit noticed only while writing would leave part of the file here, so its absence is
    // checked as well as the status.
    EXPECT_FALSE(exists("x/Orvell.app/big"));
}
