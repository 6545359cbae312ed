// The audio ring on real files: its layout, its full and empty rules, two
// processes on one file, and a peer that breaks the rules.
#include "ipc/ring_buffer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::ipc {
namespace {

namespace fs = std::filesystem;

uint64_t stored_index(const fs::path& file, off_t at) {
  uint64_t value = 0;
  const int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value));
  ::close(fd);
  return value;
}

void store_index(const fs::path& file, off_t at, uint64_t value) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

RingFrame frame_numbered(uint64_t n) {
  RingFrame frame;
  frame.sequence = n;
  for (size_t i = 0; i < kRingFrameSamples; ++i) frame.samples[i] = static_cast<float>(n % 100'000) + static_cast<float>(i) * 1e-3f;
  return frame;
}

bool frame_is_whole(const RingFrame& frame) { 
  for (size_t i = 0; i < kRingFrameSamples; ++i) {
    if (frame.samples[i] != static_cast<float>(frame.sequence % 100'000) + static_cast<float>(i) * 1e-3f) return false;
  }
  return true;
}

class RingBufferTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path file_ = dir_.path() / "quil-audio.ipc";
};

TEST_F(RingBufferTest, CreatesAPrivateFileOfFullSizeAndEmpty) {
  auto ring = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(ring) << ring.error();
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 308'496);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(stored_index(file_, 0), 0u);
  EXPECT_EQ(stored_index(file_, 8), 0u);
  RingFrame out;
  EXPECT_FALSE((*ring)->read(out));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(RingBufferTest, KeepsTheIndicesOfAnExistingRing) {
  {
    auto ring = RingBuffer::open_persistent(file_.string());
    ASSERT_TRUE(ring);
    for (uint64_t n = 0; n < 5; ++n) ASSERT_TRUE((*ring)->write(frame_numbered(n)));
    RingFrame out;
    ASSERT_TRUE((*ring)->read(out));
    ASSERT_TRUE((*ring)->read(out));
  }
  EXPECT_EQ(stored_index(file_, 0), 5u) << "dropping the handle keeps the indices";
  EXPECT_EQ(stored_index(file_, 8), 2u);
  auto again = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->pending(), 3u);
  for (uint64_t n = 2; n < 5; ++n) {
    RingFrame out;
    ASSERT_TRUE((*again)->read(out));
    EXPECT_EQ(out.sequence, n);
    EXPECT_TRUE(frame_is_whole(out));
  }
}

TEST_F(RingBufferTest, HoldsAtMost159FramesAndWrapsBothIndices) {
  auto ring = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(ring);
  for (uint64_t n = 0; n < 159; ++n) ASSERT_TRUE((*ring)->write(frame_numbered(n))) << n;
  EXPECT_FALSE((*ring)->write(frame_numbered(159)));
  EXPECT_EQ(stored_index(file_, 0), 159u);
  EXPECT_EQ(stored_index(file_, 8), 0u);
  RingFrame out;
  for (uint64_t n = 0; n < 159; ++n) ASSERT_TRUE((*ring)->read(out));
  EXPECT_EQ(out.sequence, 158u);
  EXPECT_EQ(stored_index(file_, 8), 159u);
  ASSERT_TRUE((*ring)->write(frame_numbered(500)));
  EXPECT_EQ(stored_index(file_, 0), 0u) << "the write index wraps";
  ASSERT_TRUE((*ring)->read(out));
  EXPECT_EQ(out.sequence, 500u);
  EXPECT_EQ(stored_index(file_, 8), 0u) << "the read index wraps";
}

TEST_F(RingBufferTest, ALongerFileIsMappedAsItIs) {
  {
    std::ofstream grow(file_, std::ios::binary);
    grow << std::string(400'000, '\0');
  }
  ::chmod(file_.c_str(), 0600);
  store_index(file_, 0, 7);
  store_index(file_, 8, 7);
  auto ring = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(ring) << ring.error();
  EXPECT_EQ(fs::file_size(file_), 400'000u);
  ASSERT_TRUE((*ring)->write(frame_numbered(1)));
  EXPECT_EQ(stored_index(file_, 0), 8u);
}

// A frame a second process wrote is read whole by a third, a million
// times, with nothing lost or repeated: the writer retries while the ring
// is full, so every number must arrive in order.
// One more turn of a peer waiting on the other (a full ring for the
// writer, an empty one for the reader): a few turns give the processor
// away, as the other is likely running beside it; later ones sleep, since
// the other is then waiting for a processor, and a waiter spinning on
// sched_yield takes its share of a busy machine from the other and every
// run beside them.
void ring_test_wait_turn(int& turns) {
  if (++turns <= 64) {
    ::sched_yield();
  } else {
    ::usleep(20);
  }
}

TEST_F(RingBufferTest, TwoProcessesPassAMillionFramesWhole) {
  ASSERT_TRUE(RingBuffer::open_persistent(file_.string()));
  constexpr uint64_t kFrames = 1'000'000;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    auto ring = RingBuffer::open_persistent(file_.string());
    if (!ring) ::_exit(2);
    for (uint64_t n = 0; n < kFrames; ++n) {
      const RingFrame frame = frame_numbered(n);
      // A full ring waits for the reader: the processor goes to it (or to
      // whatever else runs) instead of being spun away.
      for (int turns = 0; !(*ring)->write(frame);) ring_test_wait_turn(turns);
    }
    ::_exit(0);
  }
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    auto ring = RingBuffer::open_persistent(file_.string());
    if (!ring) ::_exit(2);
    RingFrame frame;
    for (uint64_t n = 0; n < kFrames; ++n) {
      for (int turns = 0; !(*ring)->read(frame);) ring_test_wait_turn(turns);
      if (frame.sequence != n) ::_exit(3);  // lost or repeated
      if (!frame_is_whole(frame)) ::_exit(4);  // torn
    }
    ::_exit(0);
  }
  int writer_status = 0, reader_status = 0;
  ASSERT_EQ(::waitpid(writer, &writer_status, 0), writer);
  ASSERT_EQ(::waitpid(reader, &reader_status, 0), reader);
  EXPECT_TRUE(WIFEXITED(writer_status) && WEXITSTATUS(writer_status) == 0) << writer_status;
  EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0)
      << "reader exit " << WEXITSTATUS(reader_status) << " (3: lost or repeated, 4: torn)";
}

// A peer that stores an index out of range: nothing is addressed beyond
// the last slot; a later open finds the damage and empties the ring.
TEST_F(RingBufferTest, IndicesOutOfRangeAreNeverFollowed) {
  auto ring = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(ring);
  ASSERT_TRUE((*ring)->write(frame_numbered(1)));
  const struct {
    off_t at;
    uint64_t value;
  } cases[] = {{0, 160}, {0, ~uint64_t{0}}, {8, 160}, {8, uint64_t{1} << 40}};
  for (const auto& c : cases) {
    store_index(file_, 0, 1);
    store_index(file_, 8, 0);
    store_index(file_, c.at, c.value);
    RingFrame out;
    EXPECT_FALSE((*ring)->write(frame_numbered(2))) << c.at << "=" << c.value;
    EXPECT_FALSE((*ring)->read(out)) << c.at << "=" << c.value;
    EXPECT_EQ((*ring)->pending(), 0u);
    EXPECT_EQ(stored_index(file_, c.at), c.value) << "the peer's index is not ours to store";
  }
  auto reopened = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(stored_index(file_, 0), 0u);
  EXPECT_EQ(stored_index(file_, 8), 0u);
  EXPECT_TRUE((*reopened)->write(frame_numbered(3)));
}

TEST_F(RingBufferTest, RefusesFilesItMustNotUse) {
  const fs::path target = dir_.path() / "target";
  {
    std::ofstream out(target, std::ios::binary);
    out << std::string(kRingFileBytes, 'x');
  }
  ::chmod(target.c_str(), 0600);

  // A symbolic link in place of the ring.
  fs::create_symlink(target, file_);
  auto through_link = RingBuffer::open_persistent(file_.string());
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().find("open failed"), std::string::npos) << through_link.error();
  fs::remove(file_);

  // A short file is neither used nor lengthened.
  {
    std::ofstream out(file_, std::ios::binary);
    out << std::string(100, 'y');
  }
  ::chmod(file_.c_str(), 0600);
  auto short_file = RingBuffer::open_persistent(file_.string());
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "ring file refused: " + file_.string() + ": shorter than a ring");
  EXPECT_EQ(fs::file_size(file_), 100u);

  // A second name of another file: frames would overwrite that file.
  fs::remove(file_);
  fs::create_hard_link(target, file_);
  auto hard_link = RingBuffer::open_persistent(file_.string());
  ASSERT_FALSE(hard_link);
  EXPECT_EQ(hard_link.error(), "ring file refused: " + file_.string() + ": has more than one link");
  fs::remove(file_);

  // A file others may write.
  ::chmod(target.c_str(), 0666);
  auto open_to_all = RingBuffer::open_persistent(target.string());
  ASSERT_FALSE(open_to_all);
  EXPECT_NE(open_to_all.error().find("writable by other users"), std::string::npos);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0666)) << "never re-permissioned";

  // A file of another user (only root can make one here).
  if (::geteuid() == 0) {
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(::chown(target.c_str(), 4242, 4242), 0);
    auto foreign = RingBuffer::open_persistent(target.string());
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("owned by another user"), std::string::npos);
  }
  std::ifstream check(target, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(kRingFileBytes, 'x')) << "the link's target is untouched";

  EXPECT_EQ(RingBuffer::open_persistent(std::string("a\0b", 3)).error(), std::string("Invalid path: a\0b", 17));
}

// Buffers of any size become whole numbered frames; a refused frame's
// number is skipped, so the next stored one is two above the last.
TEST_F(RingBufferTest, TheFramerCutsNumbersAndSkips) {
  auto ring = RingBuffer::open_persistent(file_.string());
  ASSERT_TRUE(ring);
  RingFramer framer(*ring);
  std::vector<float> samples(441);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  for (int b = 0; b < 174; ++b) framer.push(samples.data(), samples.size());  // 76,734 samples
  EXPECT_EQ(framer.counts().written, 159u);
  EXPECT_EQ(framer.counts().dropped, 0u);
  EXPECT_EQ(framer.pending(), 76'734u - 159u * 480u);
  RingFrame out;
  ASSERT_TRUE((*ring)->read(out));
  EXPECT_EQ(out.sequence, 0u);
  EXPECT_EQ(out.samples[441], 0.0f) << "the second buffer starts inside the first frame";
  EXPECT_EQ(out.samples[479], 38.0f);
  framer.push(samples.data(), 480 * 2);  // one stored in the freed slot, one refused
  framer.push(samples.data(), 1);
  EXPECT_EQ(framer.counts().dropped, 1u);
  while ((*ring)->read(out)) {
  }
  framer.push(samples.data(), 480);
  ASSERT_TRUE((*ring)->read(out));
  EXPECT_EQ(out.sequence, 161u) << "frame 160 was refused";
}

// A peer that shortens the mapped file: touching the lost pages would kill
// the process with SIGBUS, so every access first finds the file short and
// the handle refuses from then on, even once the file is long again.
TEST_F(RingBufferTest, ARingTruncatedAfterOpenIsRefusedNotFatal) {
  const off_t lengths[] = {0, 16, 4'096, static_cast<off_t>(kRingFileBytes) - 1};
  for (const off_t length : lengths) {
    fs::remove(file_);
    EXPECT_EXIT(
        {
          auto ring = RingBuffer::open_persistent(file_.string());
          if (!ring) std::_Exit(2);
          for (uint64_t n = 0; n < 100; ++n) (*ring)->write(frame_numbered(n));
          if (::truncate(file_.c_str(), length) != 0) std::_Exit(3);
          RingFrame out;
          const bool refused = !(*ring)->write(frame_numbered(7)) && !(*ring)->read(out) && (*ring)->pending() == 0;
          if (::truncate(file_.c_str(), static_cast<off_t>(kRingFileBytes)) != 0) std::_Exit(3);
          std::_Exit(refused && !(*ring)->write(frame_numbered(8)) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "truncated to " << length;
  }
}

TEST_F(RingBufferTest, RingsLiveInAPrivateRuntimeFolder) {
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir_.path().string());
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(mic_ring_path(), dir_.path().string() + "/quil-audio.ipc");
  EXPECT_EQ(speaker_ring_path(), dir_.path().string() + "/quil-speaker.ipc");
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_FALSE(mic_ring_path());
  ::chmod(dir_.path().c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_FALSE(speaker_ring_path());
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_FALSE(mic_ring_path());
}

}  // namespace
}  // namespace quil::ipc
