/*
 * Builds the page that stands in for a failed load as one string of HTML with inline styles, so
 * showing it needs no further request. The error description goes through the escaper on its way
 * into the text.
 */
#include "web/offline_page.h"

namespace orvell {

// Each input byte is read once, so the & of an entity just written is not escaped again. UTF-8
// text passes unchanged, since its multi-byte sequences never contain these ASCII characters.
std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string offlinePageHtml(const std::string& errorDescription, const std::string& startUrl) {
    std::string page;
    page += "<html><body style=\"background:#1d1d1f;color:#e8e8ea;font:15px -apple-system;display:flex;"
            "align-items:center;justify-content:center;height:100vh;margin:0\">";
    page += "\n";
    page += "<div style=\"text-align:center\"><div style=\"font-size:42px\">🎭</div><h2>Orvell에 연결하지 못했어요</h2>";
    page += "\n";
    page += "<p style=\"color:#9a9aa2\">인터넷이나 홈페이지 연결을 확인해 주세요.<br>(";
    page += htmlEscape(errorDescription);
    page += ")</p>";
    page += "\n";
    page += "<button onclick=\"location.href='";
    page += startUrl;
    page += "'\" style=\"font-size:15px;padding:8px 18px;border-radius:8px\">다시 해 보기</button></div></body></html>";
    return page;
}

}  // namespace orvell
