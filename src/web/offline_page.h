#pragma once
#include <string>

namespace orvell {

std::string htmlEscape(const std::string& text);
// The page shown in place of a load that failed; the description is escaped for HTML.
std::string offlinePageHtml(const std::string& errorDescription, const std::string& startUrl);

}  // namespace orvell
