#include "calendar/eds_calendar.hpp"

// libedataserver's own headers still use the GTimeVal they deprecate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libecal/libecal.h>
#pragma GCC diagnostic pop
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pal/lazy_library.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/thread_name.hpp"

namespace quil::calendar {
namespace {

// Evolution Data Server's client libraries (and the two dozen beneath them)
// are opened by the first look at the desktop calendar.
#define QUIL_EDS_CALLS(X) \
  X(e_cal_client_connect_sync) \
  X(e_cal_client_generate_instances_sync) \
  X(e_cal_client_get_type) \
  X(e_source_get_display_name) \
  X(e_source_registry_list_enabled) \
  X(e_source_registry_new_sync) \
  X(i_cal_component_get_description) \
  X(i_cal_component_get_dtstart) \
  X(i_cal_component_get_first_property) \
  X(i_cal_component_get_next_property) \
  X(i_cal_component_get_summary) \
  X(i_cal_property_get_attendee) \
  X(i_cal_property_get_url) \
  X(i_cal_time_as_timet_with_zone) \
  X(i_cal_time_get_day) \
  X(i_cal_time_get_hour) \
  X(i_cal_time_get_minute) \
  X(i_cal_time_get_month) \
  X(i_cal_time_get_second) \
  X(i_cal_time_get_timezone) \
  X(i_cal_time_get_tzid) \
  X(i_cal_time_get_year) \
  X(i_cal_time_is_date) \
  X(i_cal_time_is_utc)
QUIL_LAZY_LIBRARY(EdsCalls, QUIL_EDS_CALLS, "libecal-2.0.so.2")
#define e_cal_client_connect_sync (EdsCalls_load()->e_cal_client_connect_sync)
#define e_cal_client_generate_instances_sync (EdsCalls_load()->e_cal_client_generate_instances_sync)
#define e_cal_client_get_type (EdsCalls_load()->e_cal_client_get_type)
#define e_source_get_display_name (EdsCalls_load()->e_source_get_display_name)
#define e_source_registry_list_enabled (EdsCalls_load()->e_source_registry_list_enabled)
#define e_source_registry_new_sync (EdsCalls_load()->e_source_registry_new_sync)
#define i_cal_component_get_description (EdsCalls_load()->i_cal_component_get_description)
#define i_cal_component_get_dtstart (EdsCalls_load()->i_cal_component_get_dtstart)
#define i_cal_component_get_first_property (EdsCalls_load()->i_cal_component_get_first_property)
#define i_cal_component_get_next_property (EdsCalls_load()->i_cal_component_get_next_property)
#define i_cal_component_get_summary (EdsCalls_load()->i_cal_component_get_summary)
#define i_cal_property_get_attendee (EdsCalls_load()->i_cal_property_get_attendee)
#define i_cal_property_get_url (EdsCalls_load()->i_cal_property_get_url)
#define i_cal_time_as_timet_with_zone (EdsCalls_load()->i_cal_time_as_timet_with_zone)
#define i_cal_time_get_day (EdsCalls_load()->i_cal_time_get_day)
#define i_cal_time_get_hour (EdsCalls_load()->i_cal_time_get_hour)
#define i_cal_time_get_minute (EdsCalls_load()->i_cal_time_get_minute)
#define i_cal_time_get_month (EdsCalls_load()->i_cal_time_get_month)
#define i_cal_time_get_second (EdsCalls_load()->i_cal_time_get_second)
#define i_cal_time_get_timezone (EdsCalls_load()->i_cal_time_get_timezone)
#define i_cal_time_get_tzid (EdsCalls_load()->i_cal_time_get_tzid)
#define i_cal_time_get_year (EdsCalls_load()->i_cal_time_get_year)
#define i_cal_time_is_date (EdsCalls_load()->i_cal_time_is_date)
#define i_cal_time_is_utc (EdsCalls_load()->i_cal_time_is_utc)

auto eds_log() { return util::logger("quil::calendar"); }

constexpr const char* kEdsSourcesName = "org.gnome.evolution.dataserver.Sources5";

std::string eds_error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs f(cancellable) on a helper thread with a fresh thread-default main
// context (so no callback of the service lands on the window's loop) and
// waits for it at most timeout. The service's library does not always give
// up when cancelled (creating the source registry waits for the bus's own
// 25 s), so at the time-out the caller is answered at once and the thread,
// cancelled, finishes by itself, owning all it uses. When the application
// ends, the call is cancelled; the shutdown's join waits for it only a
// bounded time and logs a call that ignored the cancel.
template <class T, class F>
std::expected<T, std::string> eds_with_deadline(std::chrono::milliseconds timeout, F f) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  auto started = util::helper_threads().start("quil-desktopcal", [shared, f = std::move(f)](std::stop_token stop) mutable {
    std::stop_callback on_stop(stop, [shared] { g_cancellable_cancel(shared->cancellable); });
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto result = f(shared->cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
    }
    shared->done.notify_one();
  });
  if (!started) return std::unexpected("desktop calendar: " + started.error());
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return std::unexpected(fmt::format("desktop calendar did not answer within {} ms", timeout.count()));
  }
  return std::move(*shared->result);
}

// The service's list of sources, made once and kept: it follows the
// service's changes by itself, and making it anew for every call would
// have calls that overlap a cancelled one share its failure. One call at a
// time makes it; the others wait for that one.
struct EdsRegistryCache {
  std::mutex mutex;
  ESourceRegistry* registry = nullptr;
  ~EdsRegistryCache() {
    if (registry != nullptr) g_object_unref(registry);
  }
};

// A reference to the kept registry (the caller unrefs it).
std::expected<ESourceRegistry*, std::string> eds_registry(EdsRegistryCache& cache, GCancellable* cancellable) {
  if (const auto& lib = EdsCalls_load(); !lib) {
    return std::unexpected("Evolution Data Server is unavailable: " + lib.error());
  }
  std::lock_guard lock(cache.mutex);
  if (cache.registry == nullptr) {
    GError* error = nullptr;
    // The service is reached over the process's shared session-bus
    // connection, which GIO would otherwise let end the whole process when
    // the bus goes away.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (bus == nullptr) return std::unexpected(eds_error_text(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    ESourceRegistry* registry = e_source_registry_new_sync(cancellable, &error);
    if (registry == nullptr) {
      g_object_unref(bus);
      return std::unexpected(eds_error_text(error));
    }
    // Without the service the registry is made all the same, empty: the
    // service is there when its name has an owner once the registry asked
    // the bus to start it.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", kEdsSourcesName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (!owned) {
      g_object_unref(registry);
      if (reply == nullptr) return std::unexpected(eds_error_text(error));
      return std::unexpected(fmt::format("Evolution Data Server is not running ({} has no owner on the session bus)",
                                         kEdsSourcesName));
    }
    cache.registry = registry;
  }
  return static_cast<ESourceRegistry*>(g_object_ref(cache.registry));
}

// Whether the event's own start is a floating time (no zone, not UTC, not
// a date): the service then reports its occurrences in its default zone,
// UTC, with the wall-clock fields unchanged.
bool eds_floating(ICalComponent* comp) {
  ICalTime* start = i_cal_component_get_dtstart(comp);
  if (start == nullptr) return false;
  const bool floating = !i_cal_time_is_date(start) && !i_cal_time_is_utc(start) && i_cal_time_get_tzid(start) == nullptr;
  g_object_unref(start);
  return floating;
}

// The instant of an occurrence's time: dates and floating times are the
// user's local wall-clock time, others carry their zone.
time_t eds_instant(ICalTime* t, bool floating) {
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  if (floating || i_cal_time_is_date(t) || (zone == nullptr && !i_cal_time_is_utc(t))) {
    std::tm tm{};
    tm.tm_year = i_cal_time_get_year(t) - 1900;
    tm.tm_mon = i_cal_time_get_month(t) - 1;
    tm.tm_mday = i_cal_time_get_day(t);
    if (!i_cal_time_is_date(t)) {
      tm.tm_hour = i_cal_time_get_hour(t);
      tm.tm_min = i_cal_time_get_minute(t);
      tm.tm_sec = i_cal_time_get_second(t);
    }
    tm.tm_isdst = -1;
    return mktime(&tm);
  }
  return i_cal_time_as_timet_with_zone(t, zone);
}

std::string eds_local_text(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  return out;
}

std::optional<std::string> eds_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

struct EdsWindow {
  time_t from;
  time_t to;
  std::vector<DesktopEventRecord>* records;
};

gboolean eds_take_instance(ICalComponent* comp, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                           GError**) {
  auto* window = static_cast<EdsWindow*>(data);
  const bool floating = eds_floating(comp);
  const time_t begins = eds_instant(start, floating);
  if (begins < window->from || begins > window->to) return TRUE;
  DesktopEventRecord record{.title = eds_text(i_cal_component_get_summary(comp)).value_or(""),
                            .start = eds_local_text(begins),
                            .end = eds_local_text(eds_instant(end, floating)),
                            .description = eds_text(i_cal_component_get_description(comp))};
  for (ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_ATTENDEE_PROPERTY); p != nullptr;
       p = i_cal_component_get_next_property(comp, I_CAL_ATTENDEE_PROPERTY)) {
    std::string address = eds_text(i_cal_property_get_attendee(p)).value_or("");
    if (g_ascii_strncasecmp(address.c_str(), "mailto:", 7) == 0) address.erase(0, 7);
    record.attendees.push_back(std::move(address));
    g_object_unref(p);
  }
  if (ICalProperty* p = i_cal_component_get_first_property(comp, I_CAL_URL_PROPERTY)) {
    record.url = eds_text(i_cal_property_get_url(p));
    g_object_unref(p);
  }
  window->records->push_back(std::move(record));
  return TRUE;
}

class EdsCalendarBackend final : public DesktopCalendarBackend {
 public:
  explicit EdsCalendarBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::expected<uint64_t, std::string> count_calendars() const override {
    return eds_with_deadline<uint64_t>(timeout_, [cache = cache_](GCancellable* cancellable) -> std::expected<uint64_t, std::string> {
      auto registry = eds_registry(*cache, cancellable);
      if (!registry) return std::unexpected(registry.error());
      GList* sources = e_source_registry_list_enabled(*registry, E_SOURCE_EXTENSION_CALENDAR);
      const uint64_t count = g_list_length(sources);
      g_list_free_full(sources, g_object_unref);
      g_object_unref(*registry);
      return count;
    });
  }

  std::expected<std::vector<DesktopEventRecord>, std::string> events_starting_between(
      SystemClock::time_point from, SystemClock::time_point to) const override {
    const time_t first = SystemClock::to_time_t(from), last = SystemClock::to_time_t(to);
    return eds_with_deadline<std::vector<DesktopEventRecord>>(
        timeout_, [first, last, cache = cache_](GCancellable* cancellable) -> std::expected<std::vector<DesktopEventRecord>, std::string> {
      auto registry = eds_registry(*cache, cancellable);
      if (!registry) return std::unexpected(registry.error());
      std::vector<DesktopEventRecord> records;
      GList* sources = e_source_registry_list_enabled(*registry, E_SOURCE_EXTENSION_CALENDAR);
      for (GList* it = sources; it != nullptr && !g_cancellable_is_cancelled(cancellable); it = it->next) {
        auto* source = static_cast<ESource*>(it->data);
        GError* error = nullptr;
        // Not waiting for a remote calendar to go online: its stored copy answers.
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), cancellable, &error);
        if (client == nullptr) {
          eds_log()->warn("desktop calendar: calendar '{}' skipped: {}", e_source_get_display_name(source),
                          eds_error_text(error));
          continue;
        }
        EdsWindow window{first, last, &records};
        // Occurrences overlapping the window; only those starting in it are kept.
        e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), first, last + 1, cancellable, eds_take_instance, &window);
        g_object_unref(client);
      }
      g_list_free_full(sources, g_object_unref);
      g_object_unref(*registry);
      return records;
    });
  }

  std::expected<void, std::string> open_settings() const override {
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (program == nullptr) return {};
    gchar* argv[] = {program, const_cast<gchar*>("online-accounts"), nullptr};
    GError* error = nullptr;
    const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                           nullptr, &error);
    g_free(program);
    if (!started) return std::unexpected("failed to open calendar settings: " + eds_error_text(error));
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<EdsRegistryCache> cache_ = std::make_shared<EdsRegistryCache>();
};

}  // namespace

std::shared_ptr<const DesktopCalendarBackend> make_eds_calendar_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<EdsCalendarBackend>(timeout);
}

}  // namespace quil::calendar
