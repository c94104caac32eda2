// The swap script run for real by /bin/sh on folders of its own: what is left in place decides whether the
// operator still has a program after an update.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "update/updater.h"

using namespace orvell;

extern char** environ;

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::set<std::string> names(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

void makeBundle(const std::string& path, const std::string& label, const std::string& marker) {
    ::mkdir(path.c_str(), 0755);
    put(path + "/label", label);
    put(path + "/orvell", "#!/bin/sh\necho \"$(cat \"$(dirname \"$0\")/label\")\" >> '" + marker + "'\n", 0755);
}

// A process id that belonged to a process that has ended.
pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 300; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}
}  // namespace

TEST(SwapScript, ReplacesStartsAndCleansUpOrKeepsTheOldBundle) {
    struct Case { const char* what; bool freshExists; std::string label; };
    const Case cases[] = {{"new bundle complete", true, "new"}, {"copy fails", false, "old"}};
    for (const auto& c : cases) {
        char root[] = "/tmp/orvell-swap-XXXXXX";
        ASSERT_TRUE(::mkdtemp(root));
        const std::string base = root;
        const std::string apps = base + "/apps", temp = base + "/ondix-update-1", marker = base + "/started";
        ::mkdir(apps.c_str(), 0755);
        ::mkdir(temp.c_str(), 0700);
        ::mkdir((temp + "/x").c_str(), 0700);
        makeBundle(apps + "/Orvell.app", "old", marker);
        if (c.freshExists) makeBundle(temp + "/x/Orvell.app", "new", marker);

        EXPECT_EQ(run(swapCommand(endedPid(), apps + "/Orvell.app", temp + "/x/Orvell.app", temp)), 0) << c.what;
        ASSERT_TRUE(waitFor([&] { return !slurp(marker).empty(); })) << c.what << ": the program was started";
        EXPECT_EQ(slurp(marker), c.label + "\n") << c.what;
        EXPECT_EQ(slurp(apps + "/Orvell.app/label"), c.label) << c.what;
        EXPECT_EQ(names(apps), std::set<std::string>{"Orvell.app"}) << c.what << ": nothing left beside it";
        EXPECT_TRUE(waitFor([&] { return ::access(temp.c_str(), F_OK) != 0; })) << c.what << ": temporary folder removed";
        EXPECT_EQ(run({"/bin/rm", "-rf", base}), 0);
    }
}

TEST(SwapScript, PathsTravelAsArgumentsOnly) {
    std::string script = swapScript(4711);
    EXPECT_EQ(script.rfind("while kill -0 4711 2>/dev/null; do sleep 0.3; done\n", 0), 0u);
    auto argv = swapCommand(4711, "/a/Orvell.app", "/t/x/Orvell.app", "/t");
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", script, "sh", "/a/Orvell.app", "/t/x/Orvell.app", "/t"}));
    EXPECT_EQ(script.find("/a/"), std::string::npos);
}
