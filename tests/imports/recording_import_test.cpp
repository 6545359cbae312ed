// Recordings imported as meetings: files made at test time with GStreamer,
// decoded in process into the recording format, inserted "processing" and
// handed to the pipeline; what may be imported and what is refused, on a
// real store file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imports/media_decode.hpp"
#include "imports/recording_import.hpp"
#include "media_fixtures.hpp"
#include "http/shared_clients.hpp"
#include "library/purge.hpp"
#include "support/app_data.hpp"
#include "support/identity_fake.hpp"
#include "support/video_worker_fake.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

namespace quil::imports {
namespace {

using quil::testing::column;
using quil::testing::scalar;
using testing::Media;

// A PCM WAV made by hand: mono, `bits` per sample, `held` bytes of silence
// after a header that declares `rate` and a data chunk of `claimed` bytes.
std::string crafted_wav(uint32_t rate, uint16_t bits, uint32_t held, uint32_t claimed) {
  std::string out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto u16 = [&out](uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
  };
  const uint16_t block = bits / 8;
  out += "RIFF";
  u32(36 + claimed);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * block);
  u16(block);
  u16(bits);
  out += "data";
  u32(claimed);
  // Faint sound rather than zeros.
  for (uint32_t i = 0; i < held; ++i) out += static_cast<char>(bits == 8 ? ((i / 40) % 2 ? 0x90 : 0x70) : (i % 2 ? 0 : 0x10));
  return out;
}

class RecordingImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_gst_launch()) GTEST_SKIP() << "gst-launch-1.0 is needed";
    db_.emplace(quil::testing::open_store(data_.path()));
    hooks_.process_recording = [this](const std::string& id, const std::string& wav, uint64_t seconds) {
      handed_.push_back(id + " " + wav + " " + std::to_string(seconds));
      return std::expected<void, std::string>();
    };
  }
  ImportScope scope() { return {*db_, hooks_, chosen_, data_.path()}; }
  // A file in the user's folder, picked in the open dialog.
  std::string picked(const std::string& name) {
    const auto path = (source_.path() / name).string();
    chosen_.chose_to_open({path});
    return path;
  }
  std::string make(Media kind, int seconds, const std::string& name) {
    const auto path = picked(name);
    auto made = testing::make_media(kind, seconds, path);
    EXPECT_TRUE(made.has_value()) << made.error();
    return path;
  }
  db::Connection conn() { return quil::testing::open_store(data_.path()); }
  std::string row(const std::string& id, const std::string& columns) {
    auto c = conn();
    return scalar(c, "SELECT " + columns + " FROM meetings WHERE id = '" + id + "'");
  }

  quil::testing::AppDataDir data_;
  quil::testing::TempDir source_;
  std::optional<db::DbState> db_;
  audio::RecordingHooks hooks_;
  pal::ChosenPaths chosen_;
  std::vector<std::string> handed_;
};

TEST_F(RecordingImportTest, AudioAndVideoFilesBecomeProcessingMeetingsHandedToThePipeline) {
  struct Case {
    Media kind;
    const char* name;
    bool video;
  } cases[] = {{Media::Mp3, "Talk.MP3", false}, {Media::Ogg, "朝会.ogg", false}, {Media::Mp4, "demo.m4v", true},
               {Media::Mp4, "clip.mov", false}};
  for (const auto& c : cases) {
    const auto path = make(c.kind, 10, c.name);
    // The meeting's date is the file's modification time, not the import's.
    const timespec times[2] = {{1714557600, 0}, {1714557600, 250000000}};  // 2024-05-01T10:00:00.25Z
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    handed_.clear();
    auto id = import_one(scope(), path);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error();
    const auto wav = data_.recordings_dir() / (*id + ".wav");
    EXPECT_EQ(row(*id, "status || '|' || title || '|' || date || '|' || duration_sec || '|' || source || '|' || audio_path"),
              fmt::format("processing|{}|2024-05-01T10:00:00.250+00:00|10|import|{}", std::string(c.name).substr(0, std::string(c.name).rfind('.')),
                          wav.string()))
        << c.name;
    EXPECT_EQ(handed_, std::vector<std::string>{*id + " " + wav.string() + " 10"});
    // 16 kHz, mono, 16-bit: ten seconds are 320,000 bytes of samples after the header.
    const std::string bytes = quil::testing::read_file(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_NEAR(static_cast<double>(bytes.size() - 44), 320000.0, 16000.0) << c.name;
    EXPECT_EQ(quil::testing::mode_of(wav), 0600u);
    const auto copy = data_.video_dir() / (*id + ".mp4");
    if (c.video) {
      EXPECT_EQ(row(*id, "video_path || '|' || video_size_bytes || '|' || video_upload_status"),
                fmt::format("{}|{}|local", copy.string(), std::filesystem::file_size(path)));
      EXPECT_EQ(quil::testing::read_file(copy), quil::testing::read_file(path));
    } else {
      EXPECT_EQ(row(*id, "ifnull(video_path, '-') || ifnull(video_upload_status, '-')"), "--") << c.name;
      EXPECT_FALSE(quil::testing::present(copy));
    }
  }
}

TEST_F(RecordingImportTest, AnImportedVideoIsUploadedToTheCloud) {
  quil::testing::IdentityFake identity([] { return static_cast<int64_t>(::time(nullptr)); }, 3600);
  identity.add_user("owner@example.com", "pw-123456");
  auto signed_in = http::client(10).send(
      http::Request::post(identity.url() + "/auth/v1/token?grant_type=password")
          .header("apikey", std::string(quil::testing::IdentityFake::kAnonKey))
          .json(nlohmann::json{{"email", "owner@example.com"}, {"password", "pw-123456"}}));
  ASSERT_TRUE(signed_in && signed_in->success());
  const std::string token = nlohmann::json::parse(signed_in->body).at("access_token").get<std::string>();
  quil::testing::VideoWorkerFake worker(identity);
  // Uploads run here, at once, so the test sees the outcome.
  const screen_recorder::VideoCloudServices cloud{
      .db = &*db_, .folders = data_.folders(),
      .cloud = {.access_token = [token] { return std::optional<std::string>(token); }, .base_url = worker.url()}};
  ImportScope with_cloud = scope();
  with_cloud.video_cloud = &cloud;

  auto video = import_one(with_cloud, make(Media::Mp4, 10, "demo.mp4"));
  ASSERT_TRUE(video.has_value()) << video.error();
  EXPECT_EQ(row(*video, "video_upload_status || '|' || r2_video_key"),
            "uploaded|" + quil::testing::VideoWorkerFake::key_of(*video));
  ASSERT_TRUE(worker.object(*video));
  EXPECT_EQ(worker.object(*video)->size, std::filesystem::file_size(data_.video_dir() / (*video + ".mp4")));

  auto audio = import_one(with_cloud, make(Media::Mp3, 10, "talk.mp3"));  // no video: nothing to upload
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(worker.count("POST /presign-put"), 1u);
}

TEST_F(RecordingImportTest, WhatCannotBeImportedIsRefusedWithNoMeeting) {
  const auto folder = picked("folder.mp3");
  std::filesystem::create_directory(folder);
  const auto text = picked("notes.txt");
  quil::testing::write_file(text, "メモ");
  const auto tarball = picked("archive.tar.gz");
  quil::testing::write_file(tarball, "x");
  const auto readme = picked("README");
  quil::testing::write_file(readme, "x");
  const auto damaged = picked("damaged.mp3");
  quil::testing::write_file(damaged, std::string(4096, '\x55'));
  const auto silent = picked("empty.wav");
  quil::testing::write_file(silent, "");
  const auto unpicked = (source_.path() / "unpicked.mp3").string();
  ASSERT_TRUE(testing::make_media(Media::Mp3, 10, unpicked).has_value());
  // A file the dialog returned, named as a relative path, an option or a link.
  chosen_.chose_to_open({"unpicked.mp3", "-rf.mp3", "file://" + unpicked});
  const std::string not_picked = "このファイルは読み込めません: ファイル選択ダイアログで選んだファイルだけを取り込めます";
  const std::string label = "wav, mp3, m4a, aac, flac, aiff, aif, caf, ogg, mp4, m4v, mov";
  struct Case {
    std::string path;
    std::string error;  // whole, or its start when it ends with "…"
  } cases[] = {
      {unpicked, not_picked},
      {"unpicked.mp3", not_picked},
      {"-rf.mp3", not_picked},
      {"file://" + unpicked, not_picked},
      {picked("missing.mp3"), "ファイルを開けません: No such file or directory"},
      {folder, "フォルダは選択できません"},
      {text, "対応していないファイル形式です (.txt)。対応形式: " + label},
      {tarball, "対応していないファイル形式です (.gz)。対応形式: " + label},
      {readme, "拡張子のないファイルは対応していません"},
      {damaged, "音声変換に失敗しました: …"},
      {silent, "音声変換に失敗しました: …"},
  };
  quil::testing::LogCapture log;
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  const OrderedJson results = import_recordings(scope(), paths);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r["path"], cases[i].path);
    EXPECT_TRUE(r["meeting_id"].is_null());
    const std::string error = r["error"];
    if (cases[i].error.ends_with("…")) {
      EXPECT_TRUE(error.starts_with(cases[i].error.substr(0, cases[i].error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, cases[i].error);
    }
    EXPECT_TRUE(log.contains("import_recording: " + cases[i].path + " failed: " + error)) << cases[i].path;
  }
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM meetings"), "0");
  EXPECT_TRUE(handed_.empty());
  // A failed conversion leaves nothing behind in the recordings folder.
  EXPECT_TRUE(std::filesystem::is_empty(data_.recordings_dir() / "video"));
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_.recordings_dir())) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(import_recordings(scope(), {}).empty());
}

TEST_F(RecordingImportTest, TheSizeLimitIsThreeGibibytes) {
  const auto big = picked("big.wav");
  for (uint64_t size : {kMaxImportBytes, kMaxImportBytes + 1}) {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk space used
    ::close(fd);
    auto id = import_one(scope(), big);
    ASSERT_FALSE(id.has_value());
    if (size == kMaxImportBytes) {
      EXPECT_TRUE(id.error().starts_with("音声変換に失敗しました: ")) << "within the limit, then not a WAV: " << id.error();
    } else {
      EXPECT_EQ(id.error(), "ファイルサイズが上限(3GB)を超えています (3.0GB)");
    }
  }
}

TEST_F(RecordingImportTest, AShortRecordingBecomesAnErrorMeetingAndTheSameFileTwiceTwoMeetings) {
  const auto path = make(Media::Wav, 7, "short.wav");
  auto first = import_one(scope(), path);
  auto second = import_one(scope(), path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  // The meeting keeps the file's name as its title; why it stopped is its
  // failure, shown beside the title.
  EXPECT_EQ(row(*first, "status || '|' || title || '|' || duration_sec"), "error|short|7");
  EXPECT_EQ(row(*first, "(SELECT code FROM meeting_failures WHERE meeting_id = meetings.id)"), "too_short_recording");
  EXPECT_TRUE(handed_.empty()) << "under eight seconds nothing is transcribed";
  EXPECT_TRUE(quil::testing::present(data_.recordings_dir() / (*second + ".wav")));
}

TEST_F(RecordingImportTest, AnImportIsBoundedByWhatTheFileReallyHolds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // "" when imported
    uint32_t seconds;   // of the imported meeting
  } cases[] = {
      // 20 KB declaring 1 Hz would be hours of sound.
      {"one-hertz.wav", crafted_wav(1, 16, 20000, 20000), "音声変換に失敗しました: the sample rate of 1 Hz is below 8000 Hz", 0},
      {"four-kilohertz.wav", crafted_wav(4000, 16, 4000 * 2 * 10, 4000 * 2 * 10),
       "音声変換に失敗しました: the sample rate of 4000 Hz is below 8000 Hz", 0},
      {"eight-kilohertz.wav", crafted_wav(8000, 8, 8000 * 10 + 4000, 8000 * 10 + 4000), "", 10},
      // The header claims 100 MB; ten seconds are there.
      {"liar.wav", crafted_wav(16000, 16, 16000 * 2 * 10, 100'000'000), "", 10},
  };
  for (const auto& c : cases) {
    const auto path = picked(c.name);
    quil::testing::write_file(path, c.bytes);
    handed_.clear();
    auto id = import_one(scope(), path);
    if (!c.error.empty()) {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error(), c.error) << c.name;
      EXPECT_TRUE(handed_.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error();
    EXPECT_EQ(row(*id, "duration_sec"), std::to_string(c.seconds)) << c.name;
    EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(data_.recordings_dir() / (*id + ".wav"))),
                44.0 + 32000.0 * c.seconds, 32000.0)
        << c.name;
  }
  // The refused files left neither a meeting nor a recording behind.
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM meetings"), "2");
  size_t wavs = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_.recordings_dir())) wavs += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(wavs, 2u);
}

TEST_F(RecordingImportTest, DecodingStopsAtTheDurationAndSizeLimits) {
  quil::testing::TempDir out;
  // 8 kHz, 8-bit: each second of the file is 8,000 bytes and becomes 32,000.
  const auto wav = quil::testing::write_file(source_.path() / "ten.wav", crafted_wav(8000, 8, 8000 * 10 + 4000, 8000 * 10 + 4000));
  struct Case {
    ConvertLimits limits;
    std::string error;
  } cases[] = {
      {{.max_seconds = 5}, "音声変換に失敗しました: the sound is longer than 5 seconds"},
      {{.max_seconds = 7200}, ""},
      {{.max_bytes_per_input_byte = 2}, "音声変換に失敗しました: the sound decodes to more than 2 bytes for each byte of the file"},
      {{.max_bytes_per_input_byte = 5}, ""},
  };
  for (const auto& c : cases) {
    const auto target = out.path() / "out.wav";
    auto converted = convert_to_wav(wav, target, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(converted.has_value()) << converted.error();
      EXPECT_EQ(*wav_duration_sec(target), 10u);
    } else {
      ASSERT_FALSE(converted.has_value());
      EXPECT_EQ(converted.error(), c.error);
      EXPECT_FALSE(quil::testing::present(target));
    }
  }
}

// The start-up purge of short failed recordings never takes an import: the
// user chose that file, and its meeting stays with its recording.
TEST_F(RecordingImportTest, AShortImportSurvivesTheStartUpPurgeOfAccidentalRecordings) {
  const auto path = make(Media::Wav, 2, "hello.wav");
  auto imported = import_one(scope(), path);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(row(*imported, "status || '|' || duration_sec"), "error|2");
  {
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = "accidental", .status = "error", .duration_sec = 2});
  }
  auto purged = library::cleanup_short_error_meetings(*db_, data_.folders());
  ASSERT_TRUE(purged.has_value()) << purged.error();
  auto c = conn();
  EXPECT_EQ(quil::testing::column(c, "SELECT id FROM meetings ORDER BY id"), (std::vector<std::string>{*imported}));
  EXPECT_TRUE(quil::testing::present(data_.recordings_dir() / (*imported + ".wav")));
}

TEST(WavDuration, WholeSecondsOfTheDataChunk) {
  quil::testing::TempDir dir;
  // PCM, mono, 16,000 Hz, 16-bit.
  const std::string header("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 36);
  const auto write = [&](uint32_t data_bytes) {
    std::string bytes = header + "data";
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(data_bytes >> (8 * i));
    bytes += std::string(data_bytes, '\0');
    return quil::testing::write_file(dir.path() / "a.wav", bytes);
  };
  EXPECT_EQ(*wav_duration_sec(write(2 * 16000 * 3 - 2)), 2u);
  EXPECT_EQ(*wav_duration_sec(write(2 * 16000 * 3)), 3u);
  EXPECT_EQ(wav_duration_sec(quil::testing::write_file(dir.path() / "b.wav", "not a wav")).error(), "not a WAV file");
}

}  // namespace
}  // namespace quil::imports
