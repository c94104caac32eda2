/*
 * Takes JSON messages from the page and routes them by handler and `op` to the ports held in t_,
 * many of which may be null. Requests that expect an answer carry an `id`, which goes back with
 * the result through evaluate(); malformed ones are mostly dropped without a reply. File reads and
 * microphone starts finish later: their work hops to another thread or waits for permission, then
 * returns through the main queue. Such late work carries a weak `alive` token and checks it before
 * touching the dispatcher.
 */
#include "router/dispatcher.h"

#include <algorithm>

#include "bridge/args.h"
#include "bridge/base64.h"
#include "bridge/callbacks.h"
#include "bridge/text_repair.h"
#include "files/read_chunk.h"
#include "web/new_windows.h"

namespace orvell {

using nlohmann::json;

namespace {
// Out-of-range numbers are refused before the cast, which would otherwise wrap them: 65536 would
// turn into port 0.
std::optional<std::uint16_t> portIn(std::optional<std::int64_t> port) {
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}
}  // namespace

void Dispatcher::receive(std::string_view handler, std::string_view bodyJson) noexcept {
    try {
        json body = json::parse(bodyJson, nullptr, false);
        // A page string may hold an unpaired surrogate (a title cut inside an emoji); strict JSON refuses
        // it, and the page would wait for an answer for ever. Such characters become U+FFFD instead.
        if (body.is_discarded()) body = json::parse(repairJsonText(bodyJson), nullptr, false);
        if (body.is_discarded()) return;
        dispatch(handler, body);
    } catch (...) {
        // A message must never take the program down; anything unexpected drops it like a malformed one.
    }
}

// The body must be an object with a text `op`. A missing `id` becomes 0 for native messages, while
// midi messages read their own `id` as text later.
void Dispatcher::dispatch(std::string_view handler, const json& body) {
    if (!body.is_object()) return;
    auto op = args::text(body, "op");
    if (!op) return;
    if (handler == "native") {
        native(*op, args::integer(body, "id").value_or(0), body);
    } else if (handler == "midi") {
        midiOp(*op, body);
    }
}

// replyCall may yield no script for a result, and then nothing is sent.
void Dispatcher::reply(const json& result, std::int64_t id) {
    if (!t_.web) return;
    if (auto call = replyCall(id, result)) t_.web->evaluate(*call);
}

// With no MIDI port object an empty list is still pushed, so the page hears back either way. The
// list travels by its own call, not as a reply to an id.
void Dispatcher::pushMidiList() {
    if (!t_.web) return;
    json list = t_.midi ? t_.midi->list() : json::array();
    if (auto call = midiListCall(list)) t_.web->evaluate(*call);
}

// The callback can outlive this object inside the audio input, so the token is tested first; the
// order of the `||` keeps t_ from being read once it has expired.
PcmCallback Dispatcher::pcmCallback() {
    std::weak_ptr<void> alive = t_.alive;
    return [this, alive](const std::string& key, const std::string& pcm) {
        if (alive.expired() || !t_.web) return;
        t_.web->evaluate(pcmCall(key, pcm));
    };
}

void Dispatcher::native(const std::string& op, std::int64_t id, const json& body) {
    if (op == "pin") {
        // A message without `on` pins; the reply gives the state asked for, even when no play bar
        // window is open.
        bool on = args::boolean(body, "on").value_or(true);
        if (t_.stageWins) {
            for (const auto& entry : *t_.stageWins)
                if (entry.window && entry.window->title() == kPlayBarTitle) entry.window->setPinned(on);
        }
        reply({{"result", on}}, id);
    } else if (op == "readFile") {
        readFile(id, body);
    } else if (op == "udpListen") {
        auto port = args::integer(body, "port").value_or(0);
        // Answered with an error text rather than dropped, unlike a bad port in udpSend, which has
        // no reply at all. A missing port counts as 0 and is passed on to listen().
        if (port < 0 || port > 65535) {
            reply({{"result", "error: port " + std::to_string(port) + " is outside 0-65535"}}, id);
            return;
        }
        std::string result = t_.udp ? t_.udp->listen(static_cast<std::uint16_t>(port)) : "error: UDP unavailable";
        reply({{"result", result}}, id);
    } else if (op == "udpSend") {
        auto host = args::text(body, "host");
        auto port = portIn(args::integer(body, "port"));
        auto b64 = args::text(body, "b64");
        if (!host || !port || !b64) return;
        auto bytes = base64Decode(*b64);
        if (bytes && t_.udp) t_.udp->send(*host, *port, *bytes);
    } else if (op == "artOpen") {
        reply({{"result", t_.art ? t_.art->open() : std::string("error: socket")}}, id);
    } else if (op == "artIfaces") {
        reply({{"result", t_.art ? t_.art->ifaces() : json::array()}}, id);
    } else if (op == "artSend") {
        auto host = args::text(body, "host");
        auto b64 = args::text(body, "b64");
        if (!host || !b64) return;
        auto bytes = base64Decode(*b64);
        if (bytes && t_.art) t_.art->send(*host, *bytes);
    } else if (op == "audioInputs") {
        reply({{"result", t_.audioIn ? t_.audioIn->list() : json::array()}}, id);
    } else if (op == "videoInputs") {
        reply({{"result", t_.video ? t_.video->list() : json::array()}}, id);
    } else if (op == "micStart") {
        micStart(id, body);
    } else if (op == "title") {
        auto text = args::text(body, "t");
        if (!text || !t_.window) return;
        // An empty text gives the bare program name; "Act 1" gives "Orvell — Act 1".
        t_.window->setTitle(text->empty() ? std::string("Orvell") : "Orvell — " + *text);
    } else if (op == "menu") {
        auto defs = args::arrayOfDictionaries(body, "defs");
        if (!defs) return;
        if (t_.menus) t_.menus->menusDefined(std::move(*defs));
    } else if (op == "micStop") {
        auto key = args::text(body, "key");
        if (key && t_.audioIn) t_.audioIn->stop(*key);
    } else if (op == "micStopAll") {
        if (t_.audioIn) t_.audioIn->stopAll();
    } else if (op == "script") {
        // There is no AppleScript engine on this system; say so instead of pretending it ran.
        if (!args::text(body, "src")) return;
        reply({{"error", kScriptUnavailable}}, id);
    }
}

void Dispatcher::readFile(std::int64_t id, const json& body) {
    auto key = args::text(body, "key");
    if (!key) return;
    std::uint64_t off = args::unsignedInteger(body, "off").value_or(0);
    std::int64_t len = args::integer(body, "len").value_or(0);
    // The page names a key, not a path; a key that openKeys does not know gets the error reply and
    // nothing is read.
    auto path = t_.openKeys ? t_.openKeys->file(*key) : std::nullopt;
    if (!path) {
        reply({{"error", kReadFileError}}, id);
        return;
    }
    if (t_.fileWorker && t_.queue) {
        // A chunk of a megabyte takes milliseconds to read and encode, longer from a slow disk: that is the
        // worker's, and the main thread only hands the finished reply over. Chunks answer in the order
        // asked, since the worker and the queue both keep it.
        std::weak_ptr<void> alive = t_.alive;
        // Copied here so that the worker uses its own pointer and does not read t_ from its
        // thread; `this` is only passed along there.
        MainQueue* queue = t_.queue;
        t_.fileWorker->run([this, alive, queue, id, path = *path, off, len] {
            auto bytes = readChunk(path, off, len);
            // An empty string stands for a failed read, so the queued task can tell failure from a
            // finished call without a second flag.
            std::string call = bytes ? chunkReplyCall(id, *bytes) : std::string();
            queue->post([this, alive, id, call = std::move(call)]() mutable {
                if (alive.expired()) return;
                if (call.empty()) reply({{"error", kReadFileError}}, id);
                else if (t_.web) t_.web->evaluate(std::move(call));   // a megabyte and more: never copied
            });
        });
        return;
    }
    // Without a worker or a queue the same read happens right here, and the caller waits for it.
    auto bytes = readChunk(*path, off, len);
    if (!bytes) {
        reply({{"error", kReadFileError}}, id);
        return;
    }
    if (t_.web) t_.web->evaluate(chunkReplyCall(id, *bytes));
}

void Dispatcher::micStart(std::int64_t id, const json& body) {
    auto key = args::text(body, "key");
    if (!key) return;
    std::string uid = args::text(body, "uid").value_or("");
    // A negative channel is raised to 0, so -2 starts at channel 0; the count `n` is passed on as
    // given, or 1 when missing.
    std::int64_t ch0 = std::max<std::int64_t>(args::integer(body, "ch").value_or(0), 0);
    std::int64_t n = args::integer(body, "n").value_or(1);
    // Set before permission is asked, so the receiver is in place by the time start() can deliver
    // sound.
    if (t_.audioIn) t_.audioIn->setOnPcm(pcmCallback());
    if (!t_.queue) return;

    std::weak_ptr<void> alive = t_.alive;
    MainQueue* queue = t_.queue;
    auto answer = [this, alive, queue, id, key = *key, uid, ch0, n](bool granted) {
        // The answer may come on any thread: only the main-queue task touches the owner.
        queue->post([this, alive, id, key, uid, ch0, n, granted] {
            if (alive.expired()) return;
            if (!granted) {
                reply({{"error", kMicDenied}}, id);
                return;
            }
            // The audio input is looked up when the permission answer arrives, not when it was
            // asked for, because the wait may be long.
            json result = t_.audioIn ? t_.audioIn->start(key, uid, ch0, n)
                                     : json{{"error", "소리 부품을 못 찾았어요"}};
            reply(result, id);
        });
    };
    if (t_.mic) {
        t_.mic->request(answer);
    } else {
        // With no permission port, access counts as granted, and the start still goes through the
        // queue like any other.
        answer(true);
    }
}

void Dispatcher::midiOp(const std::string& op, const json& body) {
    if (op == "list") {
        pushMidiList();
    } else if (op == "send") {
        // Here `id` is text and names the target handed to send(); no reply is given.
        auto id = args::text(body, "id");
        auto data = args::array(body, "data");
        if (!id || !data) return;
        Bytes bytes;
        bytes.reserve(data->size());
        for (const auto& element : *data) {
            // Only the low eight bits are kept, so 300 becomes 44 and -1 becomes 255. An element
            // that yields no integer is skipped, which makes the message shorter.
            if (auto v = args::integerValue(element)) bytes.push_back(static_cast<std::uint8_t>(*v & 0xFF));
        }
        if (t_.midi) t_.midi->send(*id, bytes);
    }
}

}  // namespace orvell
