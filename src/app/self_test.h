#pragma once
// Self-test mode: an outside harness names a script in ONDIX_TEST; it runs once in the loaded page and its
// outcome is written to ONDIX_TEST_OUT (standard output by default).
#include <string>

#include "bridge/web_host.h"

namespace orvell {

inline constexpr double kSelfTestDelaySeconds = 3.0;
inline constexpr const char* kDefaultTestOut = "/dev/stdout";

// The returned value's text on success ("ERR …" when the script threw, caught inside the page), or
// "FAIL " and the engine's description when the call itself failed.
std::string selfTestOutcome(const ScriptResult& result);

}  // namespace orvell
