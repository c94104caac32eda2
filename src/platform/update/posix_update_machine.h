/*
 * Answers the updater's questions about files and processes straight from the system. It has no
 * fields, so each call stands on its own and sees the state of that moment.
 */
#pragma once
// Files, processes and the worker thread of the updater on Linux.
#include "update/update_ports.h"

namespace orvell {

class PosixUpdateMachine final : public UpdateMachine {
public:
    std::string tempDirectory() override;
    std::int64_t processId() override;
    void removeTree(const std::string& path) override;
    bool makePrivateFolder(const std::string& path) override;
    UnpackStatus unpack(const std::string& zip, const std::string& folder, const std::string& installFolder) override;
    bool isBundle(const std::string& path) override;
    bool writable(const std::string& folder) override;
    bool verifySignature(const std::string& file, const std::string& signature, const std::string& publicKey) override;
    bool startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) override;
    // The task gets a detached thread that nothing joins, so what it captures must stay valid
    // until it returns; an exception it throws is swallowed.
    void runInBackground(std::function<void()> task) override;
    std::string resultFile() override;
    std::vector<std::string> listFolder(const std::string& folder) override;
    bool processRunning(std::int64_t pid) override;
};

}  // namespace orvell
