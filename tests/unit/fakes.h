/*
 * Stands in for the web view, windows, devices and operating system, so that tests can see what
 * the program asked for and choose the answers it gets. Calls are appended to public lists or
 * counted, and nothing reaches a real page, socket or disk. Script completions and device
 * callbacks are stored, and the test plays the page or the device by calling them. FakeShell joins
 * the parts: it hands out pointers to its own web host and main window and owns the secondary
 * windows it makes, so it has to outlive the code that holds those pointers.
 */
#pragma once
// Recording fakes of the platform and service interfaces.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ports.h"
#include "bridge/web_host.h"
#include "app/shell.h"

namespace orvell::testing {

// Keeps scripts apart by the way they were sent: without an answer in `evaluated`, with a
// completion in `withCompletion`, as an async body in `asyncCalls`. No script runs, so code
// waiting for a result goes on when the test calls the stored completion itself.
struct FakeWebHost final : WebHost {
    std::vector<std::string> evaluated;
    std::vector<std::pair<std::string, ScriptCompletion>> withCompletion;
    std::vector<std::pair<std::string, ScriptCompletion>> asyncCalls;
    std::vector<std::pair<std::string, double>> loads;
    std::vector<std::pair<std::string, std::string>> htmlLoads;
    std::string uri = "https://cue.example/cue/";
    double zoom = 1.0;
    int reloads = 0;

    void evaluate(std::string s) override { evaluated.push_back(std::move(s)); }
    void evaluate(const std::string& s, ScriptCompletion done) override { withCompletion.emplace_back(s, std::move(done)); }
    void callAsync(const std::string& body, ScriptCompletion done) override { asyncCalls.emplace_back(body, std::move(done)); }
    void loadRequest(const std::string& url, double timeout) override { loads.emplace_back(url, timeout); }
    void loadHtml(const std::string& html, const std::string& base) override { htmlLoads.emplace_back(html, base); }
    void reload() override { ++reloads; }
    std::string currentUri() const override { return uri; }
    double pageZoom() const override { return zoom; }
    void setPageZoom(double f) override { zoom = f; }
    // Setting this to false overrides the two fields below: the frames then no longer count as the
    // server's and neither does the input, whatever those fields hold.
    bool serverPage = true;
    std::string foreignOrigin;  // a frame of another origin, when set
    bool inputInServer = true;   // the operator's latest input went to the server document's own frame
    bool showsServerPage() const override { return serverPage; }
    bool allFramesOfServer() const override { return serverPage && foreignOrigin.empty(); }
    bool inputInServerDocument() const override { return serverPage && inputInServer; }
    // A foreign main page is named before a foreign frame. The result is empty when the page is
    // the server's and no foreign frame is set.
    std::string originToName() const override { return serverPage ? foreignOrigin : "https://evil.example"; }
};

// close() and detachContent() only count. The owner hears nothing of a close from here, so a test
// playing the user has to call the owner's windowWillClose() itself, and `where` keeps its value
// after close().
struct FakeWindow final : WindowControl {
    std::string name = "Orvell";
    int pinCalls = 0;
    bool pinned = false;
    std::optional<Rect> where;  // the frame on the desktop, absent when not shown
    int closes = 0;
    int detaches = 0;
    std::string title() const override { return name; }
    void setTitle(const std::string& t) override { name = t; }
    // Counting calls as well as keeping the value tells an unpinned window from one that was never
    // asked, since `pinned` starts out false.
    void setPinned(bool p) override { ++pinCalls; pinned = p; }
    std::optional<Rect> frame() const override { return where; }
    void close() override { ++closes; }
    void detachContent() override { ++detaches; }
    int presents = 0;
    void present() override { ++presents; }
    // Covering stage windows leaving and covering again: "withdraw", "cover N".
    const MonitorLayout* layout = nullptr;
    std::vector<std::string> moves;
    // Clearing `where` makes frame() report no place, so code that looks for used monitors finds
    // this window on none of them.
    void withdraw() override {
        moves.push_back("withdraw");
        where.reset();
    }
    // at() throws for an index outside the layout, so a stale monitor number fails the test.
    // Without a layout, as for the main window, the move is recorded but the frame stays as it
    // was.
    void cover(int monitor) override {
        moves.push_back("cover " + std::to_string(monitor));
        if (layout) where = layout->monitors.at(static_cast<std::size_t>(monitor));
    }
};

// listen() returns `answer` for any port; set it before the call to have the service report
// something other than "ok".
struct FakeUdp final : UdpPort {
    std::vector<int> listens;
    std::vector<std::tuple<std::string, int, Bytes>> sends;
    std::string answer = "ok";
    std::string listen(std::uint16_t port) override { listens.push_back(port); return answer; }
    void send(const std::string& h, std::uint16_t p, const Bytes& d) override { sends.emplace_back(h, p, d); }
};

struct FakeArt final : ArtPort {
    int opens = 0;
    std::vector<std::pair<std::string, Bytes>> sends;
    std::string open() override { ++opens; return "ok"; }
    void send(const std::string& h, const Bytes& d) override { sends.emplace_back(h, d); }
    nlohmann::json ifaces() override {
        // json::array keeps the outer braces a list. The inner braces hold pairs that begin with a
        // string, which the library turns into one object, so the result is a list of one
        // interface.
        return nlohmann::json::array({{{"name", "eth0"}, {"ip", "127.0.0.2"}, {"bc", "127.255.255.255"}}});
    }
};

struct FakeAudio final : AudioPort {
    struct Start { std::string key, uid; std::int64_t ch0, n; };
    std::vector<Start> starts;
    std::vector<std::string> stops;
    int stopAlls = 0;
    int onPcmSets = 0;
    PcmCallback onPcm;
    nlohmann::json list() override { return nlohmann::json::array({{{"uid", "mic"}, {"name", "마이크"}}}); }
    nlohmann::json start(const std::string& k, const std::string& u, std::int64_t c, std::int64_t n) override {
        starts.push_back({k, u, c, n});
        // Every start succeeds and echoes the asked channel count as `ch`: a request with n = 2 is
        // answered with rate 48000 and ch 2.
        return {{"result", {{"rate", 48000}, {"ch", n}}}};
    }
    void stop(const std::string& k) override { stops.push_back(k); }
    void stopAll() override { ++stopAlls; }
    void setOnPcm(PcmCallback cb) override { ++onPcmSets; onPcm = std::move(cb); }
};

struct FakeVideo final : VideoDevices {
    nlohmann::json list() override { return nlohmann::json::array(); }
};

// Answers inside request() with `granted`, or, with `answerAtOnce` off, parks the callback in
// `pending` for a permission dialog still open. The test then calls the parked one with its own
// value; `granted` plays no part there.
struct FakeMic final : MicPermission {
    bool granted = true;
    std::vector<std::function<void(bool)>> pending;
    bool answerAtOnce = true;
    void request(std::function<void(bool)> answer) override {
        if (answerAtOnce) answer(granted);
        else pending.push_back(std::move(answer));
    }
};

struct FakeMidi final : MidiPort {
    int starts = 0;
    bool wiredAtStart = false;                   // both callbacks were set when start() ran
    std::function<void(FakeMidi&)> duringStart;  // what a device does while the service starts
    void start() override {
        ++starts;
        // Read before `duringStart` runs, so a callback set by that hook can't hide that the owner
        // wired it too late.
        wiredAtStart = onIn && onChange;
        if (duringStart) duringStart(*this);
    }
    nlohmann::json endpoints = nlohmann::json::array();
    std::vector<std::pair<std::string, Bytes>> sends;
    nlohmann::json list() override { return endpoints; }
    void send(const std::string& id, const Bytes& b) override { sends.emplace_back(id, b); }
};

// `calls` holds the order of launch and shutdown steps only. Opened addresses, alerts and
// secondary windows have lists of their own, so a test can compare `calls` exactly or look at its
// last entry.
struct FakeShell final : Shell {
    std::vector<std::string> calls;
    FakeWebHost webHost;
    FakeWindow mainWindow;
    WebViewConfig config;
    MainWindowConfig windowConfig;
    std::vector<std::string> opened;
    void beginActivity() override { calls.push_back("beginActivity"); }
    WebHost* createMainWebView(const WebViewConfig& c) override {
        calls.push_back("createMainWebView");
        config = c;
        return &webHost;
    }
    WindowControl* createMainWindow(WebHost*, const MainWindowConfig& c) override {
        calls.push_back("createMainWindow");
        windowConfig = c;
        return &mainWindow;
    }
    void activate() override { calls.push_back("activate"); }
    void terminate() override { calls.push_back("terminate"); }
    void openExternally(const std::string& uri) override { opened.push_back(uri); }

    // An alert's title is stored in `message` and its body in `text`, while a sheet has its only
    // text in `message`.
    struct Alert {
        std::string kind, message, text;
        std::vector<std::string> buttons;
        bool unbidden = false;
    };
    std::vector<Alert> alerts;
    int answer = 0;  // what a question is answered with, at once
    void alert(const std::string& title, const std::string& text) override { alerts.push_back({"alert", title, text, {}}); }
    void alertSheet(const std::string& text) override { alerts.push_back({"sheet", text, "", {"확인"}}); }
    // The callback runs before ask() returns, so the code under test must already be in a state to
    // take the answer.
    void ask(const Question& q, std::function<void(int)> answered) override {
        alerts.push_back({"ask", q.message, q.informative, q.buttons, q.unbidden});
        if (answered) answered(answer);
    }

    // Secondary windows: each one made is a FakeWindow placed where its description asks, or, while
    // `unplaced` is set, where a busy desktop has a new window before it placed it (absent: nowhere yet).
    MonitorLayout layout;
    // The nested optional tells three cases apart: outer empty places the window by its
    // description, outer set with an empty inner means no frame yet, and both set gives that exact
    // frame.
    std::optional<std::optional<Rect>> unplaced;
    struct Made {
        // Not owned: the test keeps the web view alive for as long as the window is used.
        WebHost* web;
        SecondaryWindowSpec spec;
        std::unique_ptr<FakeWindow> window;
    };
    std::vector<Made> made;
    MonitorLayout monitors() override { return layout; }
    WindowControl* createSecondaryWindow(WebHost* w, const SecondaryWindowSpec& spec) override {
        auto window = std::make_unique<FakeWindow>();
        window->name = spec.title;
        // Points at the shell's own layout, so when a test swaps monitors, a later cover() uses
        // the new arrangement.
        window->layout = &layout;
        // `unplaced` wins over the description, and a monitor to cover wins over a position. With
        // none of them the window has no frame.
        if (unplaced) window->where = *unplaced;
        else if (spec.coverMonitor) window->where = layout.monitors.at(*spec.coverMonitor);
        else if (spec.position) window->where = Rect{spec.position->x, spec.position->y, spec.width, spec.height};
        made.push_back({w, spec, std::move(window)});
        // The window lives on the heap, so this pointer stays good when `made` grows and moves its
        // entries.
        return made.back().window.get();
    }
};

// The lists don't feed each other: exists() looks in `existing`, readFile() in `files`, and
// neither a rename nor a write changes what those two report. A test that needs a file both
// present and readable sets both.
struct FakeSystem final : System {
    Environment env;
    std::string bundle = "/opt/show/Orvell.app";
    std::map<std::string, std::string> files;
    std::vector<std::string> existing;
    bool renameWorks = true;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::vector<std::string>> spawned;
    std::vector<std::pair<std::string, std::string>> written;

    Environment environment() override { return env; }
    std::string bundlePath() override { return bundle; }
    bool exists(const std::string& p) override {
        for (auto& e : existing) if (e == p) return true;
        return false;
    }
    bool rename(const std::string& a, const std::string& b) override {
        // Recorded before the result is given, so a refused rename shows up in `renames` too.
        renames.emplace_back(a, b);
        return renameWorks;
    }
    bool spawnDetached(const std::vector<std::string>& argv) override {
        spawned.push_back(argv);
        return true;
    }
    std::optional<std::string> readFile(const std::string& p) override {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    void writeFileAtomic(const std::string& p, const std::string& t) override { written.emplace_back(p, t); }
};

}  // namespace orvell::testing
