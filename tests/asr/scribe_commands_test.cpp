#include "asr/scribe_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "asr/scribe.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::asr::scribe_commands_test {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;

class ScribeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("ELEVENLABS_API_KEY");
    env_.unset("XI_API_KEY");
    env_.unset("ELEVENLABS");
    env_.set("QUIL_ELEVENLABS_BASE_URL", fake_.url());
    fake_.on("POST", "/v1/speech-to-text",
             FakeResponse{.body = R"({"text":"テスト","words":[{"text":"テスト","type":"word"},{"text":" ","type":"spacing"}]})"});
    std::filesystem::create_directories(folders_.recordings_dir());
  }
  security::KeyManager keychain() const { return security::KeyManager(system_, cache_); }
  void set_key(const std::string& value) { ASSERT_TRUE(keychain().set_key("elevenlabs_api_key", value)); }
  std::filesystem::path write_wav(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pcm_i16_to_wav(std::vector<int16_t>(160, 1), 16000);
    return path;
  }
  CommandResult transcribe(std::optional<std::string> path, std::optional<std::string> language = std::nullopt) {
    return cmd::scribe_transcribe_wav(keychain(), folders_, std::move(path), std::move(language));
  }

  quil::testing::ScopedEnv env_;
  quil::testing::TempDir home_;
  quil::testing::TempDir data_;
  FakeHttpServer fake_;
  recordings::RecordingFolders folders_{data_.path()};
  std::shared_ptr<pal::FakeSecretStore> system_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
};

TEST_F(ScribeCommandsTest, HasKeyFollowsTheSecretStoreAndTheEnvironment) {
  EXPECT_EQ(cmd::scribe_has_key(keychain()), OrderedJson(false));
  env_.set("ELEVENLABS_API_KEY", "xi-env");
  EXPECT_EQ(cmd::scribe_has_key(keychain()), OrderedJson(true));
}

TEST_F(ScribeCommandsTest, ARecordingIsSentAndTheRawResultReported) {
  set_key("xi-key");
  auto path = write_wav(folders_.recordings_dir() / "m1.wav");
  auto result = transcribe(path.string(), "ja");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["text"], "テスト");
  EXPECT_TRUE((*result)["language_code"].is_null());
  EXPECT_EQ((*result)["words_count"], 2);
  EXPECT_TRUE((*result)["elapsed_ms"].is_number_unsigned());
  std::vector<std::string> keys;
  for (const auto& [key, _] : result->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "language_code", "words_count", "elapsed_ms"}));
  auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.header("xi-api-key"), "xi-key");
  EXPECT_EQ(sent.parts.size(), 4u) << "model_id, diarize, file, language_code";
}

TEST_F(ScribeCommandsTest, OnlyFilesInsideTheRecordingsOrDebugFoldersAreRead) {
  set_key("xi-key");
  auto outside = write_wav(home_.path() / "private" / "secret.wav");
  auto link = folders_.recordings_dir() / "link.wav";
  std::filesystem::create_symlink(outside, link);
  auto dotdot = folders_.recordings_dir() / ".." / ".." / outside.lexically_relative(data_.path().parent_path());
  for (const auto& path : {outside, link, dotdot}) {
    EXPECT_EQ(transcribe(path.string()), CommandResult(std::unexpected(CommandError{ErrorKind::NotPermitted, "WAV outside the recordings folders: " + path.string()})))
        << path;
  }
  // A hard link in the recordings folder to the outside file.
  auto hard = folders_.recordings_dir() / "hard.wav";
  std::filesystem::create_hard_link(outside, hard);
  EXPECT_EQ(transcribe(hard.string()),
            CommandResult(std::unexpected(
                CommandError{ErrorKind::NotPermitted, "WAV refused: " + hard.string() + ": a file with more than one link is not read"})));
  // A debug folder that is a link to another folder.
  std::filesystem::create_directories(home_.path() / ".quil");
  std::filesystem::create_directory_symlink(outside.parent_path(), home_.path() / ".quil" / "debug");
  auto through_linked_debug = home_.path() / ".quil" / "debug" / "secret.wav";
  std::filesystem::remove(hard);
  EXPECT_EQ(transcribe(through_linked_debug.string()),
            CommandResult(std::unexpected(
                CommandError{ErrorKind::NotPermitted, "WAV outside the recordings folders: " + through_linked_debug.string()})));
  EXPECT_TRUE(fake_.requests().empty());
  std::filesystem::remove(home_.path() / ".quil" / "debug");

  auto debug = write_wav(home_.path() / ".quil" / "debug" / "1_RAW.wav");
  EXPECT_TRUE(transcribe(std::nullopt)) << "the default debug file";
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(ScribeCommandsTest, ALinkInsideTheFoldersIsNotFollowedEvenToTheirOwnFiles) {
  namespace fs = std::filesystem;
  set_key("xi-key");
  const fs::path recordings = folders_.recordings_dir();
  const fs::path debug = home_.path() / ".quil" / "debug";
  auto real = write_wav(recordings / "m1.wav");
  auto debug_real = write_wav(debug / "1_RAW.wav");
  fs::create_symlink(real, recordings / "alias.wav");
  fs::create_directory_symlink(recordings, recordings / "again");
  fs::create_symlink(debug_real, debug / "alias.wav");
  for (const fs::path& path : {recordings / "alias.wav", recordings / "again" / "m1.wav", debug / "alias.wav"}) {
    EXPECT_EQ(transcribe(path.string()),
              CommandResult(std::unexpected(
                  CommandError{ErrorKind::NotPermitted, "WAV refused: " + path.string() + ": a symbolic link is not followed"})))
        << path;
  }
  EXPECT_TRUE(fake_.requests().empty());
  // The files themselves, by their own names, still go.
  EXPECT_TRUE(transcribe(real.string()));
  EXPECT_TRUE(transcribe((recordings / "." / "m1.wav").string()));
  EXPECT_TRUE(transcribe(debug_real.string()));
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST_F(ScribeCommandsTest, MissingFileHomeAndKeyHaveTheirTexts) {
  auto missing = home_.path() / ".quil" / "debug" / "1_RAW.wav";
  EXPECT_EQ(transcribe(std::nullopt), CommandResult(std::unexpected(CommandError{ErrorKind::NotFound, "WAV not found: " + missing.string()})));
  auto path = write_wav(folders_.recordings_dir() / "m1.wav");
  EXPECT_EQ(transcribe(path.string()),
            CommandResult(std::unexpected(
                CommandError{ErrorKind::NotConfigured, "ELEVENLABS_API_KEY not configured (~/.quil/secrets.toml or env)"})));
  env_.unset("HOME");
  EXPECT_EQ(transcribe(std::nullopt), CommandResult(std::unexpected("HOME: environment variable not found")));
}

TEST_F(ScribeCommandsTest, AServiceErrorIsPrefixed) {
  set_key("xi-key");
  fake_.on("POST", "/v1/speech-to-text", FakeResponse{.status = 401, .body = "invalid key", .content_type = "text/plain"});
  auto path = write_wav(folders_.recordings_dir() / "m1.wav");
  EXPECT_EQ(transcribe(path.string()),
            CommandResult(std::unexpected(
                CommandError{ErrorKind::KeyRefused, "scribe: unauthorized (401): HTTP 401 Unauthorized: invalid key"})));
}

// The page chooses its sentence by the failure's kind; the English text
// stays as it was.
TEST_F(ScribeCommandsTest, EachFailureCarriesItsKind) {
  auto path = write_wav(folders_.recordings_dir() / "m1.wav");
  auto missing = transcribe(path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotConfigured);
  set_key("xi-key");
  struct StatusCase {
    int status;
    ErrorKind kind;
    const char* text;
  };
  const StatusCase cases[] = {
      {401, ErrorKind::KeyRefused, "scribe: unauthorized (401): HTTP 401 Unauthorized: no"},
      {402, ErrorKind::PaymentRequired, "scribe: payment required (402): HTTP 402 Payment Required: no"},
      {429, ErrorKind::RateLimited, ""},
      {403, ErrorKind::KeyRefused, "scribe: server error: HTTP 403 Forbidden: no"},
      {503, ErrorKind::ServiceDown, "scribe: server error: HTTP 503 Service Unavailable: no"},
      {400, ErrorKind::ServiceFailed, ""},
  };
  for (const StatusCase& c : cases) {
    fake_.on("POST", "/v1/speech-to-text", FakeResponse{.status = c.status, .body = "no", .content_type = "text/plain"});
    auto failed = transcribe(path.string());
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error().kind, c.kind) << c.status << ": " << failed.error();
    if (*c.text) {
      EXPECT_EQ(failed.error().text(), c.text) << c.status;
    }
  }
  // No answer at all: the service cannot be reached.
  env_.set("QUIL_ELEVENLABS_BASE_URL", "http://127.0.0.1:1");
  auto unreachable = transcribe(path.string());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Network) << unreachable.error();
}

}  // namespace
}  // namespace quil::asr::scribe_commands_test
