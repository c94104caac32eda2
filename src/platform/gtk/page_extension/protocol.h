#pragma once
// What the program and its page extension (the module the web engine loads into every page process) say
// to each other. Only the program can send these: a page's scripts have no way to post engine messages.
//
// program -> page   kTextsMessage  "(aayb)"  the texts, each as bytes, evaluated one by one in order in the
//                                            page's main frame; when the flag is set the last text's result
//                                            comes back as the reply
// page -> program   kResultMessage "(bbbbay)" reply: ok, is boolean, boolean value, is string, text (on
//                                            failure the exception's text)
// page -> program   kReadyMessage  none      the extension runs in this page (sent when the page is made
//                                            and again with every new document of its main frame)
// page -> program   kDocumentMessage "(ts)"  the main frame holds a new document: its number (counted up
//                                            per page) and its serialised origin ("null" when opaque);
//                                            sent before anything that document posts
// page -> program   kFramesMessage "(s)"     the first origin other than the server's among the page's
//                                            frames, or "" when every frame is the server's; sent when it
//                                            changes
// page -> program   kInputMessage  "(tb)"    the operator's input (a key, a click, a touch) reached a frame of
//                                            the page: the main frame's document number, and whether it was
//                                            that document's own frame while it is of the server's origin;
//                                            sent when that changes, before what the input sets going
// page -> program   kPostMessage   "(tss)"   a message the page posted: its document's number, the
//                                            handler ("native" or "midi") and the body as JSON
// page -> program   kDescriptorMessage "(s)" an open key a media source of the page process wants to
//                                            read; the reply, of the same name and "(b)", carries a
//                                            read-only descriptor of that file in its descriptor list when
//                                            the flag is true
//
// The extension's initialisation data is "(s)": the server's origin ("https://host[:port]").
namespace orvell::page_extension {

inline constexpr const char* kTextsMessage = "orvell.page.texts";
inline constexpr const char* kTextsFormat = "(aayb)";
inline constexpr const char* kResultMessage = "orvell.page.result";
inline constexpr const char* kResultFormat = "(bbbbay)";
inline constexpr const char* kReadyMessage = "orvell.page.ready";
inline constexpr const char* kDocumentMessage = "orvell.page.document";
inline constexpr const char* kDocumentFormat = "(ts)";
inline constexpr const char* kFramesMessage = "orvell.page.frames";
inline constexpr const char* kFramesFormat = "(s)";
inline constexpr const char* kInputMessage = "orvell.page.input";
inline constexpr const char* kInputFormat = "(tb)";
inline constexpr const char* kPostMessage = "orvell.page.post";
inline constexpr const char* kPostFormat = "(tss)";
inline constexpr const char* kDescriptorMessage = "orvell.page.descriptor";
inline constexpr const char* kDescriptorFormat = "(s)";
inline constexpr const char* kDescriptorReplyFormat = "(b)";
inline constexpr const char* kInitFormat = "(s)";

// Where the module lives, relative to the bundle folder. The engine loads every module of that folder,
// so it holds this one only.
inline constexpr const char* kFolder = "Resources/web-extensions";
inline constexpr const char* kFile = "page_callbacks.so";

}  // namespace orvell::page_extension
