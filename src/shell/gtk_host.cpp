#include "shell/gtk_host.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include "diagnostics/panic_hook.hpp"
#include "shell/gtk_pages.hpp"
#include "shell/recording_paths.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace quil::shell {
namespace {

constexpr const char* kAppId = "com.quil.desktop";
constexpr const char* kPageScheme = "quil";
constexpr const char* kRecordingScheme = "quil-rec";
constexpr const char* kCallHandler = "quil";
// Calls without the right key are never answered, so their replies are
// held; past this many the oldest is let go (its page sees `undefined`).
constexpr size_t kMaxHeldDroppedCalls = 1024;
// A closed byte range is read into memory; larger asks get a shorter part.
constexpr uint64_t kMaxRangeRead = 8ull << 20;
// Events for a page still loading wait for it; past this many the oldest
// is let go (the page reads its state on load anyway).
constexpr size_t kMaxEventsWhileLoading = 256;
// X11 sends pointer motion to any window that selects it, focused or not.
constexpr auto kHoverEvents = GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;

// Runs a GTK callback body; nothing may unwind into GLib's C frames.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    diagnostics::report_caught_panic(std::current_exception());
  }
}

// The set-up failed: the process ends through the fatal-error hook, which
// records this exception (throwing out of a noexcept function terminates
// with the exception current).
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic ignored "-Wterminate"
#endif
[[noreturn]] void fail_setup(const std::string& error) noexcept {
  throw std::runtime_error("Failed to setup app: " + error);
}
#pragma GCC diagnostic pop

std::string new_call_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source failed for the call key");
  }
  return util::hex_encode(std::span<const uint8_t>(bytes));
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------
// Scheme responses

struct Header {
  const char* name;
  std::string value;
};

void respond(WebKitURISchemeRequest* request, guint status, const std::string& content_type, GInputStream* body,
             gint64 length, const std::vector<Header>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The MIME type alone here; the header keeps parameters such as charset.
  std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& header : headers) soup_message_headers_append(soup_headers, header.name, header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, guint status, const std::string& content_type,
                   std::string body, const std::vector<Header>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond(request, status, content_type, stream, static_cast<gint64>(g_bytes_get_size(bytes)), headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_status(WebKitURISchemeRequest* request, guint status, std::vector<Header> headers = {}) {
  const char* phrase = soup_status_get_phrase(status);
  respond_bytes(request, status, "text/plain; charset=utf-8", phrase != nullptr ? phrase : "", headers);
}

std::string content_type_of(const std::filesystem::path& path) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime != nullptr ? mime : "application/octet-stream";
  g_free(mime);
  g_free(type);
  return out;
}

// ---------------------------------------------------------------------------
// The host

class HostWindow;

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(App& app, GtkHostOptions options) : app_(app), options_(std::move(options)), key_(new_call_key()) {}

  App& app() { return app_; }
  const GtkHostOptions& options() const { return options_; }
  bool alive() const { return alive_.load(); }

  int run(const char* program);
  void activate();
  void request_quit();

  // Page calls (main thread). window: the label of the window whose page
  // called, known from the view the message came through, never from the page.
  void receive_call(const std::string& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // Schemes (main thread).
  void serve_page_asset(WebKitURISchemeRequest* request);
  void serve_recording(WebKitURISchemeRequest* request);

 private:
  // A call's way back to its page. WebKit reads a reply's value through the
  // script context it handed the call's message in (its own, shared one); a
  // value made in any other context is read with the wrong engine and
  // corrupts the heap. So each reply keeps the context its message came in,
  // and answers with one string of JSON, which the page parses: no object
  // graph for WebKit to walk on the main thread.
  struct HeldReply {
    WebKitScriptMessageReply* reply;  // one reference of ours
    JSCContext* context;              // one reference of ours
  };

  struct PendingCall {
    std::string window;
    std::string cmd;
    nlohmann::json args;
    HeldReply reply;
  };

  void install_main_executor();
  void post(std::function<void()> f);
  static gboolean drain_posted(gpointer self);
  void run_posted();
  void create_windows();
  void serve(const std::string& window, const std::string& cmd, nlohmann::json args, HeldReply reply);
  void answer(uint64_t id, Reply reply);
  static void release(HeldReply held);
  void hold_dropped(WebKitScriptMessageReply* reply);
  void deliver_event(const std::string& target, const std::string& event, const std::string& script);

 public:
  // Main thread: gives the window its web view, loading its page, unless it
  // has one; the view joins the web process of any other live view.
  void ensure_view(HostWindow& window);
  std::chrono::milliseconds hidden_view_lifetime() const { return options_.hidden_view_lifetime; }
  // Main thread: a window's view was released; when none is left, the
  // program rests in the tray.
  void view_released();

 private:
  void shutdown();
  static gboolean trim_heap_again(gpointer self);

  App& app_;
  GtkHostOptions options_;
  const std::string key_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool devtools_ = false;
  std::vector<std::shared_ptr<HostWindow>> windows_;
  bool activated_ = false;
  bool ready_ = false;  // the set-up has returned: calls are served
  bool quitting_ = false;
  std::atomic<bool> alive_{true};  // GTK objects usable; false once the loop has ended
  uint64_t next_reply_ = 1;
  std::unordered_map<uint64_t, HeldReply> replies_;
  std::deque<WebKitScriptMessageReply*> dropped_;
  std::vector<PendingCall> pending_;
  ListenerId page_sink_ = 0;

  // The main-thread queue: open while the loop runs, then work runs in place.
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool loop_open_ = true;
  guint drain_source_ = 0;
  guint trim_source_ = 0;
};

// One window and, while it is shown or was hidden only lately, its web
// view. Operations run on the main thread; once the loop has ended they
// answer that the window is gone.
class HostWindow final : public Window {
 public:
  HostWindow(App& app, Host& host, const WindowEntry& entry, GtkWindow* window)
      : app_(app), host_(host), entry_(entry), label_(entry.label), resizable_(entry.resizable), window_(window),
        size_request_{entry.width, entry.height} {}

  const std::string& label() const override { return label_; }
  const WindowEntry& entry() const { return entry_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The address the page was at when its view was released (its route: the
  // meeting or section the user had open), once; empty when there is none.
  std::string take_released_uri() { return std::exchange(released_uri_, {}); }
  // Main thread, at exit: the widget to destroy; later operations fail.
  GtkWidget* forget() {
    cancel_release();
    waiting_.clear();
    GtkWidget* widget = GTK_WIDGET(window_);
    window_ = nullptr;
    view_ = nullptr;
    return widget;
  }

  // Main thread: the host made this window's view (its page now loads).
  void adopt_view(WebKitWebView* view) {
    view_ = view;
    loading_ = true;
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(view_), size_request_.first, size_request_.second);
    if (hover_) gtk_widget_add_events(GTK_WIDGET(view_), kHoverEvents);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<HostWindow*>(self)->page_live();
                     }),
                     this);
    if (window_ != nullptr && !gtk_widget_get_visible(GTK_WIDGET(window_))) schedule_release();
  }

  // Main thread: runs the script in the page, once it has loaded; without a
  // view it is dropped, unless the event wakes the page.
  void deliver(const std::string& event, const std::string& script) {
    if (window_ == nullptr) return;
    if (view_ == nullptr) {
      if (!event_wakes_page(label_, event)) return;
      host_.ensure_view(*this);
    }
    if (loading_) {
      waiting_.push_back(script);
      if (waiting_.size() > kMaxEventsWhileLoading) waiting_.pop_front();
      return;
    }
    run_script(script);
  }

  // Main thread, from the window's own "show" and "hide" signals, whatever
  // showed or hid it.
  void shown() {
    cancel_release();
    host_.ensure_view(*this);
  }
  void hidden() {
    if (view_ != nullptr) schedule_release();
  }

  std::expected<void, std::string> show() override {
    return on_main([&] {
      host_.ensure_view(*this);
      gtk_widget_show(GTK_WIDGET(window_));
    });
  }
  std::expected<void, std::string> hide() override {
    return on_main([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  std::expected<void, std::string> set_focus() override {
    return on_main([&] {
      host_.ensure_view(*this);  // presenting a hidden window shows it
      gtk_window_present(window_);
    });
  }
  std::expected<void, std::string> set_size(double width, double height) override {
    if (!(width >= 1 && height >= 1 && width < 1e5 && height < 1e5)) {
      return std::unexpected(fmt::format("invalid window size {}x{}", width, height));
    }
    int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    return on_main([&] {
      // A fixed-size window takes its size from its content's request.
      size_request_ = {w, h};
      if (!resizable_ && view_ != nullptr) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
      gtk_window_resize(window_, w, h);
    });
  }
  std::expected<void, std::string> set_position(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("invalid window position"));
    return on_main([&] {
      gtk_window_move(window_, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    });
  }
  bool is_visible() const override {
    bool visible = false;
    app_.run_on_main([&] { visible = window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); });
    return visible;
  }
  std::expected<std::pair<double, double>, std::string> outer_position() override {
    std::pair<double, double> at;
    auto done = on_main([&] {
      // GTK answers in logical pixels; the frame's corner as the window manager placed it.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      int x = 0, y = 0;
      if (gdk != nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      } else {
        gtk_window_get_position(window_, &x, &y);
      }
      double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      at = {x * scale, y * scale};
    });
    if (!done) return std::unexpected(done.error());
    return at;
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor() override {
    return monitor([](GdkDisplay* display, GdkWindow* window) {
      return window != nullptr ? gdk_display_get_monitor_at_window(display, window) : nullptr;
    });
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
    return monitor([](GdkDisplay* display, GdkWindow*) {
      // Without a RandR primary, X11 reports none; the first monitor stands in.
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
    });
  }
  std::expected<void, std::string> begin_move_drag() override {
    return on_main([&] {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    });
  }
  std::expected<void, std::string> enable_hover_without_focus() override {
    return on_main([&] {
      hover_ = true;  // a view made later selects them too
      for (GtkWidget* widget : {GTK_WIDGET(window_), GTK_WIDGET(view_)}) {
        if (widget == nullptr) continue;
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (gdk != nullptr) {
          gdk_window_set_events(gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | kHoverEvents));
        } else {
          gtk_widget_add_events(widget, kHoverEvents);
        }
      }
    });
  }

  // Main thread: the page has loaded, or has made a call, which shows its
  // script runs and listens. Events waiting go first, and from now on every
  // event is run at once, so one sent before a call's answer reaches the page
  // before that answer does.
  void page_live() {
    if (!loading_) return;  // later navigations deliver as they go
    loading_ = false;
    std::deque<std::string> ready = std::move(waiting_);
    waiting_.clear();
    for (const auto& script : ready) run_script(script);
    // A hidden window's view lives for its lifetime from here: a page woken
    // by an event counts its time once it has heard the event.
    if (window_ != nullptr && !gtk_widget_get_visible(GTK_WIDGET(window_))) schedule_release();
  }

 private:
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void schedule_release() {
    if (release_source_ != 0) return;
    auto lifetime = static_cast<guint>(std::max<int64_t>(0, host_.hidden_view_lifetime().count()));
    release_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, lifetime, &HostWindow::release_due, this, nullptr);
  }

  void cancel_release() {
    if (release_source_ != 0) g_source_remove(release_source_);
    release_source_ = 0;
  }

  // Hidden long enough: the view goes, and with it its page (and the web
  // process, when no other view uses it). A page still loading keeps its
  // view until it has loaded and run the events waiting for it (page_live
  // then counts the lifetime again): on a busy machine a woken page can
  // take longer to load than the lifetime, and its events were lost.
  static gboolean release_due(gpointer data) {
    auto* self = static_cast<HostWindow*>(data);
    self->release_source_ = 0;
    guarded([&] {
      if (self->window_ == nullptr || self->view_ == nullptr || gtk_widget_get_visible(GTK_WIDGET(self->window_))) {
        return;
      }
      if (self->loading_) return;
      WebKitWebView* view = self->view_;
      const gchar* at = webkit_web_view_get_uri(view);
      self->released_uri_ = at != nullptr && std::string_view(at).starts_with(std::string(kPageOrigin) + "/") ? at : "";
      self->view_ = nullptr;
      self->loading_ = false;
      self->waiting_.clear();
      gtk_widget_destroy(GTK_WIDGET(view));
      self->host_.view_released();
    });
    return G_SOURCE_REMOVE;
  }

  template <class F>
  std::expected<void, std::string> on_main(F&& f) {
    bool gone = false;
    app_.run_on_main([&] {
      if (window_ == nullptr) {
        gone = true;
        return;
      }
      f();
    });
    if (gone) return std::unexpected(fmt::format("window {} is gone", label_));
    return {};
  }

  template <class Pick>
  std::expected<std::optional<Monitor>, std::string> monitor(Pick pick) {
    std::optional<Monitor> found;
    auto done = on_main([&] {
      GtkWidget* widget = GTK_WIDGET(window_);
      GdkMonitor* monitor = pick(gtk_widget_get_display(widget), gtk_widget_get_window(widget));
      if (monitor == nullptr) return;
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      double scale = gdk_monitor_get_scale_factor(monitor);
      found = Monitor{geometry.width * scale, geometry.height * scale, scale, geometry.x * scale, geometry.y * scale};
    });
    if (!done) return std::unexpected(done.error());
    return found;
  }

  App& app_;
  Host& host_;
  const WindowEntry entry_;
  const std::string label_;
  const bool resizable_;
  GtkWindow* window_;
  WebKitWebView* view_ = nullptr;
  std::pair<int, int> size_request_;
  bool hover_ = false;
  bool loading_ = false;
  std::deque<std::string> waiting_;  // events for the page, until it has loaded
  guint release_source_ = 0;
  std::string released_uri_;
};

// ---------------------------------------------------------------------------
// GTK and WebKit callbacks

void on_activate(GtkApplication*, gpointer host) {
  guarded([&] { static_cast<Host*>(host)->activate(); });  // a failed set-up ends the process inside
}

// Each window's views get their own content manager, so the handler knows
// which window a call came from.
struct CallSource {
  Host* host;
  std::string window;
};

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* source = static_cast<CallSource*>(data);
  guarded([&] { source->host->receive_call(source->window, value, reply); });
  return TRUE;
}

void on_page_asset(WebKitURISchemeRequest* request, gpointer host) {
  guarded([&] { static_cast<Host*>(host)->serve_page_asset(request); });
}

void on_recording(WebKitURISchemeRequest* request, gpointer host) {
  guarded([&] { static_cast<Host*>(host)->serve_recording(request); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

struct CloseTarget {
  Host* host;
  bool is_main;
};

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* target = static_cast<CloseTarget*>(data);
  guarded([&] {
    const auto& hides = target->host->options().close_hides_main;
    if (target->is_main && !(hides && hides(target->host->app()))) {
      target->host->app().request_exit();
    } else {
      gtk_widget_hide(widget);
    }
  });
  return TRUE;  // never destroyed by the platform: the app decides
}

// ---------------------------------------------------------------------------
// Host

int Host::run(const char* program) {
  // Unique on the session bus: a start while a copy runs activates that
  // copy (which shows its main window) and this run ends at once with 0.
  gtk_app_ = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(on_activate), this);
  // The program's own options are not GTK's: GApplication sees none.
  std::array<char*, 2> args{const_cast<char*>(program), nullptr};
  int status = g_application_run(G_APPLICATION(gtk_app_), 1, args.data());
  shutdown();
  return status;
}

void Host::activate() {
  if (activated_) {
    // Another start of the program asked this copy to come forward: the
    // main window shows and is raised, even when it was hidden in the tray.
    if (auto main = app_.window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
    return;
  }
  activated_ = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  // The pages come from memory: no browser caches, and no spare web process
  // kept once the last view has gone (the browser model keeps one cached).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  context_ = context;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kPageScheme, kRecordingScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_asset, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kRecordingScheme, on_recording, this, nullptr);

  create_windows();
  install_main_executor();
  auto self = shared_from_this();
  app_.set_exit_handler([self] {
    if (self->app_.on_main_thread()) {
      self->request_quit();
    } else {
      self->app_.post_main([self] { self->request_quit(); });
    }
  });
  page_sink_ = app_.add_page_sink([self](const std::string& target, const std::string& event,
                                         const std::string& payload) {
    std::string script = event_script(event, payload);
    if (self->app_.on_main_thread()) {
      self->deliver_event(target, event, script);
    } else {
      self->app_.post_main([self, target, event, script] { self->deliver_event(target, event, script); });
    }
  });

  std::expected<void, std::string> setup_result;
  try {
    if (options_.setup) setup_result = options_.setup(app_);
  } catch (const std::exception& e) {
    setup_result = std::unexpected(std::string(e.what()));
  } catch (...) {
    setup_result = std::unexpected(std::string("unknown error"));
  }
  if (!setup_result) fail_setup(setup_result.error());

  ready_ = true;
  std::vector<PendingCall> early = std::move(pending_);
  for (auto& call : early) serve(call.window, call.cmd, std::move(call.args), call.reply);
}

void Host::create_windows() {
  const char* devtools_env = std::getenv("QUIL_DEVTOOLS");
  devtools_ = devtools_env != nullptr && std::string_view(devtools_env) == "1";
  for (const WindowEntry& entry : window_table()) {
    GtkWidget* widget = gtk_application_window_new(gtk_app_);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, entry.title.c_str());
    gtk_window_set_role(window, entry.label.c_str());  // WM_WINDOW_ROLE: window-manager rules can tell them apart
    gtk_window_set_default_size(window, entry.width, entry.height);
    if (entry.min_size) {
      GdkGeometry hints{};
      hints.min_width = entry.min_size->first;
      hints.min_height = entry.min_size->second;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, entry.decorations);
    gtk_window_set_resizable(window, entry.resizable);
    gtk_window_set_keep_above(window, entry.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, entry.skip_taskbar);
    gtk_window_set_accept_focus(window, entry.focused);
    gtk_window_set_focus_on_map(window, entry.focused);
    // Shadows: an undecorated GTK 3 window draws none, and a decorated one
    // gets the window manager's, so `shadow` follows from `decorations`.
    if (entry.transparent) {
      GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
      if (rgba != nullptr) gtk_widget_set_visual(widget, rgba);
      gtk_widget_set_app_paintable(widget, TRUE);
    }

    auto* close = new CloseTarget{this, entry.label == "main"};
    g_signal_connect_data(widget, "delete-event", G_CALLBACK(on_delete), close,
                          [](gpointer data, GClosure*) { delete static_cast<CloseTarget*>(data); },
                          GConnectFlags{});
    // Realised now, so a hidden window already has a monitor and an X window.
    gtk_widget_realize(widget);

    auto handle = std::make_shared<HostWindow>(app_, *this, entry, window);
    // Should anything destroy the window early, its handle stops using it.
    auto forget = +[](GtkWidget*, gpointer w) { static_cast<HostWindow*>(w)->forget(); };
    g_signal_connect(widget, "destroy", G_CALLBACK(forget), handle.get());
    // Whatever shows or hides the window (the app, the window manager, a
    // close button), its view follows.
    g_signal_connect(widget, "show", G_CALLBACK(+[](GtkWidget*, gpointer w) {
                       guarded([&] { static_cast<HostWindow*>(w)->shown(); });
                     }),
                     handle.get());
    g_signal_connect(widget, "hide", G_CALLBACK(+[](GtkWidget*, gpointer w) {
                       guarded([&] { static_cast<HostWindow*>(w)->hidden(); });
                     }),
                     handle.get());
    if (entry.visible) {
      ensure_view(*handle);
      gtk_widget_show(widget);
      if (entry.focused) gtk_window_present(window);
    }
    windows_.push_back(handle);
    app_.add_window(handle);
  }
}

void Host::ensure_view(HostWindow& host_window) {
  if (host_window.view() != nullptr || host_window.window() == nullptr || !alive()) return;
  const WindowEntry& entry = host_window.entry();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::quil", G_CALLBACK(on_call),
                        new CallSource{this, entry.label},
                        [](gpointer data, GClosure*) { delete static_cast<CallSource*>(data); }, GConnectFlags{});
  std::string init = init_script(entry.label, key_);
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // A view related to a live one runs in that view's web process, so the
  // pages share one process instead of each starting its own. Each keeps
  // its own content manager: the handler knows its window by it.
  WebKitWebView* related = nullptr;
  for (const auto& other : windows_) {
    if (other.get() != &host_window && other->view() != nullptr) related = other->view();
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools_);
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  content, "settings", settings, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (entry.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(host_window.window()), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  host_window.adopt_view(view);
  // A page shown again returns where the user left it.
  std::string uri = host_window.take_released_uri();
  if (uri.empty()) uri = std::string(kPageOrigin) + entry.page;
  webkit_web_view_load_uri(view, uri.c_str());
}

// The heap the pages' calls and the start-up's work freed stays with the
// process (glibc keeps freed memory of every thread's arena for reuse), tens
// of megabytes on a large store: once the program rests in the tray it is
// given back, now and once more after the work still running has ended.
void Host::view_released() {
  for (const auto& window : windows_) {
    if (window->view() != nullptr) return;
  }
  ::malloc_trim(0);
  if (trim_source_ == 0) {
    auto again = static_cast<guint>(std::clamp<int64_t>(5 * options_.hidden_view_lifetime.count(), 0, G_MAXUINT));
    trim_source_ = g_timeout_add_full(G_PRIORITY_LOW, again, &Host::trim_heap_again, this, nullptr);
  }
}

gboolean Host::trim_heap_again(gpointer data) {
  auto* self = static_cast<Host*>(data);
  self->trim_source_ = 0;
  guarded([&] {
    for (const auto& window : self->windows_) {
      if (window->view() != nullptr) return;
    }
    ::malloc_trim(0);
  });
  return G_SOURCE_REMOVE;
}

void Host::install_main_executor() {
  std::weak_ptr<Host> weak = weak_from_this();
  app_.set_main_executor(
      [weak](std::function<void()> f) {
        if (auto self = weak.lock()) {
          self->post(std::move(f));
        } else {
          f();
        }
      },
      std::this_thread::get_id());
}

void Host::post(std::function<void()> f) {
  {
    std::lock_guard lock(posted_mutex_);
    if (loop_open_) {
      posted_.push_back(std::move(f));
      if (drain_source_ == 0) {
        drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Host::drain_posted, this, nullptr);
      }
      return;
    }
  }
  f();  // the loop has ended: nothing would run it
}

gboolean Host::drain_posted(gpointer self) {
  static_cast<Host*>(self)->run_posted();
  return G_SOURCE_REMOVE;
}

void Host::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(posted_mutex_);
    batch.swap(posted_);
    drain_source_ = 0;
  }
  for (auto& f : batch) guarded(f);
}

void Host::request_quit() {
  if (!alive() || quitting_) return;
  quitting_ = true;
  if (options_.on_exit_requested) guarded([&] { options_.on_exit_requested(app_); });
  g_application_quit(G_APPLICATION(gtk_app_));
}

void Host::receive_call(const std::string& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  nlohmann::json call;
  if (gchar* text = jsc_value_to_json(value, 0); text != nullptr) {
    call = util::parse_json(text).value_or(nlohmann::json());
    g_free(text);
  }
  bool key_ok = call.is_object() && call.contains("key") && call["key"].is_string() &&
                same_secret(call["key"].get_ref<const std::string&>(), key_);
  if (!key_ok) {
    std::fprintf(stderr, "[Shell] dropped a page call without the right call key\n");
    hold_dropped(reply);
    return;
  }
  for (const auto& entry : windows_) {
    if (entry->label() == window) entry->page_live();
  }
  HeldReply held{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  std::string cmd = call.contains("cmd") && call["cmd"].is_string() ? call["cmd"].get<std::string>() : "";
  nlohmann::json args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
  if (!ready_) {  // a nested loop inside the set-up (a dialog) delivered it early
    pending_.push_back({window, std::move(cmd), std::move(args), held});
    return;
  }
  serve(window, cmd, std::move(args), held);
}

void Host::serve(const std::string& window, const std::string& cmd, nlohmann::json args, HeldReply reply) {
  uint64_t id = next_reply_++;
  replies_.emplace(id, reply);
  auto self = shared_from_this();
  bool known = app_.dispatch(cmd, std::move(args), [self, id](Reply answer) {
    if (self->app_.on_main_thread()) {
      self->answer(id, std::move(answer));
    } else {
      self->app_.post_main([self, id, answer = std::move(answer)]() mutable { self->answer(id, std::move(answer)); });
    }
  }, CallOrigin::page(window));
  if (!known) answer(id, std::unexpected(unknown_command_error(cmd)));
}

void Host::answer(uint64_t id, Reply reply) {
  if (!alive()) return;
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  HeldReply target = it->second;
  replies_.erase(it);
  OrderedJson body = OrderedJson::object();
  if (reply) {
    body["ok"] = true;
    body["value"] = std::move(*reply);
  } else {
    body["ok"] = false;
    body["error"] = reply.error().text();
    body["kind"] = error_kind_name(reply.error().kind);
    if (!reply.error().code.empty()) body["code"] = reply.error().code;
  }
  // compact_json writes valid UTF-8 with every control character escaped,
  // so the text holds no NUL.
  std::string text = compact_json(body);
  JSCValue* value = jsc_value_new_string(target.context, text.c_str());
  webkit_script_message_reply_return_value(target.reply, value);
  g_object_unref(value);
  release(target);
}

void Host::release(HeldReply held) {
  webkit_script_message_reply_unref(held.reply);
  g_object_unref(held.context);
}

void Host::hold_dropped(WebKitScriptMessageReply* reply) {
  dropped_.push_back(webkit_script_message_reply_ref(reply));
  if (dropped_.size() > kMaxHeldDroppedCalls) {
    webkit_script_message_reply_unref(dropped_.front());
    dropped_.pop_front();
  }
}

void Host::deliver_event(const std::string& target, const std::string& event, const std::string& script) {
  if (!alive()) return;
  for (const auto& window : windows_) {
    if (target.empty() || window->label() == target) window->deliver(event, script);
  }
}

void Host::serve_page_asset(WebKitURISchemeRequest* request) {
  auto encoded = path_in_origin(webkit_uri_scheme_request_get_uri(request), kPageOrigin);
  auto path = encoded ? percent_decode(*encoded) : std::nullopt;
  auto asset = path && options_.assets ? options_.assets(*path) : std::nullopt;
  if (!asset) {
    respond_status(request, SOUP_STATUS_NOT_FOUND);
    return;
  }
  std::vector<Header> headers;
  if (!options_.content_security_policy.empty()) {
    headers.push_back({"Content-Security-Policy", options_.content_security_policy});
  }
  respond_bytes(request, SOUP_STATUS_OK, asset->mime, std::move(asset->body), headers);
}

void Host::serve_recording(WebKitURISchemeRequest* request) {
  // Pages of the application's own origin may also fetch() a recording.
  const Header allow_origin{"Access-Control-Allow-Origin", std::string(kPageOrigin)};
  auto encoded = path_in_origin(webkit_uri_scheme_request_get_uri(request), kRecordingOrigin);
  auto file = [&]() -> std::expected<RecordingFile, RecordingRefusal> {
    if (!encoded) return std::unexpected(RecordingRefusal::Forbidden);
    return open_recording(*encoded, options_.recording_roots);
  }();
  if (!file) {
    respond_status(request, file.error() == RecordingRefusal::NotFound ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_FORBIDDEN,
                   {allow_origin});
    return;
  }
  const uint64_t size = file->size();
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
  ByteRange range = parse_byte_range(range_header != nullptr ? range_header : "", size);
  std::string type = content_type_of(file->path());
  std::vector<Header> headers{allow_origin,
                              {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges"},
                              {"Accept-Ranges", "bytes"}};

  if (range.kind == ByteRange::Unsatisfiable) {
    headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
    respond_status(request, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, headers);
    return;
  }
  if (range.kind == ByteRange::Part && range.last + 1 < size) {
    // A closed range ends before the file does: read just that part.
    uint64_t length = std::min(range.last - range.first + 1, kMaxRangeRead);
    std::string part(length, '\0');
    ssize_t got = ::pread(file->fd(), part.data(), length, static_cast<off_t>(range.first));
    if (got <= 0) {
      respond_status(request, SOUP_STATUS_NOT_FOUND, {allow_origin});
      return;
    }
    part.resize(static_cast<size_t>(got));
    headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.first + part.size() - 1, size)});
    respond_bytes(request, SOUP_STATUS_PARTIAL_CONTENT, type, std::move(part), headers);
    return;
  }
  // The whole file, or everything from an offset: streamed from disk.
  uint64_t first = range.kind == ByteRange::Part ? range.first : 0;
  if (::lseek(file->fd(), static_cast<off_t>(first), SEEK_SET) < 0) {
    respond_status(request, SOUP_STATUS_NOT_FOUND, {allow_origin});
    return;
  }
  guint status = SOUP_STATUS_OK;
  if (range.kind == ByteRange::Part) {
    status = SOUP_STATUS_PARTIAL_CONTENT;
    headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, size - 1, size)});
  }
  GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
  respond(request, status, type, stream, static_cast<gint64>(size - first), headers);
  g_object_unref(stream);
}

void Host::shutdown() {
  alive_ = false;
  if (trim_source_ != 0) g_source_remove(trim_source_);
  trim_source_ = 0;
  if (page_sink_ != 0) app_.remove_page_sink(page_sink_);
  for (auto& window : windows_) {
    if (GtkWidget* widget = window->forget(); widget != nullptr) gtk_widget_destroy(widget);
  }
  for (auto& [id, reply] : replies_) release(reply);
  replies_.clear();
  for (auto& call : pending_) release(call.reply);
  pending_.clear();
  for (auto* reply : dropped_) webkit_script_message_reply_unref(reply);
  dropped_.clear();
  // Close the queue, then run what was left in it: a thread waiting in
  // run_on_main must not wait forever. Later posts run in place.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(posted_mutex_);
    loop_open_ = false;
    left.swap(posted_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  for (auto& f : left) guarded(f);
  g_object_unref(gtk_app_);
  gtk_app_ = nullptr;
}

}  // namespace

bool open_gtk_display() {
  // Bar and panel are placed at absolute positions, which Wayland forbids.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

int run_gtk_host(App& app, GtkHostOptions options, int argc, char** argv) {
  // WebKit's memory-pressure monitor reads the system's memory every one to
  // five seconds for as long as the program runs, tray time included, and
  // would tell web processes to shed caches; ours hold a few small pages
  // and end while their windows are hidden. Set before the web engine
  // starts; a value the user set wins.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (!open_gtk_display()) {
    std::fprintf(stderr, "[Shell] cannot open an X11 display (set DISPLAY, or run `quil --headless`)\n");
    return 1;
  }
  std::shared_ptr<Host> host;
  try {
    host = std::make_shared<Host>(app, std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Shell] cannot start: %s\n", e.what());
    return 1;
  }
  return host->run(argc > 0 && argv != nullptr ? argv[0] : "quil");
}

}  // namespace quil::shell

// The entry the program finds with dlsym once it has loaded this module
// (see gtk_host_loader.cpp).
extern "C" __attribute__((visibility("default"))) int quil_run_gtk_host(quil::shell::App* app,
                                                                        quil::shell::GtkHostOptions* options,
                                                                        int argc, char** argv) {
  return quil::shell::run_gtk_host(*app, std::move(*options), argc, argv);
}
