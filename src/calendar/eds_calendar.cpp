#include "calendar/eds_calendar.hpp"

#include <libecal/libecal.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::calendar {
namespace {

auto eds_log() { return util::logger("quil::calendar"); }

std::string eds_error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs f(cancellable) on this thread with a fresh thread-default main
// context (so no callback of the service lands on the window's loop), and
// cancels it when it has not finished within timeout.
template <class F>
auto eds_with_deadline(std::chrono::milliseconds timeout, F f) -> decltype(f(static_cast<GCancellable*>(nullptr))) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread timer([&] {
    util::name_this_thread("quil-cal-limit");
    std::unique_lock lock(mutex);
    if (!finished_cv.wait_for(lock, timeout, [&] { return finished; })) g_cancellable_cancel(cancellable);
  });
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto result = f(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_one();
  timer.join();
  const bool timed_out = g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  if (timed_out) return std::unexpected(fmt::format("desktop calendar did not answer within {} ms", timeout.count()));
  return result;
}

std::expected<ESourceRegistry*, std::string> eds_registry(GCancellable* cancellable) {
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(cancellable, &error);
  if (registry == nullptr) return std::unexpected(eds_error_text(error));
  return registry;
}

// The instant of an occurrence's time: dates and floating times are the
// user's local wall-clock time, others carry their zone.
time_t eds_instant(ICalTime* t) {
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  if (i_cal_time_is_date(t) || (zone == nullptr && !i_cal_time_is_utc(t))) {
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
  const time_t begins = eds_instant(start);
  if (begins < window->from || begins > window->to) return TRUE;
  DesktopEventRecord record{.title = eds_text(i_cal_component_get_summary(comp)).value_or(""),
                            .start = eds_local_text(begins),
                            .end = eds_local_text(eds_instant(end)),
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
    return eds_with_deadline(timeout_, [](GCancellable* cancellable) -> std::expected<uint64_t, std::string> {
      auto registry = eds_registry(cancellable);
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
    return eds_with_deadline(timeout_, [&](GCancellable* cancellable) -> std::expected<std::vector<DesktopEventRecord>, std::string> {
      auto registry = eds_registry(cancellable);
      if (!registry) return std::unexpected(registry.error());
      std::vector<DesktopEventRecord> records;
      GList* sources = e_source_registry_list_enabled(*registry, E_SOURCE_EXTENSION_CALENDAR);
      for (GList* it = sources; it != nullptr && !g_cancellable_is_cancelled(cancellable); it = it->next) {
        auto* source = static_cast<ESource*>(it->data);
        GError* error = nullptr;
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 1, cancellable, &error);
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
};

}  // namespace

std::shared_ptr<const DesktopCalendarBackend> make_eds_calendar_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<EdsCalendarBackend>(timeout);
}

}  // namespace quil::calendar
