// How long one delivery attempt's description of opened files takes, and how much of it is left on the
// main thread, for a show folder of 20,000 files in 2,000 folders. Usage: bench_open_describe [folders]
// [files per folder] [rounds]. The baseline, measured in the same run, is a bare deep listing of the same
// tree; figures are printed in milliseconds and as ratios to it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "files/open_delivery.h"
#include "files/open_keys.h"

using namespace orvell;
using Clock = std::chrono::steady_clock;

namespace {
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
const char* kinds[] = {".wav", ".mp3", ".png", ".txt", ".mov"};
}  // namespace

int main(int argc, char** argv) {
    int folders = argc > 1 ? std::atoi(argv[1]) : 2000;
    int perFolder = argc > 2 ? std::atoi(argv[2]) : 10;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvell-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    std::string root = tmpl;
    std::ofstream(root + "/big.cue") << "show";
    std::string media = root + "/big";
    ::mkdir(media.c_str(), 0755);
    // Ten top folders, the rest spread below them, files in every folder.
    for (int f = 0; f < folders; ++f) {
        std::string dir = media + "/group" + std::to_string(f % 10);
        ::mkdir(dir.c_str(), 0755);
        dir += "/scene" + std::to_string(f);
        ::mkdir(dir.c_str(), 0755);
        for (int i = 0; i < perFolder; ++i) std::ofstream(dir + "/take" + std::to_string(i) + kinds[i % 5]) << "x";
    }

    PosixFileSystem fs;
    std::vector<double> walk, describe, mainThread;
    std::size_t records = 0, scriptBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto items = enumerateDeep(fs, media);
        walk.push_back(msSince(t0));

        t0 = Clock::now();
        OpenDescription d = describeOpened({root + "/big.cue"}, fs);
        describe.push_back(msSince(t0));
        records = d.keys.size();
        scriptBytes = d.script ? d.script->size() : 0;

        // What stays on the main thread: entering the keys (the script is handed to the engine as it is).
        OpenKeys keys;
        t0 = Clock::now();
        for (auto& [key, path] : d.keys) keys.put(key, path);
        mainThread.push_back(msSince(t0));
        if (!items) return 1;
    }
    std::filesystem::remove_all(root);

    double base = median(walk);
    std::printf("tree: %d folders, %d files, %zu records, script %.1f MB, %d rounds (medians)\n", folders,
                folders * perFolder, records, scriptBytes / 1e6, rounds);
    std::printf("bare deep listing (baseline): %.1f ms\n", base);
    std::printf("one attempt's description (worker): %.1f ms = %.2f x baseline\n", median(describe),
                median(describe) / base);
    std::printf("left on the main thread (keys): %.1f ms = %.2f x baseline\n", median(mainThread),
                median(mainThread) / base);
    return 0;
}
