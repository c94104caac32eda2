// Program entry: launch values, the application object and its owner, the main loop.
#include <gtk/gtk.h>
#include <limits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/bundle.h"
#include "app/app_delegate.h"
#include "app/launch_values.h"
#include "platform/gtk/gtk_frame_watch.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_main_queue.h"
#include "platform/gtk/gtk_menu_host.h"
#include "platform/gtk/loop_sources.h"
#include "platform/gtk/loop_turns.h"
#include "platform/inhibit/bus_inhibitor.h"
#include "platform/instance_lock.h"
#include "platform/posix/posix_system.h"
#include "platform/settings/key_file_preferences.h"
#include "menus/menu_commands.h"
#include "platform/gtk/gtk_update.h"
#include "platform/update/exchange.h"
#include "platform/settings/key_file_settings.h"
#include "platform/alsa/alsa_midi.h"
#include "platform/jack/jack_midi.h"
#include "services/midi_select.h"
#include "platform/pulse/pulse_audio.h"
#include "platform/v4l2/v4l2_video.h"
#include "services/audio_in.h"
#include "services/art_net.h"
#include "services/midi.h"
#include "services/udp.h"
#include "files/file_system.h"
#include "files/worker.h"

namespace {


constexpr const char* kAppId = "app.orvell.Orvell";

struct Program;

// The owner's menu and update work and the menu host's events, given to the owner and the host at their
// construction. The menu commands and the updater that answer them need the owner (the menu commands the host
// too) and are made after them; until then (and after they are gone) a call does nothing.
struct ForwardedWork final : orvell::MenuWork, orvell::UpdateWork, orvell::MenuEvents {
    explicit ForwardedWork(Program* program) : p(program) {}
    void buildMenu() override;
    void setAwake(bool on) override;
    void releaseAwake() override;
    void checkUpdate(bool quiet) override;
    void doUpdate() override;
    void chosen(orvell::Command command, const std::optional<std::string>& commandId, int windowIndex) override;
    void windowsChanged() override;
    Program* p;
};

struct Program {
    // Another instance holds the single-instance lock but the bus did not lead to it: this launch starts
    // nothing.
    bool rival = false;
    orvell::LaunchValues values;
    std::string bundle;
    std::optional<std::string> shim;
    std::unique_ptr<orvell::KeyFileSettings> settings;
    std::unique_ptr<orvell::GtkMainQueue> queue;
    std::unique_ptr<orvell::GtkShell> shell;
    std::unique_ptr<orvell::PosixSystem> system;
    std::unique_ptr<orvell::FirstAvailableMidi> midiSystem;
    std::unique_ptr<orvell::Midi> midi;
    std::unique_ptr<orvell::PulseAudioSystem> audioSystem;
    std::unique_ptr<orvell::AudioIn> audioIn;
    std::unique_ptr<orvell::V4l2Video> video;
    std::unique_ptr<orvell::Udp> udp;
    std::unique_ptr<orvell::ArtNet> art;
    std::unique_ptr<orvell::PosixFileSystem> files;
    std::unique_ptr<orvell::ThreadWorker> fileWorker;
    ForwardedWork work{this};  // outlives the owner and the menu host
    std::shared_ptr<orvell::AppDelegate> delegate;
    std::unique_ptr<orvell::KeyFilePreferences> prefs;
    std::unique_ptr<orvell::GtkMenuHost> menuHost;
    std::unique_ptr<orvell::BusInhibitor> inhibitor;
    std::unique_ptr<orvell::MenuCommands> menus;
    std::unique_ptr<orvell::UpdateParts> updates;
};

void ForwardedWork::buildMenu() {
    if (p->menus) p->menus->buildMenu();
}
void ForwardedWork::setAwake(bool on) {
    if (p->menus) p->menus->setAwake(on);
}
void ForwardedWork::releaseAwake() {
    if (p->menus) p->menus->releaseAwake();
}
void ForwardedWork::checkUpdate(bool quiet) {
    if (p->updates && p->updates->updater) p->updates->updater->checkUpdate(quiet);
}
void ForwardedWork::doUpdate() {
    if (p->updates && p->updates->updater) p->updates->updater->doUpdate();
}
void ForwardedWork::chosen(orvell::Command command, const std::optional<std::string>& commandId, int windowIndex) {
    if (p->menus) p->menus->perform(command, commandId, windowIndex);
}
void ForwardedWork::windowsChanged() {
    if (p->menus) p->menus->windowsChanged();
}

GtkWindow* mainGtkWindow(Program* p) {
    if (!p->delegate || !p->delegate->mainWindow()) return nullptr;
    return static_cast<orvell::GtkWindowControl*>(p->delegate->mainWindow())->window();
}

WebKitWebView* mainGtkView(Program* p) {
    if (!p->delegate || !p->delegate->mainWeb()) return nullptr;
    return static_cast<orvell::GtkWebHost*>(p->delegate->mainWeb())->view();
}

void onStartup(GApplication* gapp, gpointer data) noexcept {
    auto* p = static_cast<Program*>(data);
    if (p->rival) return;
    orvell::loop_sources::timeEvents();
    p->settings = std::make_unique<orvell::KeyFileSettings>();
    p->queue = std::make_unique<orvell::GtkMainQueue>();
    p->shell = std::make_unique<orvell::GtkShell>(GTK_APPLICATION(gapp), *p->settings, *p->queue,
                                                  orvell::parseHostSetting(p->values.HOST), ORVELL_TRUST_CERT);
    orvell::watchReturningWindows(GTK_APPLICATION(gapp));
    p->system = std::make_unique<orvell::PosixSystem>(p->bundle);
    // MIDI on the ALSA sequencer, else on JACK: a running server, or the first one started later (the
    // service stays empty until then).
    std::vector<std::unique_ptr<orvell::MidiSystem>> candidates;
    candidates.push_back(std::make_unique<orvell::AlsaMidiSystem>());
    candidates.push_back(std::make_unique<orvell::JackMidiSystem>(orvell::JackMidiSystem::Absent::Wait));
    p->midiSystem = std::make_unique<orvell::FirstAvailableMidi>(std::move(candidates));
    p->midi = std::make_unique<orvell::Midi>(*p->midiSystem, *p->queue);
    p->audioSystem = std::make_unique<orvell::PulseAudioSystem>();
    p->audioIn = std::make_unique<orvell::AudioIn>(*p->audioSystem, *p->queue);
    p->video = std::make_unique<orvell::V4l2Video>();
    p->udp = std::make_unique<orvell::Udp>();
    p->art = std::make_unique<orvell::ArtNet>();
    orvell::Services services;
    services.midi = p->midi.get();
    services.udp = p->udp.get();
    services.audioIn = p->audioIn.get();
    services.video = p->video.get();
    services.art = p->art.get();
    p->files = std::make_unique<orvell::PosixFileSystem>();
    p->fileWorker = std::make_unique<orvell::ThreadWorker>("orvell.files");
    services.files = p->files.get();
    services.fileWorker = p->fileWorker.get();
    p->delegate = std::make_shared<orvell::AppDelegate>(p->values, *p->shell, *p->system, *p->queue, services,
                                                        p->shim, orvell::OwnerWork{&p->work, &p->work, {}});
    // Menus, keep-awake and view commands; they read the stored keep-awake setting into the owner.
    GtkApplication* gtkApp = GTK_APPLICATION(gapp);
    p->prefs = std::make_unique<orvell::KeyFilePreferences>(*p->settings);
    p->menuHost = std::make_unique<orvell::GtkMenuHost>(
        gtkApp, p->work, [p] { return mainGtkWindow(p); }, [p] { return mainGtkView(p); },
        [p](GtkWindow* window, orvell::ViewCommand command) {
            return p->shell ? p->shell->viewCommandAnswer(window, command) : orvell::ViewCommandAnswer::Apply;
        });
    p->inhibitor = std::make_unique<orvell::BusInhibitor>(kAppId, [p] { return mainGtkWindow(p); });
    p->inhibitor->start(g_application_get_dbus_connection(gapp));
    // Idle suspend is held for the whole run, whatever the keep-awake setting: a show must not stop.
    p->inhibitor->holdSuspend(orvell::kRunReason);
    p->menus = std::make_unique<orvell::MenuCommands>(*p->delegate, *p->shell, *p->menuHost, *p->inhibitor,
                                                      *p->prefs);
    p->menus->attach();
    p->shell->setDelegate(p->delegate);
    p->updates = orvell::setUpUpdates(gapp, p->delegate, *p->shell, *p->system, *p->queue, ORVELL_TRUST_CERT,
                                      ORVELL_UPDATE_PUBKEY);
    // Launching may end in a relaunch from the renamed bundle; then nothing holds the application and it
    // ends by itself once the quit request is handled.
    g_application_hold(gapp);
    p->delegate->applicationDidFinishLaunching();
    orvell::updatesLaunched(*p->updates, *p->queue, mainGtkWindow(p));
    g_application_release(gapp);
}

void onActivate(GApplication*, gpointer data) noexcept {
    auto* p = static_cast<Program*>(data);
    if (p->shell) p->shell->activate();
}

// Files of this launch, or of a later one forwarded by the running instance, in the order given.
void onOpen(GApplication*, GFile** files, gint count, gchar*, gpointer data) noexcept {
    auto* p = static_cast<Program*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
    }
    try {
        if (p->delegate) p->delegate->openURLs(uris);
        else if (p->shell) p->shell->activate();
    } catch (...) {
    }
}

void onShutdown(GApplication*, gpointer data) noexcept {
    auto* p = static_cast<Program*>(data);
    if (p->delegate) p->delegate->applicationWillTerminate();
    // The program ends without destructors: settings a failed write left unwritten are written now.
    if (p->settings) p->settings->flush();
}

}  // namespace

int main(int argc, char** argv) {
    // The update swap's one atomic step, run by the program it replaces: nothing else of the program starts.
    if (const char* exchange = std::getenv(orvell::kExchangeVariable); exchange && std::string(exchange) == "1")
        return orvell::exchangeMain(argc, argv);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Window levels and placement need X11 (XWayland on Wayland desktops).
    gdk_set_allowed_backends("x11,*");
    g_set_prgname("orvell");
    g_set_application_name("Orvell");
    // The installed icon, named after the application id like the desktop entry.
    gtk_window_set_default_icon_name("app.orvell.Orvell");

    orvell::loop_turns::start("turn", "");

    Program program;
    program.bundle = orvell::bundleFolder();
    program.values = orvell::makeLaunchValues(ORVELL_HOST, orvell::readWholeFile(program.bundle + "/Info.json"),
                                              ORVELL_UPDATE_JSON, ORVELL_UPDATE_ZIP);
    program.shim = orvell::readWholeFile(program.bundle + "/Resources/midi-shim.js");

    GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_OPEN);
    orvell::InstanceLock lock(std::string(kAppId) + ".lock");
    program.rival = !lock.owned();
    g_signal_connect(app, "startup", G_CALLBACK(onStartup), &program);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &program);
    g_signal_connect(app, "open", G_CALLBACK(onOpen), &program);
    g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), &program);

    // Arguments are files to open, never options. They go to the running instance when there is one.
    std::vector<GFile*> files;
    for (int i = 1; i < argc; ++i) files.push_back(g_file_new_for_commandline_arg(argv[i]));
    int status = 0;
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        g_error_free(error);
        status = 1;
    } else if (program.rival && !g_application_get_is_remote(G_APPLICATION(app))) {
        // One runs, but not on this bus (it lost its bus, or this is another one): starting a second would
        // compete for its ports, and files cannot reach it without a bus.
        std::fprintf(stderr, "orvell: Orvell is already running but cannot be reached over the session bus%s\n",
                     files.empty() ? "." : "; the files given here cannot be handed to it.");
        status = 1;
    } else {
        if (!files.empty()) {
            g_application_open(G_APPLICATION(app), files.data(), static_cast<gint>(files.size()), "");
            // A second launch only forwards its files over D-Bus: make sure they left before it ends.
            if (g_application_get_is_remote(G_APPLICATION(app))) {
                if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
                    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
        }
        char* only[] = {argv[0], nullptr};
        if (!g_application_get_is_remote(G_APPLICATION(app)) || files.empty())
            status = g_application_run(G_APPLICATION(app), 1, only);
    }
    for (GFile* f : files) g_object_unref(f);
    // The termination hook has run (shutdown). End here without tearing down the web engine and the
    // services: their threads are still running, and library teardown racing them can hang the exit.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
