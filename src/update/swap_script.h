#pragma once
// The swap that puts a new build in the place of the installed one: the detached script that waits for this
// process to end, exchanges the bundles and starts the new build, the environment it starts it with, and
// the outcome it leaves for the next launch when the new build does not start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace orvell {

// The new build must show its main window within this time, or the swap puts the old one back.
inline constexpr int kStartSeconds = 30;
// Set for the relaunched program: the file it creates once its main window is shown.
inline constexpr const char* kStartedVariable = "ORVELL_UPDATE_STARTED";
// Set for the swap's own use of the program: exchange the two paths given as arguments, nothing else.
inline constexpr const char* kExchangeVariable = "ORVELL_EXCHANGE";

// What the swap left for the next launch: "failed BUILD" on the first line, the reason on the second.
struct SwapOutcome {
    std::int64_t build = 0;
    std::string reason;
};
std::optional<SwapOutcome> parseSwapOutcome(const std::optional<std::string>& text);

// The swap script: waits for `pid` to end (a zombie counts as ended), moves the new bundle beside the
// installed one (a rename on the same file system, else a copy), flushes it to disk, exchanges the two in
// one atomic step (the program's exchange mode), and starts the new build. The old bundle stays until the
// new build has shown its main window within kStartSeconds; otherwise the new one is stopped, the old one
// exchanged back and started, and the outcome written to the result file for that launch to report. Paths
// arrive as $1 (installed), $2 (new), $3 (work folder), $4 (result file), $5 (build), never in the text.
std::string swapScript(std::int64_t pid);
std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp, const std::string& resultFile, std::int64_t build);
// This process's environment for the relaunched program, without the variables that ask for an install or
// belong to one swap.
std::vector<std::string> relaunchEnvironment(const Environment& env);

}  // namespace orvell
