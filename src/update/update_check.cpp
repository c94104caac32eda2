/*
 * Turns the answer to an update request into what the operator should see: nothing, an alert or an
 * offer. decideCheck() reads the body with parseManifest(), compares its build with the running
 * one and fills a CheckOutcome using the text helpers. Nothing here keeps state between calls, so
 * the quiet flag and the build that failed before are passed in each time.
 */
#include "update/update_check.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvell {

namespace {
std::int64_t buildFrom(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // The JSON library stores non-negative integers as unsigned, so values above the signed
        // maximum can occur; they are held at that maximum, since a plain cast would turn them
        // negative and make them look old.
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // 41.9 becomes 41 and -0.5 becomes 0.
        double d = std::trunc(value.get<double>());
        // Out of range saturates rather than wrapping: a huge build is still "newer", a hugely negative one not.
        if (!(d < 9223372036854775807.0)) return std::numeric_limits<std::int64_t>::max();
        if (!(d >= -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return 0;
}
}  // namespace

std::optional<Manifest> parseManifest(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    // Invalid UTF-8 or any other parse error gives a discarded value, never an exception.
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    // A discarded value is not an object either, so this one test covers broken JSON as well as
    // arrays and bare values.
    if (!doc.is_object()) return std::nullopt;
    Manifest m;
    if (auto it = doc.find("build"); it != doc.end()) m.build = buildFrom(*it);
    if (auto it = doc.find("name"); it != doc.end() && it->is_string()) m.name = it->get<std::string>();
    if (auto it = doc.find("notes"); it != doc.end() && it->is_string()) m.notes = it->get<std::string>();
    return m;
}

std::string offerMessage(const std::string& name, const std::string& version) {
    return "새 판 " + name + " 이 있어요 (지금 " + version + ")";
}

std::string shortNotes(const std::string& notes) {
    // Counted in characters of UTF-8 (lead bytes), so a cut never splits one; invalid bytes count as one each.
    std::string out;
    std::size_t lines = 1, characters = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(notes[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx and are copied without being counted: a
        // two-byte letter C3 A9 counts once, at C3.
        bool lead = (c & 0xC0) != 0x80;
        if (lead) {
            if (c == '\n' && ++lines > kMaxNotesLines) return out + "…";
            if (++characters > kMaxNotesCharacters) return out + "…";
        }
        out += notes[i];
    }
    return out;
}

std::string offerInformative(const std::string& notes) {
    return shortNotes(notes) + "\n\n[지금 업데이트] 를 누르면 받아서 바꿔 깔고 Orvell를 다시 켜요. 공연 중이면 나중에 해 주세요.";
}

std::string currentText(const std::string& version, std::int64_t build) {
    return "지금 판 " + version + " (" + std::to_string(build) + ") 이 가장 새 판이에요.";
}

std::string checkFailedText(const std::optional<std::string>& error) {
    return "사이트에 연결하지 못했어요. 인터넷을 확인해 주세요.\n" + error.value_or("");
}

CheckOutcome decideCheck(const std::optional<std::string>& body, const std::optional<std::string>& error,
                         bool quiet, std::int64_t build, const std::string& version,
                         std::optional<std::int64_t> failedBuild) {
    CheckOutcome out;
    // The size is checked before any parsing; a body of exactly 65536 bytes is still read.
    auto manifest = body && body->size() > kMaxManifestBytes ? std::nullopt : parseManifest(body);
    if (!manifest) {
        if (quiet) return out;
        out.kind = CheckOutcome::Kind::Alert;
        out.message = kCheckFailedTitle;
        out.informative = checkFailedText(error);
        return out;
    }
    if (manifest->build > build) {
        // An empty failedBuild equals no build. With 120 running and 121 failed before, a quiet
        // check passes over 121 but offers 122, and a check the operator asked for offers 121
        // again.
        if (quiet && failedBuild == manifest->build) return out;
        out.kind = CheckOutcome::Kind::Offer;
        out.message = offerMessage(manifest->name, version);
        out.informative = offerInformative(manifest->notes);
        // The order matters: Updater::checkUpdate() takes answer 0 as consent to install.
        out.buttons = {kInstallNow, kLater};
        // Handed on to the install, where installableBuild() refuses an archive signed for a
        // different build than the one offered.
        out.build = manifest->build;
        return out;
    }
    if (quiet) return out;
    out.kind = CheckOutcome::Kind::Alert;
    out.message = kCurrentTitle;
    out.informative = currentText(version, build);
    return out;
}

}  // namespace orvell
