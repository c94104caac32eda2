#pragma once
// The user's remembered choices in the settings key file, group "defaults".
#include "menus/preferences.h"
#include "platform/settings/key_file_settings.h"

namespace orvell {

class KeyFilePreferences final : public Preferences {
public:
    explicit KeyFilePreferences(KeyFileSettings& settings) : settings_(settings) {}
    std::optional<bool> boolValue(const std::string& key) const override { return settings_.getBool("defaults", key); }
    void setBool(const std::string& key, bool value) override { settings_.setBool("defaults", key, value); }

private:
    KeyFileSettings& settings_;
};

}  // namespace orvell
