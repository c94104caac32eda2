// Feeds arbitrary handler names and message bodies to the dispatcher. The first input byte picks the
// handler; the rest is the body as the engine would hand it over (JSON text).
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "router/dispatcher.h"

namespace {
using namespace orvell;

// A page that always answers as the server's own, so checks on these answers never turn an input
// away. Scripts are only counted by size, never run.
struct NullWeb final : WebHost {
    std::size_t bytes = 0;
    void evaluate(std::string s) override { bytes += s.size(); }
    // The completion runs before this call returns, so the caller is re-entered while still inside
    // evaluate; callAsync instead drops its completion and never answers.
    void evaluate(const std::string& s, ScriptCompletion done) override { bytes += s.size(); done({true, "true", true, true, false}); }
    void callAsync(const std::string& s, ScriptCompletion) override { bytes += s.size(); }
    void loadRequest(const std::string&, double) override {}
    void loadHtml(const std::string&, const std::string&) override {}
    void reload() override {}
    std::string currentUri() const override { return "https://cue.example/cue/"; }
    double pageZoom() const override { return 1; }
    void setPageZoom(double) override {}
    bool showsServerPage() const override { return true; }
    bool allFramesOfServer() const override { return true; }
    bool inputInServerDocument() const override { return true; }
    std::string originToName() const override { return {}; }
};
struct Win final : WindowControl {
    std::string t = "🎭 플레이";
    std::string title() const override { return t; }
    void setTitle(const std::string& s) override { t = s; }
    void setPinned(bool) override {}
};
struct Udp final : UdpPort {
    std::string listen(std::uint16_t) override { return "ok"; }
    void send(const std::string&, std::uint16_t, const Bytes&) override {}
};
struct Art final : ArtPort {
    std::string open() override { return "ok"; }
    void send(const std::string&, const Bytes&) override {}
    nlohmann::json ifaces() override { return nlohmann::json::array(); }
};
struct Audio final : AudioPort {
    nlohmann::json list() override { return nlohmann::json::array(); }
    // Returns the caller's key as the result, so text from a message can travel back through the
    // reply path.
    nlohmann::json start(const std::string& k, const std::string&, std::int64_t, std::int64_t) override {
        return {{"result", k}};
    }
    void stop(const std::string&) override {}
    void stopAll() override {}
    // Calls back once, inside the setter, and keeps nothing: whatever the callback uses must be
    // ready before it is registered.
    void setOnPcm(PcmCallback cb) override { cb("k", "AAAA"); }
};
struct Midi final : MidiPort {
    nlohmann::json list() override { return nlohmann::json::array({{{"id", "o1"}, {"name", "x"}, {"type", "out"}}}); }
    void send(const std::string&, const Bytes&) override {}
};

// Members are destroyed in reverse order, so the dispatcher goes before the fakes its targets
// point to.
struct World {
    NullWeb web;
    Win window, bar;
    ManualMainQueue queue;
    Udp udp;
    Art art;
    Audio audio;
    Midi midi;
    std::vector<StageEntry> stage{{&bar, nullptr}};
    OpenKeys keys;
    struct Menus final : PageMenus {
        nlohmann::json defs = nlohmann::json::array();
        void menusDefined(nlohmann::json d) override { defs = std::move(d); }
    } menus;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::unique_ptr<Dispatcher> d;
    std::string file;
    ~World() { ::unlink(file.c_str()); }
    World() {
        char path[] = "/tmp/orvell-fuzz-XXXXXX";
        int fd = ::mkstemp(path);
        if (fd >= 0) {
            (void)!::write(fd, "0123456789abcdef", 16);
            ::close(fd);
        }
        // Read only after mkstemp, which writes the final name into the array. If it failed, the
        // key below is still entered, without a file made for it.
        file = path;
        keys.put("K", file);
        BridgeTargets t;
        t.web = &web;
        t.window = &window;
        t.queue = &queue;
        t.midi = &midi;
        t.udp = &udp;
        t.art = &art;
        t.audioIn = &audio;
        t.stageWins = &stage;
        t.openKeys = &keys;
        t.menus = &menus;
        t.alive = alive;
        d = std::make_unique<Dispatcher>(t);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first call and kept for all later ones: titles, keys and menus carry over, so
    // an outcome can depend on earlier inputs.
    static World world;
    // Without this, data[0] would read past the input and size - 1 would wrap round.
    if (size == 0) return 0;
    static const char* handlers[] = {"native", "midi", "other", ""};
    // A first byte of 6 gives 6 % 4 = 2, "other"; a one-byte input leaves the body empty.
    std::string handler = handlers[data[0] % 4];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    world.d->receive(handler, body);
    // Runs the work this message queued now, so that it isn't left for the next input.
    world.queue.runPending();
    return 0;
}
