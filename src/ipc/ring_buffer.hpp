// RingBuffer: the shared-memory audio ring exchanged with the virtual audio
// devices. One file per direction, mapped by both sides: the microphone
// ring (quil-audio.ipc, written by us, read by the virtual microphone) and
// the speaker ring (quil-speaker.ipc, written by the virtual speaker, read
// by us).
//
// File layout, 308,496 bytes, native (little-endian) order:
//   0   u64 write index: the slot the writer fills next, 0..159
//   8   u64 read index: the slot the reader takes next, 0..159
//   16  160 slots of 1,928 bytes: 480 f32 samples (10 ms at 48 kHz,
//       nominally -1..1), then a u64 sequence number the writer sets.
// Empty when the indices are equal; full when (write + 1) % 160 == read,
// so at most 159 frames wait. The writer stores only the write index, the
// reader only the read index; each is stored with release order after the
// slot copy and loaded with acquire order, so a slot is complete before the
// other side sees its index.
//
// The other side is another program and may write anything into the
// file: every index is checked on every access, and an operation that
// finds one outside 0..159 does nothing (write and read answer false).
//
// Files live in the user's runtime folder (XDG_RUNTIME_DIR, which must be a
// folder of this user's closed to others). open_persistent creates a
// missing file 0600 at its full size in one step (a link of a finished
// temporary file), never follows a symbolic link, and maps an existing file
// only when it is a regular file of this user, not writable by others and
// at least 308,496 bytes long with no second name (a hard link); an
// existing file is never resized or re-permissioned. The file outlives the
// handle and the program. A file shortened by someone else while mapped is
// noticed before the next access (one fstat per call) and the handle then
// refuses every access, rather than touching memory past the file's end.
//
// write and read never block or allocate, and make one fstat call: safe on
// a real-time audio thread. One writer and one reader at a time; threads
// sharing a handle must not call write (or read) at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quil::ipc {

inline constexpr size_t kRingFrameSamples = 480;
inline constexpr uint64_t kRingSlots = 160;
inline constexpr size_t kRingSlotBytes = 1'928;
inline constexpr size_t kRingHeaderBytes = 16;
inline constexpr size_t kRingFileBytes = kRingHeaderBytes + kRingSlots * kRingSlotBytes;  // 308,496
inline constexpr uint32_t kRingRate = 48'000;  // Hz, what every writer puts in

// One slot image.
struct RingFrame {
  std::array<float, kRingFrameSamples> samples{};
  uint64_t sequence = 0;
};
static_assert(sizeof(RingFrame) == kRingSlotBytes);

class RingBuffer {
 public:
  // Opens (creating when missing) and maps the ring file. Errors:
  // "Invalid path: <path>", "open failed: <system error>", "fstat failed:
  // ...", "ftruncate failed: ...", "mmap failed: ...", and for a file that
  // is there but unusable "ring file refused: <path>: <reason>". A file
  // found with an index outside 0..159 is reset to empty.
  static std::expected<std::shared_ptr<RingBuffer>, std::string> open_persistent(std::string_view path);

  ~RingBuffer();  // unmaps and closes; the file and its indices stay
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores one frame; false when the ring is full (the frame is dropped)
  // or an index is out of range.
  bool write(const RingFrame& frame);
  // Takes the oldest frame; false (frame untouched) when the ring is empty
  // or an index is out of range.
  bool read(RingFrame& frame);
  // Frames waiting, 0 when an index is out of range. For tests and logs.
  size_t pending() const;
  // False once the file was found shorter than a ring; nothing is read or
  // written through this handle after that.
  bool whole() const;

  const std::string& path() const { return path_; }

 private:
  RingBuffer(std::string path, int fd, unsigned char* base) : path_(std::move(path)), fd_(fd), base_(base) {}
  std::string path_;
  int fd_;
  unsigned char* base_;
  mutable std::atomic<bool> cut_{false};
};

// Cuts a stream of samples into ring frames: collects samples until 480
// are there, numbers the frame from its own counter (0 first; a frame the
// full ring refused keeps its number, so the reader sees a gap) and writes
// it. Not thread-safe; push allocates nothing.
class RingFramer {
 public:
  explicit RingFramer(std::shared_ptr<RingBuffer> ring) : ring_(std::move(ring)) {}
  // Frames written and frames refused by a full ring so far.
  struct Counts {
    uint64_t written = 0;
    uint64_t dropped = 0;
  };
  void push(const float* samples, size_t count);
  const Counts& counts() const { return counts_; }
  size_t pending() const { return filled_; }

 private:
  std::shared_ptr<RingBuffer> ring_;
  RingFrame frame_;
  size_t filled_ = 0;
  uint64_t next_sequence_ = 0;
  Counts counts_;
};

// The two rings' places: <XDG_RUNTIME_DIR>/quil-audio.ipc and
// <XDG_RUNTIME_DIR>/quil-speaker.ipc. Errors when XDG_RUNTIME_DIR is unset,
// not absolute, or not a folder of this user's closed to others.
std::expected<std::string, std::string> mic_ring_path();
std::expected<std::string, std::string> speaker_ring_path();

}  // namespace quil::ipc
