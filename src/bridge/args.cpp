/*
 * Turns loosely typed JSON values into C++ ones, giving an absent result instead of an error. The
 * keyed readers look their value up with find; integer and unsignedInteger share integerValue for
 * the conversion, so booleans and clamping behave alike in both.
 */
#include "bridge/args.h"

#include <cmath>
#include <limits>

namespace orvell::args {

namespace {
// The pointer refers into the body, so it lasts only as long as the body lives unchanged.
const json* find(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// NaN fails every comparison, so the negated test below sends it to the maximum instead of into
// the cast, which would be undefined for it.
std::int64_t clampDouble(double d) {
    double t = std::trunc(d);
    // 2^63 is exactly representable; anything at or above it is out of range.
    if (!(t < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}
}  // namespace

std::optional<std::int64_t> integerValue(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // The JSON library counts unsigned numbers as integers too; they are left to the next branch,
    // where a value above the signed range can be clamped.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) return clampDouble(v.get<double>());
    return std::nullopt;
}

std::optional<std::string> text(const json& body, const char* key) {
    auto v = find(body, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> integer(const json& body, const char* key) {
    auto v = find(body, key);
    if (!v) return std::nullopt;
    return integerValue(*v);
}

std::optional<std::uint64_t> unsignedInteger(const json& body, const char* key) {
    auto v = find(body, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Non-negative fractions are handled here because integerValue would clamp them at the signed
    // maximum, half of this range. 2.9 gives 2, and -0.5 is cut to negative zero, which passes the
    // test and gives 0.
    if (v->is_number_float()) {
        double t = std::trunc(v->get<double>());
        if (t >= 0) {
            if (!(t < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(t);
        }
    }
    auto i = integerValue(*v);
    if (!i) return std::nullopt;
    // The cast wraps negative values: -1 becomes 18446744073709551615.
    return static_cast<std::uint64_t>(*i);
}

std::optional<bool> boolean(const json& body, const char* key) {
    auto v = find(body, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    // 1 and 1.0 both give true; 2 falls through and counts as absent.
    if (v->is_number()) {
        double d = v->get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
    }
    return std::nullopt;
}

const json* array(const json& body, const char* key) {
    auto v = find(body, key);
    return v && v->is_array() ? v : nullptr;
}

const json* arrayOfDictionaries(const json& body, const char* key) {
    auto v = array(body, key);
    if (!v) return nullptr;
    // One element of another kind rejects the whole array, while an empty array passes.
    for (const auto& e : *v)
        if (!e.is_object()) return nullptr;
    return v;
}

}  // namespace orvell::args
