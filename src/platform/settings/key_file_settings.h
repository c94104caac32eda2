#pragma once
// User settings in a key file under $XDG_CONFIG_HOME/orvell/, written atomically on every change. A write
// that fails (the folder read-only, the disk full) is said once on standard error; the settings are kept
// and written whole with the next change, or at the end (flush).
#include <optional>
#include <string>

extern "C" {
typedef struct _GKeyFile GKeyFile;
}

namespace orvell {

class KeyFileSettings {
public:
    // `folder` empty: $XDG_CONFIG_HOME/orvell (or ~/.config/orvell).
    explicit KeyFileSettings(std::string folder = {});
    ~KeyFileSettings();
    KeyFileSettings(const KeyFileSettings&) = delete;
    KeyFileSettings& operator=(const KeyFileSettings&) = delete;

    std::optional<int> getInt(const std::string& group, const std::string& key) const;
    std::optional<bool> getBool(const std::string& group, const std::string& key) const;
    void setInts(const std::string& group, std::initializer_list<std::pair<const char*, int>> values);
    void setBool(const std::string& group, const std::string& key, bool value);
    const std::string& path() const { return path_; }
    // Writes the settings where the last write failed (at the program's end, or destroyed).
    void flush() {
        if (unsaved_) save();
    }

private:
    void save();
    std::string path_;
    GKeyFile* file_;
    bool unsaved_ = false;  // the last write failed
};

}  // namespace orvell
