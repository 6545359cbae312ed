#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <unordered_map>

namespace quil::util {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return d;
  }();
  spdlog::sink_ptr console;  // the start-up console sink, replaced by init_logging
  spdlog::sink_ptr file;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool initialised = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

bool create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

}  // namespace

bool init_logging(const LogOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.initialised) {
    r.fanout->set_sinks({});
    r.initialised = true;
  }
  if (r.console) r.fanout->remove_sink(r.console);
  if (r.file) r.fanout->remove_sink(r.file);
  r.console.reset();
  r.file.reset();
  switch (options.console) {
    case LogConsole::Stdout: r.console = std::make_shared<spdlog::sinks::stdout_sink_mt>(); break;
    case LogConsole::Stderr: r.console = std::make_shared<spdlog::sinks::stderr_sink_mt>(); break;
    case LogConsole::None: break;
  }
  if (r.console) r.fanout->add_sink(r.console);
  if (options.dir.empty()) return true;

  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  ::chmod(options.dir.c_str(), 0700);
  auto path = options.dir / options.file_name;
  if (!create_private_file(path)) return false;
  try {
    r.file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kLogFileMaxBytes, 1);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  r.fanout->add_sink(r.file);
  return true;
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string name(module);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(name, r.fanout);
  created->set_level(spdlog::level::info);
  created->flush_on(spdlog::level::warn);
  r.loggers.emplace(name, created);
  return created;
}

void add_log_sink(const spdlog::sink_ptr& sink) { registry().fanout->add_sink(sink); }

void remove_log_sink(const spdlog::sink_ptr& sink) { registry().fanout->remove_sink(sink); }

}  // namespace quil::util
