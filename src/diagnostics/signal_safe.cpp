#include "diagnostics/signal_safe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace quil::diagnostics {
namespace {

constexpr size_t kMaxPath = 4096;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// A fixed buffer filled left to right; overflow is cut silently.
class Writer {
 public:
  Writer(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void put(char c) {
    if (size_ < capacity_) out_[size_++] = c;
  }
  void digits(uint64_t value, int width) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 20);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(tmp[--n]);
  }
  size_t size() const { return size_; }

 private:
  char* out_;
  size_t capacity_;
  size_t size_ = 0;
};

void write_fraction(Writer& w, uint32_t nanoseconds) {
  if (nanoseconds == 0) return;
  w.put('.');
  if (nanoseconds % 1'000'000 == 0) {
    w.digits(nanoseconds / 1'000'000, 3);
  } else if (nanoseconds % 1'000 == 0) {
    w.digits(nanoseconds / 1'000, 6);
  } else {
    w.digits(nanoseconds, 9);
  }
}

void make_folders(const char* folder) {
  char path[kMaxPath];
  size_t len = std::strlen(folder);
  if (len == 0 || len >= kMaxPath) return;
  std::memcpy(path, folder, len + 1);
  for (size_t i = 1; i <= len; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    char saved = path[i];
    path[i] = '\0';
    ::mkdir(path, 0700);
    path[i] = saved;
  }
  ::chmod(folder, 0700);
}

}  // namespace

size_t format_utc_time(int64_t seconds, uint32_t nanoseconds, char (&out)[kTimeTextSize]) {
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t second_of_day = seconds - days * 86400;
  CivilDate date = civil_from_days(days);
  Writer w(out, kTimeTextSize);
  w.digits(static_cast<uint64_t>(date.year), 4);
  w.put('-');
  w.digits(date.month, 2);
  w.put('-');
  w.digits(date.day, 2);
  w.put('T');
  w.digits(static_cast<uint64_t>(second_of_day / 3600), 2);
  w.put(':');
  w.digits(static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  w.put(':');
  w.digits(static_cast<uint64_t>(second_of_day % 60), 2);
  write_fraction(w, nanoseconds);
  for (char c : std::string_view("+00:00")) w.put(c);
  return w.size();
}

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void append_crash_entry(const char* folder, const char* file, std::string_view time, std::string_view location,
                        std::string_view message) {
  make_folders(folder);
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const std::string_view pieces[] = {"[", time, "] PANIC at ", location, "\n  ", message, "\n\n"};
  iovec iov[std::size(pieces)];
  size_t total = 0;
  for (size_t i = 0; i < std::size(pieces); ++i) {
    iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    total += pieces[i].size();
  }
  // One writev keeps concurrent entries from interleaving; a short write is
  // finished piece by piece.
  ssize_t written;
  do {
    written = ::writev(fd, iov, static_cast<int>(std::size(iov)));
  } while (written < 0 && errno == EINTR);
  if (written >= 0 && static_cast<size_t>(written) < total) {
    size_t skip = static_cast<size_t>(written);
    for (std::string_view piece : pieces) {
      size_t drop = skip < piece.size() ? skip : piece.size();
      skip -= drop;
      write_fully(fd, piece.substr(drop));
    }
  }
  ::close(fd);
}

const char* find_env(const char* name) {
  size_t len = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, len) == 0 && (*entry)[len] == '=') return *entry + len + 1;
  }
  return nullptr;
}

}  // namespace quil::diagnostics
