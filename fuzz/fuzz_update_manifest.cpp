// Feeds arbitrary server answers to the update check and the signature reader: the manifest and the
// .minisig file come from the network, so no input may crash or hang them. The same for what an archive's
// Info.json and the swap's result file may hold.
#include <cstdint>
#include <string>

#include "update/minisign.h"
#include "update/update_check.h"
#include "update/install_rules.h"
#include "update/swap_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (bool quiet : {false, true}) (void)orvell::decideCheck(text, std::nullopt, quiet, 14, "1.4");
    (void)orvell::shortNotes(text);
    (void)orvell::signedBuild(text);
    (void)orvell::bundleBuild(text);
    (void)orvell::parseSwapOutcome(text);
    (void)orvell::minisign::parseSignature(text);
    (void)orvell::minisign::parsePublicKey(text);
    (void)orvell::minisign::verify("message", text, "RWTGXGP6kQ/xV0/soRLoaC6QmKViWSM8O9E552HjW5CnUka3xQKcxH27");
    return 0;
}
