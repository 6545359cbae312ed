#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "util/private_files.hpp"
#include "util/utf8.hpp"

namespace quil::util {
namespace {

namespace fs = std::filesystem;

// The file a log file rotates into: "Quil.log" -> "Quil.1.log".
fs::path older_log_file(const fs::path& path) {
  return spdlog::sinks::rotating_file_sink_mt::calc_filename(path.string(), 1);
}

// Passes each line on with its message escaped (escape_for_log), so text
// that callers put into a message cannot forge a line of its own. The one
// place where this happens: call sites log values as they are.
class EscapingSink final : public spdlog::sinks::sink {
 public:
  explicit EscapingSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (log_text_safe(text)) {
      inner_->log(msg);
      return;
    }
    std::string escaped = escape_for_log(text);
    spdlog::details::log_msg copy = msg;
    copy.payload = escaped;
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr inner_;
};

// The log file, the user's alone: opened without following a symbolic link
// (so a link planted at its name cannot redirect the lines), only when it is
// a regular file, and kept 0600. At max_bytes it rotates the logger's usual
// way into one older file, <name>.1.<ext>. Lines go straight to the file
// with write(), so nothing waits in a buffer when the process dies.
class PrivateFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateFileSink(fs::path path, size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
    if (auto opened = open_file(false); !opened) throw spdlog::spdlog_ex(opened.error());
  }
  ~PrivateFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    write_all(fd_, std::string_view(formatted.data(), formatted.size()));
    size_ += formatted.size();
  }
  void flush_() override {}

 private:
  std::expected<void, std::string> open_file(bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP) return std::unexpected(fmt::format("log file {} is a symbolic link", path_.string()));
      return std::unexpected(fmt::format("log file {}: {}", path_.string(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(fmt::format("log file {} is not a regular file", path_.string()));
    }
    ::fchmod(fd, 0600);
    fd_ = fd;
    size_ = static_cast<size_t>(st.st_size);
    return {};
  }

  // A failed rename still starts the file afresh, so it never grows past
  // its cap; a failed reopen leaves the file sink silent.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    ::rename(path_.c_str(), older_log_file(path_).c_str());  // replaces what has that name, never following it
    (void)open_file(true);
  }

  fs::path path_;
  size_t max_bytes_;
  int fd_ = -1;
  size_t size_ = 0;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<EscapingSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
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
  if (r.console) {
    r.console = std::make_shared<EscapingSink>(r.console);
    r.fanout->add_sink(r.console);
  }
  if (options.dir.empty()) return true;

  if (!ensure_private_folder(options.dir)) return false;
  (void)restrict_to_owner(options.dir);  // made looser by an older build or by hand
  auto path = options.dir / options.file_name;
  (void)restrict_to_owner(older_log_file(path));
  try {
    r.file = std::make_shared<EscapingSink>(std::make_shared<PrivateFileSink>(path, options.max_file_bytes));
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
