#include "shell/recording_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::shell {
namespace {

namespace fs = std::filesystem;
using quil::testing::write_file;

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// tmp/rec is the recordings folder; tmp/rec-2 and tmp/outside.wav lie
// outside it; tmp/rec-link is a second name for tmp/rec.
class RecordingFiles : public ::testing::Test {
 protected:
  RecordingFiles() {
    fs::create_directories(rec() / "sub");
    fs::create_directories(rec() / "folder");
    fs::create_directories(tmp() / "rec-2");
    write_file(rec() / "a.wav", "inside");
    write_file(rec() / "sub" / "b.wav", "nested");
    write_file(rec() / "with space.wav", "spaced");
    write_file(tmp() / "rec-2" / "c.wav", "neighbour");
    write_file(tmp() / "outside.wav", "outside");
    fs::create_symlink(tmp() / "outside.wav", rec() / "link-out.wav");
    fs::create_symlink(rec() / "a.wav", rec() / "link-in.wav");
    fs::create_directory_symlink(rec(), tmp() / "rec-link");
    ::mkfifo((rec() / "pipe").c_str(), 0600);
    fs::create_hard_link(tmp() / "outside.wav", rec() / "hard-out.wav");
    fs::create_directory_symlink(tmp() / "rec-2", rec() / "linked-dir");
  }
  fs::path tmp() const { return dir_.path(); }
  fs::path rec() const { return dir_.path() / "rec"; }

  quil::testing::TempDir dir_;
};

struct Case {
  const char* name;
  const char* url_path;  // {tmp} stands for the temporary folder
  std::variant<const char*, RecordingRefusal> expected;  // the content, or the refusal
};

TEST_F(RecordingFiles, ServesOnlyRegularFilesInsideTheRoots) {
  const Case cases[] = {
      {"file inside", "{tmp}/rec/a.wav", "inside"},
      {"nested file", "{tmp}/rec/sub/b.wav", "nested"},
      {"encoded space", "{tmp}/rec/with%20space.wav", "spaced"},
      {"link to a file inside", "{tmp}/rec/link-in.wav", "inside"},
      {"file inside named through a link outside", "{tmp}/rec-link/a.wav", RecordingRefusal::Forbidden},
      {"doubled slashes", "{tmp}//rec///a.wav", "inside"},
      {"file outside", "{tmp}/outside.wav", RecordingRefusal::Forbidden},
      {"missing file outside", "{tmp}/nothing.wav", RecordingRefusal::Forbidden},
      {"folder sharing the root's prefix", "{tmp}/rec-2/c.wav", RecordingRefusal::Forbidden},
      {"dot-dot back out", "{tmp}/rec/../outside.wav", RecordingRefusal::Forbidden},
      {"dot-dot staying inside", "{tmp}/rec/sub/../a.wav", RecordingRefusal::Forbidden},
      {"encoded dot-dot", "{tmp}/rec/%2e%2e/outside.wav", RecordingRefusal::Forbidden},
      {"encoded slash and dot-dot", "{tmp}/rec%2f..%2foutside.wav", RecordingRefusal::Forbidden},
      {"dot segment", "{tmp}/rec/./a.wav", RecordingRefusal::Forbidden},
      {"link pointing outside", "{tmp}/rec/link-out.wav", RecordingRefusal::Forbidden},
      {"relative path", "rec/a.wav", RecordingRefusal::Forbidden},
      {"encoded NUL", "{tmp}/rec/a.wav%00.txt", RecordingRefusal::Forbidden},
      {"malformed escape", "{tmp}/rec/a%zz.wav", RecordingRefusal::Forbidden},
      {"truncated escape", "{tmp}/rec/a.wav%2", RecordingRefusal::Forbidden},
      {"missing file inside", "{tmp}/rec/gone.wav", RecordingRefusal::NotFound},
      {"folder inside", "{tmp}/rec/folder", RecordingRefusal::NotFound},
      {"the root itself", "{tmp}/rec", RecordingRefusal::NotFound},
      {"FIFO inside", "{tmp}/rec/pipe", RecordingRefusal::NotFound},
      {"hard link to a file outside", "{tmp}/rec/hard-out.wav", RecordingRefusal::Forbidden},
      {"file behind a folder link inside", "{tmp}/rec/linked-dir/c.wav", RecordingRefusal::Forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.url_path;
    replace_all(path, "{tmp}", tmp().string());
    auto file = open_recording(path, {rec()});
    if (const auto* content = std::get_if<const char*>(&c.expected)) {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(read_all(file->fd()), *content);
      EXPECT_EQ(file->size(), std::string(*content).size());
      EXPECT_EQ(file->path(), fs::canonical(file->path()));
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error(), std::get<RecordingRefusal>(c.expected));
    }
  }
}

TEST_F(RecordingFiles, AcceptsBothNamesOfARootThatIsALink) {
  for (const fs::path& path : {tmp() / "rec-link" / "a.wav", rec() / "a.wav"}) {
    SCOPED_TRACE(path);
    auto file = open_recording(path.string(), {tmp() / "rec-link"});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(read_all(file->fd()), "inside");
  }
  EXPECT_FALSE(open_recording((rec() / "link-out.wav").string(), {tmp() / "rec-link"}).has_value());
}

TEST_F(RecordingFiles, ServesEveryRootAndNothingWithoutRoots) {
  const std::string neighbour = (tmp() / "rec-2" / "c.wav").string();
  EXPECT_FALSE(open_recording(neighbour, {}).has_value());
  EXPECT_FALSE(open_recording(neighbour, {"rec-2"}).has_value());  // relative roots are ignored
  auto file = open_recording(neighbour, {rec(), tmp() / "rec-2" / ""});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(file->fd()), "neighbour");
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("/a%20b/%E6%97%A5.wav"), "/a b/日.wav");
  EXPECT_EQ(percent_decode("%2F%2f"), "//");
  EXPECT_EQ(percent_decode("plain"), "plain");
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("%g0"), std::nullopt);
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}

TEST(ByteRanges, HonoursOneRangeAndIgnoresTheRest) {
  struct RangeCase {
    const char* header;
    uint64_t size;
    ByteRange::Kind kind;
    uint64_t first = 0, last = 0;
  };
  const RangeCase cases[] = {
      {"", 100, ByteRange::Whole},
      {"bytes=0-", 100, ByteRange::Part, 0, 99},
      {"bytes=10-19", 100, ByteRange::Part, 10, 19},
      {"bytes=90-500", 100, ByteRange::Part, 90, 99},
      {"bytes=99-99", 100, ByteRange::Part, 99, 99},
      {"bytes=-30", 100, ByteRange::Part, 70, 99},
      {"bytes=-500", 100, ByteRange::Part, 0, 99},
      {"bytes=100-", 100, ByteRange::Unsatisfiable},
      {"bytes=-0", 100, ByteRange::Unsatisfiable},
      {"bytes=0-", 0, ByteRange::Unsatisfiable},
      {"bytes=20-10", 100, ByteRange::Whole},
      {"bytes=0-1,5-6", 100, ByteRange::Whole},
      {"bytes=a-b", 100, ByteRange::Whole},
      {"bytes=1 -2", 100, ByteRange::Whole},
      {"items=0-5", 100, ByteRange::Whole},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange range = parse_byte_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    if (c.kind == ByteRange::Part) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

}  // namespace
}  // namespace quil::shell
