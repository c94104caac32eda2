#include "update/swap_script.h"

#include "update/install_rules.h"

namespace orvell {

std::optional<SwapOutcome> parseSwapOutcome(const std::optional<std::string>& text) {
    if (!text || text->rfind("failed ", 0) != 0) return std::nullopt;
    auto nl = text->find('\n');
    std::string first = text->substr(7, nl == std::string::npos ? std::string::npos : nl - 7);
    auto build = decimalNumber(first);
    if (!build) return std::nullopt;
    SwapOutcome out;
    out.build = *build;
    if (nl != std::string::npos) {
        out.reason = text->substr(nl + 1);
        while (!out.reason.empty() && (out.reason.back() == '\n' || out.reason.back() == '\r')) out.reason.pop_back();
    }
    return out;
}

std::string swapScript(std::int64_t pid) {
    // The installed bundle is never away: the new one is placed beside it and flushed to disk, then the two
    // change places in one atomic exchange. The old one stays beside it until the new build has shown its
    // window; a new build that does not is stopped and the old one exchanged back.
    const std::string start = std::to_string(kStartSeconds * 5);
    return "app=$1 fresh=$2 work=$3 result=$4 build=$5\n"
           "ended() { s=$(cat \"/proc/$1/stat\" 2>/dev/null) || return 0; s=${s##*\")\"}; s=${s# }; "
           "[ \"${s%% *}\" = Z ]; }\n"
           "failed() {\n"
           "  echo \"orvell update: $1\" >&2\n"
           "  mkdir -p -- \"${result%/*}\" && printf 'failed %s\\n%s\\n' \"$build\" \"$1\" >\"$result.part\" &&\n"
           "    mv -f -- \"$result.part\" \"$result\"\n"
           "}\n"
           "exchange() { " + std::string(kExchangeVariable) + "=1 \"$1/orvell\" \"$2\" \"$3\"; }\n"
           "while ! ended " + std::to_string(pid) + "; do sleep 0.3; done\n"
           // The new build reports its window inside the old bundle's folder: a launch clears stale work
           // folders, but never the folder of a swap that still runs.
           "stage=\"$app.old-$$\"; ready=\"$stage/.started\"\n"
           "rm -rf -- \"$stage\"\n"
           "if ! mv -- \"$fresh\" \"$stage\"; then\n"
           "  rm -rf -- \"$stage\"\n"
           "  failed 'the new build could not be placed beside the installed one'\n"
           "  \"$app/orvell\" </dev/null &\n"
           "elif ! sync -f -- \"$stage\" || ! exchange \"$app\" \"$stage\" \"$app\"; then\n"
           "  rm -rf -- \"$stage\"\n"
           "  failed 'the new build could not take the place of the installed one'\n"
           "  \"$app/orvell\" </dev/null &\n"
           "else\n"
           "  sync -f -- \"$app\"\n"
           "  " + std::string(kStartedVariable) + "=\"$ready\" \"$app/orvell\" </dev/null & child=$!\n"
           "  i=0\n"
           "  while [ ! -e \"$ready\" ] && ! ended $child && [ $i -lt " + start + " ]; do sleep 0.2; i=$((i+1)); done\n"
           "  if [ -e \"$ready\" ]; then\n"
           "    rm -rf -- \"$stage\"\n"
           "  else\n"
           "    kill $child 2>/dev/null; i=0\n"
           "    while ! ended $child && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done\n"
           "    kill -9 $child 2>/dev/null\n"
           "    if exchange \"$stage\" \"$stage\" \"$app\"; then\n"
           "      rm -f -- \"$app/.started\"; sync -f -- \"$app\"; rm -rf -- \"$stage\"\n"
           "    fi\n"
           "    failed 'the new build did not show its window within " + std::to_string(kStartSeconds) + " seconds'\n"
           "    \"$app/orvell\" </dev/null &\n"
           "  fi\n"
           "fi\n"
           "rm -rf -- \"$work\"\n";
}

std::vector<std::string> swapCommand(std::int64_t pid, const std::string& installed, const std::string& fresh,
                                     const std::string& temp, const std::string& resultFile, std::int64_t build) {
    return {"/bin/sh", "-c", swapScript(pid), "sh", installed, fresh, temp, resultFile, std::to_string(build)};
}

std::vector<std::string> relaunchEnvironment(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        if (name != "ONDIX_UPDATE_NOW" && name != kStartedVariable && name != kExchangeVariable)
            out.push_back(name + "=" + value);
    return out;
}

}  // namespace orvell
