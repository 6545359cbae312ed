#include "ipc/ring_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quil::ipc {
namespace {

constexpr size_t kRingWriteAt = 0;
constexpr size_t kRingReadAt = 8;

std::string ring_errno_text() { return std::strerror(errno); }

std::atomic_ref<uint64_t> ring_index(unsigned char* base, size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset));
}

unsigned char* ring_slot(unsigned char* base, uint64_t index) { return base + kRingHeaderBytes + index * kRingSlotBytes; }

// Creates the file at its full size and only then links it into place, so
// no opener ever sees a short new file. Answers the open
// descriptor, -1 with errno EEXIST when another opener won the race, or an
// error text.
std::expected<int, std::string> ring_create(const std::string& path) {
  // First as a file without a name, given its one name when whole: an
  // opener that meets it then never sees it with a second name (which it
  // refuses). Where the file system has no unnamed files, a temporary name.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); unnamed >= 0) {
    ::fchmod(unnamed, 0600);
    if (::ftruncate(unnamed, static_cast<off_t>(kRingFileBytes)) != 0) {
      std::string error = "ftruncate failed: " + ring_errno_text();
      ::close(unnamed);
      return std::unexpected(error);
    }
    const std::string self = fmt::format("/proc/self/fd/{}", unnamed);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return unnamed;
    const int link_errno = errno;
    ::close(unnamed);
    if (link_errno == EEXIST) {
      errno = EEXIST;
      return -1;
    }
  }
  static std::atomic<unsigned> counter{0};
  const std::string temp = fmt::format("{}.new-{}-{}", path, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open failed: " + ring_errno_text());
  ::fchmod(fd, 0600);  // our own new file: only the process's umask could have widened or narrowed it
  if (::ftruncate(fd, static_cast<off_t>(kRingFileBytes)) != 0) {
    std::string error = "ftruncate failed: " + ring_errno_text();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return fd;
  ::close(fd);
  if (link_errno == EEXIST) {
    errno = EEXIST;
    return -1;
  }
  errno = link_errno;
  return std::unexpected("open failed: " + ring_errno_text());
}

std::expected<int, std::string> ring_open_fd(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return std::unexpected("open failed: " + ring_errno_text());
    auto created = ring_create(path);
    if (!created) return created;
    if (*created >= 0) return *created;
    // Someone else created it meanwhile: open theirs.
  }
  return std::unexpected("open failed: " + std::string(std::strerror(EEXIST)));
}

}  // namespace

std::expected<std::shared_ptr<RingBuffer>, std::string> RingBuffer::open_persistent(std::string_view path_text) {
  std::string path(path_text);
  if (path.find('\0') != std::string::npos || path.empty()) return std::unexpected("Invalid path: " + path);
  auto fd = ring_open_fd(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(*fd, &info) != 0) {
    std::string error = "fstat failed: " + ring_errno_text();
    ::close(*fd);
    return std::unexpected(error);
  }
  const char* refusal = nullptr;
  if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refusal = "owned by another user";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "writable by other users";
  } else if (info.st_nlink != 1) {
    // A second name means the bytes may belong to some other file too:
    // writing frames into it would overwrite that file.
    refusal = "has more than one link";
  } else if (static_cast<uint64_t>(info.st_size) < kRingFileBytes) {
    refusal = "shorter than a ring";
  }
  if (refusal != nullptr) {
    ::close(*fd);
    return std::unexpected(fmt::format("ring file refused: {}: {}", path, refusal));
  }
  void* mapped = ::mmap(nullptr, kRingFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (mapped == MAP_FAILED) {
    std::string error = "mmap failed: " + ring_errno_text();
    ::close(*fd);
    return std::unexpected(error);
  }
  auto* base = static_cast<unsigned char*>(mapped);
  const uint64_t w = ring_index(base, kRingWriteAt).load(std::memory_order_acquire);
  const uint64_t r = ring_index(base, kRingReadAt).load(std::memory_order_acquire);
  if (w >= kRingSlots || r >= kRingSlots) {
    ring_index(base, kRingReadAt).store(0, std::memory_order_release);
    ring_index(base, kRingWriteAt).store(0, std::memory_order_release);
  }
  return std::shared_ptr<RingBuffer>(new RingBuffer(std::move(path), *fd, base));
}

RingBuffer::~RingBuffer() {
  ::munmap(base_, kRingFileBytes);
  ::close(fd_);
}

// Another program may shorten the file while it is mapped, and touching a
// mapped page past the end of a file kills the process (SIGBUS). So every
// operation first asks the file's size; a ring found short stays refused
// for the life of the handle.
bool RingBuffer::whole() const {
  if (cut_.load(std::memory_order_relaxed)) return false;
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kRingFileBytes) return true;
  cut_.store(true, std::memory_order_relaxed);
  return false;
}

bool RingBuffer::write(const RingFrame& frame) {
  if (!whole()) return false;
  const uint64_t w = ring_index(base_, kRingWriteAt).load(std::memory_order_relaxed);
  const uint64_t r = ring_index(base_, kRingReadAt).load(std::memory_order_acquire);
  if (w >= kRingSlots || r >= kRingSlots) return false;
  const uint64_t next = (w + 1) % kRingSlots;
  if (next == r) return false;
  std::memcpy(ring_slot(base_, w), &frame, kRingSlotBytes);
  ring_index(base_, kRingWriteAt).store(next, std::memory_order_release);
  return true;
}

bool RingBuffer::read(RingFrame& frame) {
  if (!whole()) return false;
  const uint64_t r = ring_index(base_, kRingReadAt).load(std::memory_order_relaxed);
  const uint64_t w = ring_index(base_, kRingWriteAt).load(std::memory_order_acquire);
  if (w >= kRingSlots || r >= kRingSlots || r == w) return false;
  std::memcpy(&frame, ring_slot(base_, r), kRingSlotBytes);
  ring_index(base_, kRingReadAt).store((r + 1) % kRingSlots, std::memory_order_release);
  return true;
}

size_t RingBuffer::pending() const {
  if (!whole()) return 0;
  const uint64_t w = ring_index(base_, kRingWriteAt).load(std::memory_order_acquire);
  const uint64_t r = ring_index(base_, kRingReadAt).load(std::memory_order_acquire);
  if (w >= kRingSlots || r >= kRingSlots) return 0;
  return static_cast<size_t>((w + kRingSlots - r) % kRingSlots);
}

void RingFramer::push(const float* samples, size_t count) {
  while (count > 0) {
    const size_t take = std::min(count, kRingFrameSamples - filled_);
    std::memcpy(frame_.samples.data() + filled_, samples, take * sizeof(float));
    filled_ += take;
    samples += take;
    count -= take;
    if (filled_ < kRingFrameSamples) break;
    frame_.sequence = next_sequence_++;
    if (ring_->write(frame_)) {
      ++counts_.written;
    } else {
      ++counts_.dropped;
    }
    filled_ = 0;
  }
}

namespace {

std::expected<std::string, std::string> ring_in_runtime_dir(const char* name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set to an absolute folder"));
  struct stat info {};
  if (::stat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("XDG_RUNTIME_DIR is not a private folder of this user: {}", dir));
  }
  return fmt::format("{}/{}", dir, name);
}

}  // namespace

std::expected<std::string, std::string> mic_ring_path() { return ring_in_runtime_dir("quil-audio.ipc"); }
std::expected<std::string, std::string> speaker_ring_path() { return ring_in_runtime_dir("quil-speaker.ipc"); }

}  // namespace quil::ipc
