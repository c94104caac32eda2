#pragma once
// Every script text the shell evaluates in a page. The page-side functions are guarded, so a page without
// them evaluates each call harmlessly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvell {

// Compact JSON, non-ASCII written as itself. Absent when the value cannot be serialised (invalid UTF-8).
std::optional<std::string> compactJson(const nlohmann::json& value);

// Makes a page-supplied value safe between single quotes: backslash, quote and line terminators escaped.
// Ordinary values pass unchanged.
std::string jsStringContent(const std::string& value);

// "[144, 60, 100]"
std::string byteArrayText(const std::vector<std::uint8_t>& bytes);

std::optional<std::string> replyCall(std::int64_t id, const nlohmann::json& result);
// replyCall(id, {{"b64", base64 of bytes}}), made without a JSON value or a base64 text in between (a chunk of
// an opened file is a megabyte or more).
std::string chunkReplyCall(std::int64_t id, const std::vector<std::uint8_t>& bytes);
std::string midiInCall(const std::string& endpointId, const std::vector<std::uint8_t>& bytes,
                       std::int64_t timestampMs);
std::optional<std::string> midiListCall(const nlohmann::json& records);
std::string udpCall(const std::string& host, std::uint16_t port, const std::string& base64);
std::string artCall(const std::string& host, const std::string& base64);
std::string pcmCall(const std::string& captureKey, const std::string& pcmBase64);
std::optional<std::string> openCall(const nlohmann::json& fileRecords);
std::string menuRunCall(const std::string& commandId);
inline const char* closeCall() { return "window.close()"; }
std::string selfTestBody(const std::string& testScript);

// The injected "midi-shim" script: the resource's bytes, which must be valid UTF-8, with every "__VER__"
// replaced by the version. Absent when the resource is missing or not UTF-8.
std::optional<std::string> midiShimScript(const std::optional<std::string>& resourceBytes,
                                          const std::string& version);
bool isValidUtf8(const std::string& text);

}  // namespace orvell
