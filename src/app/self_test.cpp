/*
 * Passes a successful result's text through and marks a failed one.
 */
#include "app/self_test.h"

namespace orvell {

std::string selfTestOutcome(const ScriptResult& result) {
    if (result.ok) return result.text;
    return "FAIL " + result.text;
}

}  // namespace orvell
