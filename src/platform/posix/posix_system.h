#pragma once
// The machine the updater and relocation talk to, on POSIX: the process environment, the bundle's folder,
// files and detached processes.
#include <optional>
#include <string>
#include <vector>

#include "files/text_file.h"
#include "app/shell.h"

namespace orvell {

class PosixSystem final : public System {
public:
    explicit PosixSystem(std::string bundlePath) : bundlePath_(std::move(bundlePath)) {}
    Environment environment() override;
    std::string bundlePath() override { return bundlePath_; }
    bool exists(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool spawnDetached(const std::vector<std::string>& argv) override;
    std::optional<std::string> readFile(const std::string& path) override { return readWholeFile(path); }
    void writeFileAtomic(const std::string& path, const std::string& text) override { writeTextAtomic(path, text); }

private:
    std::string bundlePath_;
};

}  // namespace orvell
