#include "nc/enrollment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/log.hpp"

namespace quil::nc {
namespace {

namespace fs = std::filesystem;

auto enrollment_log() { return util::logger("quil::nc"); }

// Creates every missing folder of dir with mode 0700 and makes dir itself
// 0700 (a folder made earlier by hand may be wider).
std::expected<void, std::string> enrollment_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::exists(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace

std::atomic<bool>& voice_isolation_enabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

fs::path quil_home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".quil";
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir) / ".quil";
  }
  return {};
}

EnrollmentFiles default_enrollment_files() { return {quil_home_folder()}; }

bool get_voice_enrolled(const EnrollmentFiles& files) {
  std::error_code ec;
  return !files.folder.empty() && fs::exists(files.marker(), ec);
}

void delete_voice_enrollment(const EnrollmentFiles& files) {
  if (!files.folder.empty()) {
    for (const auto& path : {files.marker(), files.embedding(), files.raw()}) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  voice_isolation_enabled().store(false);
  enrollment_log()->info("voice enrollment deleted");
}

std::unique_ptr<VoiceIsolator> load_voice_isolator(const EnrollmentFiles& files) {
  std::error_code ec;
  if (!get_voice_enrolled(files)) {
    enrollment_log()->info("voice isolation: no enrollment found");
    return nullptr;
  }
  if (!fs::exists(files.model(), ec)) {
    enrollment_log()->warn("voice isolation: ECAPA-TDNN model not found");
    return nullptr;
  }
  if (!fs::exists(files.embedding(), ec)) {
    enrollment_log()->warn("voice isolation: embedding not computed yet (.npy missing)");
    return nullptr;
  }
  auto isolator = VoiceIsolator::create(files.model(), files.embedding());
  if (!isolator) {
    enrollment_log()->error("voice isolation: failed to load: {}", isolator.error());
    return nullptr;
  }
  enrollment_log()->info("voice isolation: loaded successfully");
  return std::move(*isolator);
}

std::vector<float> enrollment_to_16k(std::span<const float> x, uint32_t rate) {
  if (rate == 16'000 || rate == 0) return {x.begin(), x.end()};
  const size_t n = x.size();
  const double r = static_cast<double>(rate) / 16'000.0;
  const size_t m = static_cast<size_t>(std::ceil(static_cast<double>(n) / r));
  std::vector<float> out;
  out.reserve(m);
  for (size_t j = 0; j < m; ++j) {
    const double p = static_cast<double>(j) * r;
    const size_t i = static_cast<size_t>(std::floor(p));
    if (i + 1 < n) {
      out.push_back(static_cast<float>(x[i] + (x[i + 1] - x[i]) * (p - static_cast<double>(i))));
    } else if (i + 1 == n) {
      out.push_back(x[i]);
    }
  }
  return out;
}

std::expected<void, std::string> save_voice_enrollment(std::span<const float> samples, uint32_t rate,
                                                       const EnrollmentFiles& files) {
  if (samples.empty()) return std::unexpected(std::string("no audio captured during enrollment"));
  const std::vector<float> voice = enrollment_to_16k(samples, rate);
  enrollment_log()->info("voice enrollment: captured {} samples ({:.1f}s at 16kHz)", voice.size(),
                         static_cast<double>(voice.size()) / 16'000.0);
  if (files.folder.empty()) return std::unexpected(std::string("failed to create enrollment dir: no home folder"));
  if (auto made = enrollment_private_folder(files.folder); !made) {
    return std::unexpected("failed to create enrollment dir: " + made.error());
  }
  std::error_code ec;
  if (!fs::exists(files.model(), ec)) {
    return std::unexpected("ECAPA-TDNN model not found at " + files.model().string());
  }
  enrollment_log()->info("computing enrollment embedding...");
  if (auto saved = compute_and_save_enrollment(files.model(), voice, files.embedding()); !saved) {
    return std::unexpected("failed to compute enrollment embedding: " + saved.error());
  }
  // O_NOFOLLOW: a link planted at the marker's name must not redirect the write.
  int fd = ::open(files.marker().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("failed to save enrollment marker: " + std::error_code(errno, std::system_category()).message());
  }
  bool written = ::write(fd, "enrolled", 8) == 8;
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!written) return std::unexpected(std::string("failed to save enrollment marker: short write"));
  enrollment_log()->info("voice enrollment embedding saved to {}", files.embedding().string());
  return {};
}

}  // namespace quil::nc
