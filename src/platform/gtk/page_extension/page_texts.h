#pragma once
// The program's messages of page-callback texts, evaluated in a page's main frame while its document is the
// server's: many texts per message, the known call forms through functions compiled once per document,
// and the last text's result as the reply when asked for.
#include <webkit2/webkit-web-extension.h>

namespace orvell::page_extension {

// The page's "user-message-received" handler: takes the texts messages, leaves every other message alone.
gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept;

}  // namespace orvell::page_extension
