#pragma once
// The user's remembered choices (the key file of the settings folder); tests use a map.
#include <optional>
#include <string>

namespace orvell {

class Preferences {
public:
    virtual ~Preferences() = default;
    // The stored value when it is a boolean; absent when missing or of another kind.
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
};

}  // namespace orvell
