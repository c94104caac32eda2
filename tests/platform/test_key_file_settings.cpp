// The settings key file when it cannot be written for a while (no root needed: the folder's place is
// taken by a file, so neither the folder nor the file can be made).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/settings/key_file_settings.h"

using namespace orvell;
namespace fs = std::filesystem;

namespace {
std::string text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Folder {
    fs::path base;
    Folder() {
        char name[] = "/tmp/orvell-settings-XXXXXX";
        base = mkdtemp(name);
    }
    ~Folder() { fs::remove_all(base); }
    void block(const fs::path& folder) { std::ofstream(folder) << "not a folder"; }
};
}  // namespace

TEST(KeyFileSettings, ChangesMadeWhileItCannotBeWrittenAreWrittenWithTheNextOrAtTheEnd) {
    Folder tmp;
    const fs::path folder = tmp.base / "orvell", file = folder / "settings.ini";
    {
        KeyFileSettings settings(folder.string());
        settings.setBool("defaults", "keepAwake", true);
        ASSERT_NE(text(file).find("keepAwake=true"), std::string::npos);

        // Unwritable: the change is kept (and read back) but not in the file.
        fs::remove_all(folder);
        tmp.block(folder);
        settings.setBool("defaults", "keepAwake", false);
        settings.setInts("cue-main", {{"width", 1380}, {"height", 900}});
        EXPECT_EQ(settings.getBool("defaults", "keepAwake"), false);
        // Writable again: the next change writes every one of them.
        fs::remove(folder);
        settings.setInts("cue-main", {{"x", 10}});
        std::string written = text(file);
        EXPECT_NE(written.find("keepAwake=false"), std::string::npos) << written;
        EXPECT_NE(written.find("width=1380"), std::string::npos) << written;

        // Unwritable again, and no change after it is writable: written at the end.
        fs::remove_all(folder);
        tmp.block(folder);
        settings.setBool("defaults", "keepAwake", true);
        fs::remove(folder);
    }
    EXPECT_NE(text(file).find("keepAwake=true"), std::string::npos) << text(file);
    KeyFileSettings again(folder.string());
    EXPECT_EQ(again.getBool("defaults", "keepAwake"), true);
    EXPECT_EQ(again.getInt("cue-main", "x"), 10);
}
