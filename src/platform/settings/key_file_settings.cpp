/*
 * Keeps the settings in one GKeyFile in memory, read once when constructed. Getters look only at
 * that copy; setters change it and then rewrite the whole file through save(). A failed write
 * leaves unsaved_ set, which flush() in the header checks, so the destructor tries once more
 * before the copy is freed.
 */
#include "platform/settings/key_file_settings.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>

namespace orvell {

KeyFileSettings::KeyFileSettings(std::string folder) : file_(g_key_file_new()) {
    if (folder.empty()) {
        gchar* f = g_build_filename(g_get_user_config_dir(), "orvell", nullptr);
        folder = f;
        g_free(f);
    }
    path_ = folder + "/settings.ini";
    // The result is ignored: with no file yet, the copy stays empty and getters answer nullopt.
    // Comments in the file are loaded too, so a later save writes them back.
    g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

KeyFileSettings::~KeyFileSettings() {
    // A change that could not be written when it was made is not lost at the end.
    flush();
    g_key_file_free(file_);
}

std::optional<int> KeyFileSettings::getInt(const std::string& group, const std::string& key) const {
    GError* error = nullptr;
    int v = g_key_file_get_integer(file_, group.c_str(), key.c_str(), &error);
    // The error, not the value, tells a missing or malformed entry apart, since GLib returns 0 for
    // those as well as for a stored 0.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return v;
}

std::optional<bool> KeyFileSettings::getBool(const std::string& group, const std::string& key) const {
    GError* error = nullptr;
    gboolean v = g_key_file_get_boolean(file_, group.c_str(), key.c_str(), &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return v != FALSE;
}

void KeyFileSettings::setInts(const std::string& group, std::initializer_list<std::pair<const char*, int>> values) {
    // All values go in before the single save, so a group such as a position and size reaches the
    // disk together.
    for (const auto& [key, value] : values) g_key_file_set_integer(file_, group.c_str(), key, value);
    save();
}

void KeyFileSettings::setBool(const std::string& group, const std::string& key, bool value) {
    g_key_file_set_boolean(file_, group.c_str(), key.c_str(), value);
    save();
}

void KeyFileSettings::save() {
    gchar* folder = g_path_get_dirname(path_.c_str());
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    // g_key_file_save_to_file writes a temporary beside the file and renames it into place.
    GError* error = nullptr;
    if (g_key_file_save_to_file(file_, path_.c_str(), &error)) {
        unsaved_ = false;
        return;
    }
    // unsaved_ still holds the previous outcome here, so a run of failures prints one message; a
    // successful write resets it.
    if (!unsaved_)
        std::fprintf(stderr, "orvell: the settings could not be written to %s (%s); they are kept, and written with "
                     "the next change or at the end\n", path_.c_str(), error ? error->message : "unknown error");
    if (error) g_error_free(error);
    unsaved_ = true;
}

}  // namespace orvell
