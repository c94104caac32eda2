#pragma once
// The update check's decisions: reading the manifest the server publishes, comparing its build with the
// running one, and the texts the operator sees. Pure functions; the network and the dialogs are elsewhere.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvell {

struct Manifest {
    std::int64_t build = 0;
    std::string name = "?";
    std::string notes;
};

// The body of a manifest request. A manifest is a JSON object; anything else (no body, not JSON, an array,
// a bare value) is absent. "build" is read from a JSON number cut toward zero (anything else counts as 0),
// "name" and "notes" from strings (else "?" and "").
std::optional<Manifest> parseManifest(const std::optional<std::string>& body);

// What one finished request asks of the program.
struct CheckOutcome {
    enum class Kind { Nothing, Offer, Alert };
    Kind kind = Kind::Nothing;
    std::int64_t build = 0;            // offer only: the build offered
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // offer only; the first one installs
};

// `body` and `error` as the transport gave them (either may be absent). The offer is made even on a quiet
// check; "current" and "failed" speak only when the operator asked. A body larger than kMaxManifestBytes
// is no manifest (the transport stops reading there too). `failedBuild`, the build whose swap failed before
// this launch, is not offered again by a quiet check: only the operator may ask for it once more.
CheckOutcome decideCheck(const std::optional<std::string>& body, const std::optional<std::string>& error,
                         bool quiet, std::int64_t build, const std::string& version,
                         std::optional<std::int64_t> failedBuild = std::nullopt);

// A manifest is a few hundred bytes; anything past this is not read, let alone parsed.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// Release notes as the offer shows them: at most this many lines and characters, cut with an ellipsis, so
// that the offer's buttons stay on the screen whatever the server sends.
inline constexpr std::size_t kMaxNotesLines = 12;
inline constexpr std::size_t kMaxNotesCharacters = 600;
std::string shortNotes(const std::string& notes);

inline constexpr const char* kInstallNow = "지금 업데이트";
inline constexpr const char* kLater = "나중에";
inline constexpr const char* kCurrentTitle = "최신 판이에요";
inline constexpr const char* kCheckFailedTitle = "업데이트 확인 실패";

std::string offerMessage(const std::string& name, const std::string& version);
std::string offerInformative(const std::string& notes);
std::string currentText(const std::string& version, std::int64_t build);
std::string checkFailedText(const std::optional<std::string>& error);

}  // namespace orvell
