// The swap script run for real by /bin/sh on folders of its own: what is left in place decides whether the
// operator still has a program after an update.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "update/swap_script.h"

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

// A stand-in bundle: its program records its label when started and, like the real one, reports its shown
// window to the swap; in exchange mode it runs the program's exchange. `starts` false: it ends at once.
void makeBundle(const std::string& path, const std::string& label, const std::string& marker, bool starts = true) {
    ::mkdir(path.c_str(), 0755);
    put(path + "/label", label);
    put(path + "/Info.json", "{}");
    put(path + "/orvell",
        "#!/bin/sh\n"
        "if [ \"$ORVELL_EXCHANGE\" = 1 ]; then exec '" EXCHANGE_TOOL "' \"$@\"; fi\n" +
            std::string(starts ? "" : "exit 1\n") +
            "echo \"$(/bin/cat \"$(dirname \"$0\")/label\")\" >> '" + marker + "'\n"
            "if [ -n \"$ORVELL_UPDATE_STARTED\" ]; then : > \"$ORVELL_UPDATE_STARTED\"; fi\n",
        0755);
}

// A process that has ended but that nobody reaped yet (its parent, this test, does that later).
pid_t zombie() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    for (int i = 0; i < 100; ++i) {
        std::string stat = [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(in, line);
            return line;
        }();
        if (stat.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Runs a command with extra environment entries; gives up (and kills it) after `seconds`.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}, int seconds = 60) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (item.substr(0, item.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) envStore.push_back(item);
    }
    for (const auto& x : extraEnv) envStore.push_back(x);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    int status = 0;
    for (int i = 0; i < seconds * 20; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -3;  // still running: it never saw the program end
}

bool waitFor(const std::function<bool()>& ready, int tenths = 300) {
    for (int i = 0; i < tenths * 2; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

struct Scene {
    std::string base, apps, app, work, fresh, marker, result;
    Scene() {
        char root[] = "/tmp/orvell-swap-XXXXXX";
        if (!::mkdtemp(root)) throw std::runtime_error("mkdtemp");
        base = root;
        apps = base + "/apps";
        app = apps + "/Orvell.app";
        work = apps + "/.orvell-update-1";
        fresh = work + "/x/Orvell.app";
        marker = base + "/started";
        result = base + "/config/orvell/update-result";
        ::mkdir(apps.c_str(), 0755);
        ::mkdir(work.c_str(), 0700);
        ::mkdir((work + "/x").c_str(), 0700);
    }
    ~Scene() { run({"/bin/rm", "-rf", base}); }
    std::vector<std::string> command(pid_t pid) const { return swapCommand(pid, app, fresh, work, result, 15); }
    // The installed path holds a whole bundle whose program runs.
    bool whole() const {
        struct stat st {};
        return !slurp(app + "/label").empty() && ::stat((app + "/orvell").c_str(), &st) == 0 && (st.st_mode & 0100);
    }
};
}  // namespace

TEST(SwapScript, ReplacesStartsAndCleansUpOrPutsTheOldBackAndSaysSo) {
    struct Case { const char* what; bool freshExists; bool freshStarts; std::string label; const char* reason; };
    const Case cases[] = {
        {"new bundle complete", true, true, "new", nullptr},
        {"new bundle missing", false, true, "old", "the new build could not be placed beside the installed one"},
        {"new build ends at once", true, false, "old", "the new build did not show its window within 30 seconds"},
    };
    for (const auto& c : cases) {
        Scene s;
        makeBundle(s.app, "old", s.marker);
        if (c.freshExists) makeBundle(s.fresh, "new", s.marker, c.freshStarts);

        EXPECT_EQ(run(s.command(endedPid())), 0) << c.what;
        ASSERT_TRUE(waitFor([&] { return !slurp(s.marker).empty(); })) << c.what << ": the program was started";
        EXPECT_EQ(slurp(s.marker), c.label + "\n") << c.what;
        EXPECT_EQ(slurp(s.app + "/label"), c.label) << c.what;
        EXPECT_TRUE(s.whole()) << c.what;
        EXPECT_EQ(names(s.apps), std::set<std::string>{"Orvell.app"}) << c.what << ": nothing left beside it";
        if (c.reason) {
            EXPECT_EQ(slurp(s.result), std::string("failed 15\n") + c.reason + "\n") << c.what;
        } else {
            EXPECT_NE(::access(s.result.c_str(), F_OK), 0) << c.what << ": no outcome to report";
        }
    }
}

TEST(SwapScript, AProgramThatNobodyReapsHasEnded) {
    Scene s;
    makeBundle(s.app, "old", s.marker);
    makeBundle(s.fresh, "new", s.marker);
    pid_t pid = zombie();
    int status = run(s.command(pid), {}, 15);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 0) << "the swap waited for a zombie";
    EXPECT_EQ(slurp(s.app + "/label"), "new");
}

TEST(SwapScript, KilledAtAnyStepItLeavesAWholeBundle) {
    // The script's own commands, found on PATH, stand in for a power loss: the chosen call kills the script
    // instead of running.
    struct Case { const char* command; int call; const char* installed; };
    const Case cases[] = {
        {"rm", 1, "old"},     // before the new bundle is placed
        {"mv", 1, "old"},     // placing it
        {"sync", 1, "old"},   // placed, not yet flushed
        {"sync", 2, "new"},   // exchanged, before the new build starts
        {"rm", 2, "new"},     // the new build has shown its window, the old one not yet removed
    };
    for (const auto& c : cases) {
        Scene s;
        makeBundle(s.app, "old", s.marker);
        makeBundle(s.fresh, "new", s.marker);
        std::string shims = s.base + "/bin";
        ::mkdir(shims.c_str(), 0755);
        for (const char* cmd : {"rm", "mv", "sync"}) {
            put(shims + "/" + cmd,
                std::string("#!/bin/sh\n") + "n=$(($(/bin/cat '" + shims + "/n-" + cmd + "' 2>/dev/null || echo 0) + 1))\n" +
                    "echo $n > '" + shims + "/n-" + cmd + "'\n" +
                    "if [ $n = " + std::to_string(c.call) + " ] && [ " + cmd + " = " + c.command + " ]; then kill -9 $PPID; exit 1; fi\n" +
                    "exec /bin/" + cmd + " \"$@\"\n",
                0755);
        }
        std::string what = std::string(c.command) + " #" + std::to_string(c.call);
        int status = run(s.command(endedPid()), {"PATH=" + shims + ":/usr/bin:/bin"}, 20);
        EXPECT_EQ(status, -2) << what << ": the script was killed there";
        EXPECT_TRUE(s.whole()) << what;
        EXPECT_EQ(slurp(s.app + "/label"), c.installed) << what;
    }
}

TEST(SwapScript, PathsTravelAsArgumentsOnly) {
    std::string script = swapScript(4711);
    EXPECT_NE(script.find("while ! ended 4711; do sleep 0.3; done\n"), std::string::npos);
    auto argv = swapCommand(4711, "/a/Orvell.app", "/t/x/Orvell.app", "/t", "/c/update-result", 15);
    EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", script, "sh", "/a/Orvell.app", "/t/x/Orvell.app", "/t",
                                              "/c/update-result", "15"}));
    EXPECT_EQ(script.find("/a/"), std::string::npos);
    EXPECT_EQ(relaunchEnvironment({{"A", "1"}, {"ONDIX_UPDATE_NOW", "1"}, {"ORVELL_UPDATE_STARTED", "/t/s"},
                                   {"ORVELL_EXCHANGE", "1"}}),
              std::vector<std::string>{"A=1"});
}
