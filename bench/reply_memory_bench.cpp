// Resident memory after large outside replies: six lane threads fetch 18
// pages of 6 MB each (a crawl's large listings) from a loopback server
// through the program's HTTP client, parse each into JSON, pick a few
// fields and free it all. Each way runs in a fresh child process, and
// prints the resident size before the replies, at its peak and after:
//   threads without return: plain threads, as the lanes were before they
//     gave freed memory back (the baseline);
//   program's lanes: util::WorkLane, which returns what a task that met a
//     large reply freed once the task ends.
// Goal: the program's lanes back within 2x of the resident size before the
// replies (fails when missed); the baseline is printed beside it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/shared_clients.hpp"
#include "keep_alive_server.hpp"
#include "util/work_lane.hpp"

namespace {

constexpr int kPages = 18;
constexpr int kThreads = 6;
constexpr double kGoal = 2.0;

// A listing of about 6 MB: many small posts, as a forum's or a shop's page.
std::string large_page() {
  std::string body = R"({"data":{"children":[)";
  for (int i = 0; body.size() < (size_t{6} << 20); ++i) {
    if (i > 0) body += ',';
    body += R"({"kind":"t3","data":{"id":"p)" + std::to_string(i) +
            R"(","title":"Frieren episode discussion thread number )" + std::to_string(i) +
            R"(","selftext":"What did everyone think of this week's episode? The animation was great.","score":)" +
            std::to_string(i % 997) + R"(,"tags":["anime","discussion","weekly"]}})";
  }
  body += "]}}";
  return body;
}

// Serves the page to every request; page must outlive the requests.
std::string start_server(const std::string& page) {
  static std::string reply;
  reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\n\r\n" + page;
  return quil::bench::serve_keep_alive(reply) + "/r/Frieren/top.json";
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::atomic<size_t> peak{0};
std::atomic<int> fetched{0};

// One page as a crawl takes it: fetched, parsed, a few fields kept.
void take_page(const std::string& url) {
  auto reply = quil::http_client::client(30).send(quil::http::Request::get(url));
  if (!reply || !reply->success()) {
    std::fprintf(stderr, "FAILED: fixture: fetch %s\n", reply ? std::to_string(reply->status).c_str() : reply.error().message().c_str());
    std::_Exit(1);
  }
  auto parsed = nlohmann::json::parse(reply->body);
  std::vector<std::string> titles;
  for (const auto& child : parsed["data"]["children"]) {
    if (titles.size() < 25) titles.push_back(child["data"]["title"].get<std::string>());
  }
  size_t now = resident_bytes();
  for (size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  ++fetched;
}

struct Figures {
  size_t before = 0;
  size_t peak = 0;
  size_t after = 0;
};

// In this (child) process: "before" is read once the threads are up.
Figures run_way(bool program_lanes, const std::string& url) {
  Figures f;
  if (program_lanes) {
    quil::util::WorkLane lane("quil-long-work", kThreads);
    f.before = resident_bytes();
    for (int i = 0; i < kPages; ++i) lane.post([url] { take_page(url); });
    lane.wait_idle();
    f.after = resident_bytes();
  } else {
    std::atomic<int> next{0};
    std::latch ready(kThreads + 1);
    std::latch done(kThreads + 1);
    std::latch end(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        for (int i; (i = next++) < kPages;) take_page(url);
        done.count_down();
        end.wait();  // alive, as a lane's threads are, while the figure is read
      });
    }
    f.before = resident_bytes();
    ready.arrive_and_wait();
    done.arrive_and_wait();
    f.after = resident_bytes();
    end.count_down();
    for (auto& t : threads) t.join();
  }
  f.peak = peak;
  return f;
}

// Runs one way in a fresh child process; its figures.
Figures in_child(bool program_lanes, const std::string& page) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string url = start_server(page);
    Figures f = run_way(program_lanes, url);
    if (fetched != kPages) std::_Exit(1);
    (void)!::write(fds[1], &f, sizeof(f));
    std::_Exit(0);
  }
  ::close(fds[1]);
  Figures f;
  const bool read_all = ::read(fds[0], &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("FAILED: fixture: the %s child\n", program_lanes ? "program's lanes" : "baseline");
    std::exit(1);
  }
  return f;
}

double mb(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main() {
  // Made before any thread exists, so each child starts from the same heap.
  const std::string page = large_page();
  std::printf("%d pages of %.1f MB on %d threads\n", kPages, mb(page.size()), kThreads);
  const Figures baseline = in_child(false, page);
  const Figures lanes = in_child(true, page);
  auto line = [](const char* name, const Figures& f) {
    std::printf("%-26s before %7.1f MB  peak %7.1f MB  after %7.1f MB  (%.2fx before)\n", name, mb(f.before),
                mb(f.peak), mb(f.after), static_cast<double>(f.after) / static_cast<double>(f.before));
  };
  line("threads without return", baseline);
  line("program's lanes", lanes);
  const double ratio = static_cast<double>(lanes.after) / static_cast<double>(lanes.before);
  std::printf("goal: program's lanes after within %.1fx of before: %s (%.2fx)\n", kGoal,
              ratio <= kGoal ? "met" : "MISSED", ratio);
  return ratio <= kGoal ? 0 : 1;
}
