#pragma once
// Reading arguments out of a message body. A key that is missing, or whose value is of another kind,
// counts as absent.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvell::args {

using nlohmann::json;

std::optional<std::string> text(const json& body, const char* key);
// Number or boolean; fractions cut toward zero; values beyond the range are clamped.
std::optional<std::int64_t> integer(const json& body, const char* key);
// Number or boolean, as a two's-complement unsigned value; used only for file offsets.
std::optional<std::uint64_t> unsignedInteger(const json& body, const char* key);
// Boolean, or a number equal to 0 or 1.
std::optional<bool> boolean(const json& body, const char* key);
const json* array(const json& body, const char* key);
// An array whose every element is a dictionary.
const json* arrayOfDictionaries(const json& body, const char* key);

// The integer value of one number-or-boolean value (used for MIDI data elements).
std::optional<std::int64_t> integerValue(const json& value);

}  // namespace orvell::args
