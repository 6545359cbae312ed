// The desktop program at rest in the tray: `quil` on a private Xvfb with a
// private session bus and a tray watcher, its main window closed (so it lives
// on in the tray), left to settle, then watched for a while. Prints the
// memory of the program and every process under it (PSS summed, which counts
// pages shared between them once; RSS summed beside it) and the processor
// time they used (utime + stime from /proc), each against its goal:
// at most 200 MB PSS and at most 0.2 % of one core.
//
//   tray_idle_bench [settle seconds (default 150)] [measured seconds (default 60)] [--library]
//
// The settling time covers the two minutes a hidden window keeps its web
// view, so what is measured is the program as it rests in the tray.
// With --library the store is a copy of the benchmark library (10,000
// meetings with transcripts, each with notes), as a user's store is after
// a year of meetings, instead of an empty one; its start-up work on that
// store (index and entity back-fills) wants a longer settling time.
//
// Exits 1 when it cannot measure (no Xvfb or dbus-daemon, the program did
// not start, no tray item, the window did not close); a missed goal still
// exits 0, as the figures are the result.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "db/db.hpp"
#include "meeting_library.hpp"
#include "pal/private_bus.hpp"
#include "support/headless_app.hpp"
#include "support/x_windows.hpp"
#include "support/xvfb.hpp"
#include "tray/watcher_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kMemoryGoalMb = 200.0;
constexpr double kCpuGoalPercent = 0.2;

template <class Done>
bool tray_bench_wait(Done done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

struct TrayBenchProc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  long long cpu_ticks = 0;  // utime + stime
};

// /proc/<pid>/stat: the name sits in parentheses and may hold spaces.
std::optional<TrayBenchProc> tray_bench_read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  TrayBenchProc proc;
  proc.pid = pid;
  proc.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (fields.size() < 13) return std::nullopt;
  proc.parent = std::stoi(fields[1]);
  proc.cpu_ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  return proc;
}

// The program and every process below it.
std::map<pid_t, TrayBenchProc> tray_bench_tree(pid_t root) {
  std::map<pid_t, TrayBenchProc> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto proc = tray_bench_read_stat(std::stoi(name))) all[proc->pid] = *proc;
  }
  std::map<pid_t, TrayBenchProc> tree;
  if (!all.contains(root)) return tree;
  tree[root] = all[root];
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, proc] : all) {
      if (!tree.contains(pid) && tree.contains(proc.parent)) {
        tree[pid] = proc;
        grew = true;
      }
    }
  }
  return tree;
}

// Kilobytes of one field ("Pss:", "Rss:") of /proc/<pid>/smaps_rollup.
long long tray_bench_rollup_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return 0;
}

int tray_bench_fail(const std::string& why, const std::string& output = "") {
  std::fprintf(stderr, "tray_idle_bench: cannot measure: %s\n%s", why.c_str(), output.c_str());
  return 1;
}

// The benchmark library copied into the program's data folder, with a
// notes row per meeting; the error when it cannot be made.
std::optional<std::string> tray_bench_library_store(const fs::path& data_home) {
  const fs::path dir = data_home / "com.quil.desktop";
  fs::create_directories(dir);
  std::error_code ec;
  fs::copy_file(quil::bench::meeting_library_dir() / quil::db::kDbFileName, dir / quil::db::kDbFileName, ec);
  if (ec) return "copying the library: " + ec.message();
  auto conn = quil::app::open_store(dir);
  if (!conn) return "opening the library: " + conn.error().message();
  auto notes = conn->prepare(
      "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, open_topics, raw_json) "
      "VALUES (?1, ?2, 'bench', ?3, '[]', '[]', '[]', '[]', '{}')");
  if (!notes) return "preparing the notes: " + notes.error().message();
  quil::bench::Rng rng{20250301};
  quil::bench::MeetingTalk talk;
  if (auto begun = conn->exec_batch("BEGIN"); !begun) return "begin: " + begun.error().message();
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    const std::string id = quil::bench::library_meeting_id(m);
    notes->reset();
    notes->bind_all(id + "-notes", id, talk.segment(rng) + talk.segment(rng) + talk.segment(rng));
    if (auto ran = notes->run(); !ran) return "notes: " + ran.error().message();
  }
  if (auto done = conn->exec_batch("COMMIT"); !done) return "commit: " + done.error().message();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool library = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--library") {
      library = true;
    } else {
      numbers.emplace_back(argv[i]);
    }
  }
  const int settle_s = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 150;
  const int measure_s = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 60;
  if (settle_s < 0 || measure_s <= 0) return tray_bench_fail("usage: tray_idle_bench [settle s] [measured s] [--library]");
  const fs::path quil = quil::testing::quil_binary();
  if (!fs::exists(quil)) return tray_bench_fail("no program at " + quil.string());
  if (!quil::testing::Xvfb::installed()) return tray_bench_fail("Xvfb is not installed");
  if (!fs::exists(quil::pal::PrivateBus::kDaemon)) return tray_bench_fail("dbus-daemon is not installed");

  std::string pattern = (fs::temp_directory_path() / "quil-tray-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  fs::create_directories(dir / "home");
  if (library) {
    if (auto failed = tray_bench_library_store(dir / "data")) return tray_bench_fail(*failed);
  }
  int status = 0;
  {
    quil::testing::Xvfb display;
    if (display.display().empty()) return tray_bench_fail("Xvfb did not start");
    quil::pal::PrivateBus bus(dir, true);
    if (!bus.ready()) return tray_bench_fail("the private session bus did not start");
    quil::tray::WatcherStandIn watcher(bus.address());
    if (!watcher.ready()) return tray_bench_fail("the tray watcher did not start");

    auto app = quil::testing::HeadlessApp::start(
        quil, {"--http-bridge"},
        {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
         "XDG_CONFIG_HOME=" + (dir / "config").string(), "DISPLAY=" + display.display(),
         "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "NO_AT_BRIDGE=1"});
    if (!app) return tray_bench_fail(app.error());
    auto url = (*app)->wait_for_url(60s);
    if (!url) return tray_bench_fail("the program printed no bridge address", (*app)->output());
    // Closing the main window keeps the program only once a tray shows its item.
    bool in_tray = tray_bench_wait([&] {
      auto shown = quil::testing::invoke_bridge(*url, "get_tray_status", nlohmann::json::object());
      return shown && (*shown)["value"] == nlohmann::json{{"shown", true}};
    }, 60s);
    if (!in_tray) return tray_bench_fail("no tray item", (*app)->output());
    quil::testing::XWindows x(display.display());
    std::optional<xcb_window_t> main;
    if (!x.ok() || !tray_bench_wait([&] { return (main = x.with_role("main")) && x.viewable(*main); }, 60s)) {
      return tray_bench_fail("the main window never showed", (*app)->output());
    }
    x.ask_to_close(*main);
    if (!tray_bench_wait([&] { return !x.viewable(*main); }, 30s)) {
      return tray_bench_fail("the main window did not close", (*app)->output());
    }

    std::printf("store: %s\n", library ? "the benchmark library (10,000 meetings with transcripts and notes)" : "empty");
    std::printf("settling %d s hidden in the tray, then measuring %d s\n", settle_s, measure_s);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    if (::kill((*app)->pid(), 0) != 0) return tray_bench_fail("the program ended", (*app)->output());

    auto before = tray_bench_tree((*app)->pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(measure_s));
    auto after = tray_bench_tree((*app)->pid());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (after.empty()) return tray_bench_fail("the program ended", (*app)->output());

    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    long long pss_kb = 0, rss_kb = 0, ticks = 0;
    std::printf("%-8s %-18s %10s %10s %8s\n", "pid", "process", "PSS MB", "RSS MB", "CPU %");
    for (const auto& [pid, proc] : after) {
      long long pss = tray_bench_rollup_kb(pid, "Pss:"), rss = tray_bench_rollup_kb(pid, "Rss:");
      // A process that started during the window counts from zero.
      long long used = proc.cpu_ticks - (before.contains(pid) ? before[pid].cpu_ticks : 0);
      pss_kb += pss;
      rss_kb += rss;
      ticks += used;
      std::printf("%-8d %-18s %10.1f %10.1f %8.3f\n", pid, proc.name.c_str(), pss / 1024.0, rss / 1024.0,
                  100.0 * used / ticks_per_s / seconds);
    }
    const double pss_mb = pss_kb / 1024.0, rss_mb = rss_kb / 1024.0;
    const double cpu_percent = 100.0 * ticks / ticks_per_s / seconds;
    std::printf("processes: %zu (the program and all below it)\n", after.size());
    std::printf("memory PSS: %.1f MB (goal <= %.0f MB, ratio %.2f) %s\n", pss_mb, kMemoryGoalMb,
                pss_mb / kMemoryGoalMb, pss_mb <= kMemoryGoalMb ? "meets the goal" : "MISSES the goal");
    std::printf("memory RSS: %.1f MB (for reference)\n", rss_mb);
    std::printf("cpu: %.3f %% of one core over %.0f s (goal <= %.1f %%, ratio %.2f) %s\n", cpu_percent, seconds,
                kCpuGoalPercent, cpu_percent / kCpuGoalPercent,
                cpu_percent <= kCpuGoalPercent ? "meets the goal" : "MISSES the goal");
    (*app)->stop(SIGTERM);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
