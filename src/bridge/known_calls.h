#pragma once
// The page callbacks that come at stream rates (UDP, Art-Net, MIDI input, audio, chunks of opened files) have
// one fixed form each, with only their literal arguments changing. Compiling every such text anew costs the
// page far more than the call itself; and the engine's page stops, at each doubling of the number of texts
// it has evaluated, for longer each time (measured: 20 ms after 2^18 texts, 55 ms after 2^19, 0.7 s and 0.9 s
// after 2^21 and 2^22), so a show of any length would have its streams stop again and again. So the page
// extension recognises these forms and makes the very same call through a function
// compiled once per document. The function's body is the text's own expression with the literals replaced
// by parameters (in strict mode, so the page's function sees no caller of the program's own, as with a
// text), so the page sees the same property reads, the same call and the same arguments, in the same order; only texts that match a form exactly (no escapes, no other spacing) take that way, everything
// else is evaluated as text.
//
// Kept free of any engine type so that the matching is tested on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

struct KnownCallArg {
    bool isNumber = false;
    bool isBytes = false;
    std::string_view text;  // a string argument's characters (between the quotes), or a byte array's text
    double number = 0;
    std::vector<std::uint8_t> bytes;  // a byte array's values
};

// The longest byte array a form takes; a longer one (a large SysEx) is evaluated as text.
inline constexpr std::size_t kKnownCallMaxBytes = 64;

struct KnownCall {
    std::size_t form = 0;  // index into knownCallForms()
    std::vector<KnownCallArg> args;
    std::size_t arrayLength = 0;  // the length of its byte array, for a form that has one
};

struct KnownCallForm {
    const char* name;
    // The text with each literal marked: '\x01' a single-quoted string, '\x02' a decimal integer, '\x03' a
    // double-quoted string, '\x04' an array of byte values as the program writes one ("[144, 60, 100]").
    const char* pattern;
};

const std::vector<KnownCallForm>& knownCallForms();

// A function expression whose call with the arguments has the same effect and result as the text. A byte
// array is an array literal in its body, made of one parameter per byte (so `arrayLength` of them), so the
// page gets its array exactly as the text's literal makes it: there is one function per length.
std::string knownCallFunction(std::size_t form, std::size_t arrayLength = 0);

// The text's form and literal arguments, when it is exactly one of the forms.
std::optional<KnownCall> matchKnownCall(std::string_view text);

}  // namespace orvell
