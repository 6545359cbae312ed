// The desktop calendar read from a real Evolution Data Server: a private
// session bus (dbus-daemon) that starts the source registry and the
// calendar factory on demand, with a data folder whose local calendar holds
// the fixture events. Every test of the file shares that one bus (see
// EdsSharedBus), so they hold in one process as well as in runs of their own.
#include "calendar/eds_calendar.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

extern char** environ;

namespace quil::calendar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEdsFixtureCalendar = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quil tests//EN
BEGIN:VEVENT
UID:budget@test
DTSTAMP:20250101T000000Z
DTSTART:20300115T010000Z
DTEND:20300115T020000Z
SUMMARY:予算会議
DESCRIPTION:議題 https://meet.google.com/abc-defg-hij を参照
ATTENDEE;CN=Sato:mailto:sato@example.com
ATTENDEE:MAILTO:kim@example.com
END:VEVENT
BEGIN:VEVENT
UID:holiday@test
DTSTAMP:20250101T000000Z
DTSTART;VALUE=DATE:20300115
DTEND;VALUE=DATE:20300116
SUMMARY:祝日
END:VEVENT
BEGIN:VEVENT
UID:floating@test
DTSTAMP:20250101T000000Z
DTSTART:20300115T120000
DTEND:20300115T123000
SUMMARY:昼会
URL:https://example.com/room
END:VEVENT
BEGIN:VEVENT
UID:daily@test
DTSTAMP:20250101T000000Z
DTSTART:20300114T003000Z
DTEND:20300114T004500Z
RRULE:FREQ=DAILY;COUNT=3
SUMMARY:朝会
END:VEVENT
BEGIN:VEVENT
UID:later@test
DTSTAMP:20250101T000000Z
DTSTART:20300116T050000Z
DTEND:20300116T060000Z
SUMMARY:翌日
END:VEVENT
END:VCALENDAR
)";

std::string eds_describe(const DesktopEventRecord& r) {
  std::string attendees;
  for (const auto& a : r.attendees) attendees += a + ";";
  return r.title + " | " + r.start + " | " + r.end + " | " + r.description.value_or("<none>") + " | " + attendees +
         " | " + r.url.value_or("<none>");
}

SystemClock::time_point eds_at(std::string_view rfc3339) {
  return std::chrono::time_point_cast<SystemClock::duration>(*util::parse_rfc3339(rfc3339));
}

// Private home and data folders with the fixture calendar, Tokyo time.
void eds_private_home(const fs::path& dir, quil::testing::ScopedEnv& env) {
  for (const char* sub : {"data/evolution/calendar/system", "config", "cache", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir / "data/evolution/calendar/system/calendar.ics") << kEdsFixtureCalendar;
  env.set("HOME", dir.string());
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  env.set("TZ", "JST-9");
  tzset();
}

// The session bus of every test here. GLib keeps the first session bus a
// process connects to for as long as anything holds that connection, and
// the desktop calendar's library holds it, so a second bus would never be
// reached from this process: the tests share one, made on first use and
// ended when the process exits. It starts D-Bus services on demand from a
// service folder of its own: empty, the bus has no calendar service; with
// Evolution Data Server's service files copied in, the first call starts
// the services. Its home and data folders (the fixture calendar, Tokyo
// time) are its own too, and the services it starts inherit them.
class EdsSharedBus {
 public:
  static EdsSharedBus& get() {
    static EdsSharedBus bus;
    return bus;
  }
  EdsSharedBus(const EdsSharedBus&) = delete;
  EdsSharedBus& operator=(const EdsSharedBus&) = delete;

  // The socket file appears when the bus binds it, a moment before it
  // listens: ready once a connection is taken and the bus catches SIGHUP
  // (it listens before it sets its handlers, and an earlier SIGHUP from
  // offer_services would end it).
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      if (accepts_connections() && catches_sighup()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool catches_sighup() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (SIGHUP - 1)) & 1ULL;
    }
    return false;
  }

  bool accepts_connections() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  // Points this process at the bus and its folders for the length of env.
  void enter(quil::testing::ScopedEnv& env) const {
    eds_private_home(dir_.path(), env);
    env.set("DBUS_SESSION_BUS_ADDRESS", address());
  }

  // Offers the calendar services, or withdraws them and ends those running.
  // The bus reads its service folder again on SIGHUP.
  void offer_services(bool offered) {
    const fs::path services = dir_.path() / "services";
    if (offered) {
      for (const auto& entry : fs::directory_iterator("/usr/share/dbus-1/services")) {
        if (entry.path().filename().string().starts_with("org.gnome.evolution.dataserver.")) {
          fs::copy_file(entry.path(), services / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
      }
    } else {
      for (const auto& entry : fs::directory_iterator(services)) fs::remove(entry.path());
    }
    if (pid_ > 0) ::kill(pid_, SIGHUP);
    if (!offered) end_services();
  }

  std::string address() const { return "unix:path=" + socket_.string(); }

  // The services this bus started (their environment names it as their
  // starter) whose command name begins with prefix.
  std::vector<pid_t> children(std::string_view prefix = "") const {
    std::vector<pid_t> out;
    const std::string starter = "DBUS_STARTER_ADDRESS=" + address();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string comm;
      std::getline(std::ifstream(entry.path() / "comm"), comm);
      if (!comm.starts_with(prefix)) continue;
      std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
      std::string variable;
      while (std::getline(environ_file, variable, '\0')) {
        if (variable.starts_with(starter)) {
          out.push_back(std::stoi(name));
          break;
        }
      }
    }
    return out;
  }

 private:
  EdsSharedBus() : socket_(dir_.path() / "bus") {
    fs::create_directories(dir_.path() / "services");
    auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket_.string() << "</listen><auth>EXTERNAL</auth><servicedir>"
                          << (dir_.path() / "services").string()
                          << "</servicedir>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
    // The bus hands its environment to the services it starts: its own
    // home and folders, not the test's.
    quil::testing::ScopedEnv during;
    eds_private_home(dir_.path(), during);
    // Its own log and the services' go to a file, not into the test's report.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (dir_.path() / "bus.log").string();
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, "/usr/bin/dbus-daemon", &files, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~EdsSharedBus() {
    end_services();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Ends the services the bus started and waits (up to 20 s) until they are gone.
  void end_services() const {
    const auto services = children();
    for (pid_t child : services) {
      ::kill(child, SIGCONT);
      ::kill(child, SIGTERM);
    }
    for (int i = 0; i < 1000 && !children().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  quil::testing::TempDir dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

TEST(DesktopCalendarAbsent, StatusSaysSoAndNothingFails) {
  quil::testing::ScopedEnv env;
  auto& bus = EdsSharedBus::get();
  ASSERT_TRUE(bus.ready());
  bus.offer_services(false);
  bus.enter(env);
  SystemCalendarClient client(make_eds_calendar_backend());
  auto status = client.request_permission();
  EXPECT_FALSE(status.enabled || status.access_granted);
  ASSERT_TRUE(status.error);
  EXPECT_NE(status.error->find("org.gnome.evolution.dataserver.Sources5"), std::string::npos) << *status.error;
  EXPECT_EQ(client.meeting_context(SystemClock::now()), std::nullopt);
  auto upcoming = client.upcoming(60, SystemClock::now());
  ASSERT_FALSE(upcoming);
  EXPECT_EQ(upcoming.error().text(), *status.error);
  tzset();
}

TEST(DesktopCalendarEds, ReadsTheLocalCalendarOnAPrivateBusAndGivesUpOnAHungService) {
  quil::testing::ScopedEnv env;
  auto& bus = EdsSharedBus::get();
  ASSERT_TRUE(bus.ready());
  bus.offer_services(true);
  bus.enter(env);

  // The first calls start the services, which takes longer than an answer.
  auto backend = make_eds_calendar_backend(std::chrono::seconds(30));
  SystemCalendarClient client(backend);
  auto status = client.request_permission();
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_TRUE(status.enabled && status.access_granted);
  EXPECT_GE(status.calendar_count, 1u);

  // The local day of 15 January 2030 in Tokyo.
  auto records = backend->events_starting_between(eds_at("2030-01-14T15:00:00Z"), eds_at("2030-01-15T14:59:59Z"));
  ASSERT_TRUE(records) << records.error();
  std::ranges::sort(*records, {}, &DesktopEventRecord::start);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(eds_describe((*records)[0]), eds_describe(DesktopEventRecord{.title = "祝日", .start = "2030-01-15T00:00:00", .end = "2030-01-16T00:00:00"}));
  EXPECT_EQ(eds_describe((*records)[1]), eds_describe(DesktopEventRecord{.title = "朝会", .start = "2030-01-15T09:30:00", .end = "2030-01-15T09:45:00"}))
      << "the second occurrence of a daily event";
  EXPECT_EQ(eds_describe((*records)[2]), eds_describe(DesktopEventRecord{.title = "予算会議",
                                               .start = "2030-01-15T10:00:00",
                                               .end = "2030-01-15T11:00:00",
                                               .description = "議題 https://meet.google.com/abc-defg-hij を参照",
                                               .attendees = {"sato@example.com", "kim@example.com"}}));
  EXPECT_EQ(eds_describe((*records)[3]), eds_describe(DesktopEventRecord{.title = "昼会", .start = "2030-01-15T12:00:00", .end = "2030-01-15T12:30:00",
                                               .url = "https://example.com/room"}));

  // Through the client, as the pages and the pipeline see them.
  auto match = client.match_recording_to_calendar(15, eds_at("2030-01-15T00:55:00Z"));
  ASSERT_TRUE(match && *match) << (match ? "no match" : match.error());
  EXPECT_EQ((*match)->event.title, "予算会議");
  EXPECT_DOUBLE_EQ((*match)->confidence, 0.8 - 0.3 * 5 / 15);
  EXPECT_EQ((*match)->event.meeting_url, "https://meet.google.com/abc-defg-hij");
  auto running = client.match_recording_to_calendar(15, eds_at("2030-01-15T01:10:00Z"));
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->event.title, "予算会議") << "running, with nothing starting after it";
  EXPECT_DOUBLE_EQ((*running)->confidence, 0.95);

  // A calendar service that stops answering: the call gives up at its
  // time-out, and the next one, once it answers again, succeeds.
  auto factory = bus.children("evolution-calen");
  ASSERT_FALSE(factory.empty());
  for (pid_t pid : factory) ::kill(pid, SIGSTOP);
  auto hung = make_eds_calendar_backend(std::chrono::milliseconds(500))
                  ->events_starting_between(eds_at("2030-01-14T15:00:00Z"), eds_at("2030-01-15T14:59:59Z"));
  for (pid_t pid : factory) ::kill(pid, SIGCONT);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "desktop calendar did not answer within 500 ms");
  auto again = make_eds_calendar_backend()->events_starting_between(eds_at("2030-01-14T15:00:00Z"),
                                                                    eds_at("2030-01-15T14:59:59Z"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 4u);
  tzset();
}

}  // namespace
}  // namespace quil::calendar
