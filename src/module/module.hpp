// How a feature folder declares itself to the application: the tables it
// owns and creates at start-up, its page commands, its start-up steps with
// what each runs after, the preference keys it owns, what it does with the
// record events, and the extension points it fills: the follow-up targets a
// finished meeting is carried to and the work tools an automation rule's
// actions run. Each feature's module.hpp offers one `Module descriptor()`;
// app/modules.cpp lists them, and the app assembles the command table, the
// start-up order (docs/start-order.md is that order, generated) and the
// registries of follow-up targets (meetings/follow_ups.hpp) and work tools
// (automation/tools.hpp) from that list. Nothing else joins two modules: no
// module fills a slot of another at run time.
//
// A step runs on the main thread during start-up, against a StartupContext:
// the application as start-up sees it, without the window shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "command/events.hpp"
#include "db/db.hpp"
#include "pal/platform.hpp"
#include "recordings/folders.hpp"
#include "util/owned_threads.hpp"
#include "util/thread_name.hpp"

namespace quil::meetings {
class RecordEvents;
struct FinishedMeeting;
}  // namespace quil::meetings
namespace quil::automation {
struct ActionHost;
struct ActionRequest;
enum class ActionEffect;
}  // namespace quil::automation

namespace quil::module {

// Why a step stopped start-up: fatal (the process stops with message as it
// is) or returned (start-up's error). A step that logs and goes on returns
// success.
struct StepError {
  enum class Kind { Fatal, Returned };
  Kind kind = Kind::Fatal;
  std::string message;
};
using StepResult = std::expected<void, StepError>;

// "<what>: <detail>", fatal.
std::unexpected<StepError> fatal_stop(std::string_view what, std::string_view detail);
// "<what>: <detail>", as a create_tables error.
std::unexpected<db::DbError> tables_failed(std::string_view what, std::string_view detail);
// A fatal stop for a broken store lock: "<what>: Lock error: ...".
std::unexpected<StepError> lock_stop(std::string_view what);

// Runs task once delay has passed, without waiting.
using DelayedStart = std::function<void(std::chrono::seconds delay, std::function<void()> task)>;
// Starts f on a thread of its own, handing it the token that asks it to
// stop when the application ends; an error when no thread could be started.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void(std::stop_token)> f)>;

// The threads start-up starts (clean-ups, back-fills). When the application
// ends it asks them to stop and joins them, so none outlives it and quitting
// never waits for a long pass: each checks its token between items, sleeps
// with util::sleep_unless_stopped, and picks up the rest at the next start.
// Thread-safe.
class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Starts f on a thread named name (at most 15 characters) with a signal
  // stack of its own; an error when the system refuses a thread, or after
  // join_all began.
  std::expected<void, std::string> start(util::ThreadName name, std::function<void(std::stop_token)> f);
  // Asks every thread to stop and waits for them; later starts are refused.
  void join_all();
  // Asks every thread to stop without waiting.
  void request_stop();
  // A starter over start() with the name "quil-startup".
  ThreadStarter starter();

 private:
  util::OwnedThreads threads_;
};

// The application as a start-up step sees it. Made by the app for one
// start-up; the main thread only, except what says otherwise.
class StartupContext {
 public:
  // The application's handle: managed state, paths and events. Modules
  // above the shell reach the window shell through host().app_handle().
  virtual CommandHost& host() = 0;
  StateRegistry& states() { return host().states(); }
  const AppPaths& paths() { return host().paths(); }
  EventSink& events() { return host().events(); }

  template <class T>
  T& manage(std::shared_ptr<T> value) {
    return states().manage(std::move(value));
  }
  template <class T, class... Args>
  T& manage_new(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T* try_state() {
    return states().find<T>();
  }
  // Values one step leaves for a later one that are no managed state (the
  // secret cache every key manager of this start shares, choices of the
  // caller); lives as long as the context.
  virtual StateRegistry& handoff() = 0;

  // The platform services; the store once the "DbState" step made it (null
  // before); the recordings folders once the "application-data directory"
  // step knows the data folder.
  virtual const std::shared_ptr<pal::Platform>& platform() = 0;
  virtual const std::shared_ptr<db::DbState>& db() = 0;
  virtual const recordings::RecordingFolders& folders() = 0;
  // A connection of a background cycle's own to the store, with the field
  // key when encryption is on: asked for by a step after the
  // "field-encryption key" step (before it, its connections stay plain).
  // Thread-safe; usable after start-up.
  virtual std::function<db::Result<db::Connection>()> own_connection() = 0;

  // The task runtime: short background work, and long work that may wait
  // minutes on a service. Thread-safe, for as long as the application lives.
  virtual void spawn(std::function<void()> f) = 0;
  virtual void spawn_long(std::function<void()> f) = 0;
  // Long work on a thread of its own, started at once, for work that must
  // never wait for a free worker (shell::App::spawn_thread).
  virtual void spawn_thread(util::ThreadName name, std::function<void()> f) = 0;
  // The main thread's queue.
  virtual void post_main(std::function<void()> f) = 0;
  // Runs listener for every event named event, for as long as the
  // application lives.
  virtual void listen(std::string event, std::function<void(const nlohmann::json&)> listener) = 0;
  // Delivers an event to one window's page only.
  virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  // Asks the application to quit the ordinary way.
  virtual void request_exit() = 0;
  // The floating bar in a mode ("bar", ...) and hiding it; the main window
  // shown and asked to navigate to target.
  virtual std::expected<void, std::string> show_floating_bar(std::string_view mode) = 0;
  virtual std::expected<void, std::string> hide_floating_bar() = 0;
  virtual void open_main_window_at(const nlohmann::json& target) = 0;

  // Starts a start-up thread; the app joins it when it ends.
  virtual const ThreadStarter& start_thread() = 0;
  // Runs work once on a start-up thread, with the token that asks it to stop
  // when the application ends. A broken store lock (work's one error) ends
  // that thread only, through the crash path; the application goes on. A
  // thread that cannot start stops start-up ("failed to spawn thread:
  // <why>").
  virtual StepResult start_startup_thread(std::function<std::expected<void, std::string>(std::stop_token)> work) = 0;
  // Where the periodic cycles (overdue reminders, digest, upload retries)
  // and the voice-typing reminder wait: quitting drops what still waits.
  // The application's own wait on the delayed tasks of the "capture
  // manager" step: asked for by a step after it.
  virtual DelayedStart cycles_after() = 0;
  virtual DelayedStart reminder_after() = 0;

 protected:
  ~StartupContext() = default;
};

// When a step runs. Start-up runs every first-phase step of every module,
// then the last-phase ones: a step that starts what may reach any feature
// at once (a recording, a finished meeting, a key press) or wants every
// feature's state in place runs last, and never looks a state up later.
enum class Phase { First, Last };

// One named start-up step. The app orders the steps of the app and of every
// module so that each runs after the steps it names in after and after
// every step of the modules its module needs (a last-phase step after
// their first-phase ones too; a first-phase step never waits for a
// last-phase one); steps no need orders keep the order of the module list,
// and a module's steps the order they are declared in. A step names the
// steps whose state it reads when it runs or whose work it relies on (the
// store, the key, a hand-off, a pass whose result it reads), never one only
// because it came before; StartupContext says which step each of its
// services waits for. An unknown name, two steps of one name, a first-phase
// step after a last-phase one or steps that wait on each other stop
// start-up with a fatal message naming them.
struct Step {
  std::string_view name;
  std::vector<std::string_view> after;
  StepResult (*run)(StartupContext&) = nullptr;
  Phase phase = Phase::First;
};

// When a follow-up target applies: to a meeting finished here with notes
// generated here, or also to every meeting made ready here without new
// notes (meetings/follow_ups.hpp says which meetings those are).
enum class FollowUpWhen { NewNotes, EveryReady };

struct WorkTool;

// What a follow-up target's run is handed besides the meeting. Safe from
// any thread while the application lives.
struct FollowUpCall {
  // The application's states, paths and events.
  CommandHost& host;
  // The target's id and its place in the order (1 first), as a failure is
  // kept under them.
  std::string_view id;
  int place = 0;
  // The work tools whose rules take this target over (WorkTool::takes_over).
  std::vector<const WorkTool*> taken_over_by;

  // The action type of the first of them with an enabled rule on conn
  // (whether or not its conditions match the meeting): the rule carries the
  // meeting there, and the target gives way. None without such a rule.
  std::optional<std::string_view> taken_over(db::Connection& conn) const;
};

// A place a finished meeting is carried to without the user lifting a
// finger (a Notion page, a Slack message, ...).
struct FollowUpTarget {
  // The name its failure is kept under and the pages know it by
  // ("notion_page"); unique in the program.
  std::string_view id;
  // What it is, in a few words ("Notion page").
  std::string_view name;
  FollowUpWhen when = FollowUpWhen::NewNotes;
  // The ids of the targets it starts after. The app orders every module's
  // targets by these (a target named nowhere keeps the module list's
  // order) and refuses to start on an unknown id or a cycle.
  std::vector<std::string_view> after;
  // The work itself: nothing when it succeeded or did not apply, else what
  // failed (already logged by the run). Runs on a thread of its own.
  std::expected<void, CommandError> (*run)(const FollowUpCall& call, const meetings::FinishedMeeting& meeting) = nullptr;
};

// A work tool an automation rule's action runs (automation/tools.hpp).
struct WorkTool {
  // The action type it runs ("slack_post"); unique in the program.
  std::string_view action_type;
  // Whether its credentials are present, and the action itself: what it
  // did, or the error. Without run, the action is automation's own (its
  // dispatch runs it) and the entry declares only the take-over below.
  bool (*connected)(const automation::ActionHost& host) = nullptr;
  std::expected<automation::ActionEffect, CommandError> (*run)(const automation::ActionHost& host,
                                                               const automation::ActionRequest& request) = nullptr;
  // The follow-up target an enabled rule with this action takes over
  // (empty: none), and whether conn holds such a rule.
  std::string_view takes_over;
  bool (*rules_enabled)(db::Connection& conn) = nullptr;
};

struct Module {
  std::string_view name;
  // The tables whose SQL lives in this module.
  std::vector<std::string_view> tables;
  // Creates them, with their indexes, triggers and views, where they are
  // missing, and brings the tables of older stores to their current shape;
  // idempotent, inside the caller's transaction, after the modules before it
  // in the module list (so a trigger or view may name their tables, never
  // those of a later module). Every store the program opens goes through it
  // once (app/store.hpp). Its error says what failed.
  db::Result<void> (*create_tables)(db::Connection& conn) = nullptr;
  // Fills them at start-up once every module's tables exist (default rows,
  // what a process that ended left half done), on the store's first
  // connection before DbState exists, in the order of the module list.
  StepResult (*seed_tables)(db::Connection& conn, StartupContext& context) = nullptr;
  // Its page commands.
  std::vector<void (*)(CommandTable&)> commands;
  // The modules whose start-up steps all of its steps run after: those
  // whose state it uses throughout.
  std::vector<std::string_view> needs;
  std::vector<Step> steps;
  // The preference keys it owns.
  std::vector<std::string_view> settings;
  // Subscribes it to the meeting record events.
  void (*listen)(meetings::RecordEvents& events) = nullptr;
  // The follow-up targets and the work tools it offers.
  std::vector<FollowUpTarget> follow_ups;
  std::vector<WorkTool> work_tools;
};

}  // namespace quil::module

namespace quil::module {

// Runs f with the shared connection, or stops with message when its lock is
// broken.
template <class F>
StepResult with_store(StartupContext& c, std::string_view message, F&& f) {
  auto held = c.db()->lock();
  if (!held) return lock_stop(message);
  return f(**held);
}

// Runs cycle now and then again every period through after, until the
// application ends.
void repeat_every(const DelayedStart& after, std::chrono::seconds period, const std::function<void()>& cycle);

}  // namespace quil::module
