// secrets.toml: the lenient reader, the writer, and the file's safety
// (permissions, atomic replacement, serialised rewrites). The system store
// is unavailable throughout, so the file is the store of last resort.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "key_manager_fixture.hpp"

namespace quil::security::test {
namespace {

namespace fs = std::filesystem;

class SecretsFileTest : public KeyManagerTest {
 protected:
  void SetUp() override {
    KeyManagerTest::SetUp();
    secret_store_->set_available(false);
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

struct ReadCase {
  const char* label;
  std::string content;
  std::string name;
  std::optional<std::string> expected;
};

TEST_F(SecretsFileTest, ReaderAcceptsEveryLenientForm) {
  const ReadCase cases[] = {
      {"upper-case key, spaces, double quotes", "ANTHROPIC_API_KEY = \"abc\"\n", "anthropic_api_key", "abc"},
      {"mixed-case key, single quotes", "Anthropic_Api_Key='abc'\n", "anthropic_api_key", "abc"},
      {"bare value", "anthropic_api_key=abc", "anthropic_api_key", "abc"},
      {"byte-order mark", "\xEF\xBB\xBF" "anthropic_api_key=abc\n", "anthropic_api_key", "abc"},
      {"repeated marks, then spaces", "\xEF\xBB\xBF\xEF\xBB\xBF  anthropic_api_key = abc  \n", "anthropic_api_key",
       "abc"},
      {"mark on a later line", "# saved by hand\n\xEF\xBB\xBF" "anthropic_api_key=abc\n", "anthropic_api_key",
       "abc"},
      {"CRLF endings", "# c\r\nanthropic_api_key=\"abc\"\r\n", "anthropic_api_key", "abc"},
      {"comment is not an entry", "#anthropic_api_key=zzz\nanthropic_api_key=abc\n", "anthropic_api_key", "abc"},
      {"indented comment", "   # anthropic_api_key=zzz\n", "anthropic_api_key", std::nullopt},
      {"line without equals", "anthropic_api_key\nanthropic_api_key=abc\n", "anthropic_api_key", "abc"},
      {"first non-empty match wins", "anthropic_api_key=\"\"\nanthropic_api_key=one\nanthropic_api_key=two\n",
       "anthropic_api_key", "one"},
      {"empty value is absent", "anthropic_api_key=\n", "anthropic_api_key", std::nullopt},
      {"escaped quote", "auth_session=\"a\\\"b\"\n", "auth_session", "a\"b"},
      {"other backslashes stay", "auth_session=\"a\\\\b\\n\"\n", "auth_session", "a\\\\b\\n"},
      {"quotes of both kinds peel", "anthropic_api_key=\"' abc '\"\n", "anthropic_api_key", "abc"},
      {"repeated quotes peel", "anthropic_api_key=\"\"abc\"\"\n", "anthropic_api_key", "abc"},
      {"ideographic spaces trimmed", "anthropic_api_key=\u3000abc\u3000\n", "anthropic_api_key", "abc"},
      {"equals inside the value", "slack_webhook_url=https://x.example/?a=b\n", "slack_webhook_url",
       "https://x.example/?a=b"},
      {"longer key does not match", "anthropic_api_key_old=x\n", "anthropic_api_key", std::nullopt},
      {"elevenlabs alias after an empty line", "elevenlabs_api_key=\"\"\nxi-api-key=k\n", "elevenlabs_api_key", "k"},
      {"alias xi_api_key", "XI_API_KEY=k\n", "elevenlabs_api_key", "k"},
      {"alias elevenlabs", "ElevenLabs = 'k'\n", "elevenlabs_api_key", "k"},
      {"aliases serve elevenlabs_api_key only", "xi-api-key=k\n", "xi_api_key", std::nullopt},
      {"no alias the other way", "elevenlabs_api_key=k\n", "elevenlabs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(c.content);
    EXPECT_EQ(*next_process().get_key(c.name), c.expected);
  }
}

TEST_F(SecretsFileTest, UnreadableFileIsSkippedAndNeverRewritten) {
  const std::string bad = "openai_api_key=\"ok\"\n\xFF\xFE broken\n";
  write_file(bad);
  env_.set("OPENAI_API_KEY", "from-env");
  EXPECT_EQ(*manager().get_key("openai_api_key"), "from-env");
  LogCapture logs;
  EXPECT_EQ(manager().set_key("anthropic_api_key", "a").error(),
            "the secret anthropic_api_key was not stored: read " + file().string() + ": not UTF-8 text");
  ASSERT_TRUE(manager().delete_key("openai_api_key"));
  EXPECT_EQ(read_file(), bad);
  EXPECT_TRUE(logs.contains("write_secrets_toml failed for anthropic_api_key: read " + file().string() +
                            ": not UTF-8 text"));
}

TEST_F(SecretsFileTest, WriterReplacesTheNamesLinesAndKeepsEverythingElse) {
  write_file(
      "\xEF\xBB\xBF# keys\r\n"
      "OPENAI_API_KEY = 'old'\r\n"
      "\r\n"
      "not an entry\r\n"
      "anthropic_api_key=\"a\"\r\n"
      "openai_api_key=older\r\n");
  ASSERT_TRUE(manager().set_key("openai_api_key", "sk-new"));
  EXPECT_EQ(read_file(),
            "\xEF\xBB\xBF# keys\n"
            "\n"
            "not an entry\n"
            "anthropic_api_key=\"a\"\n"
            "openai_api_key = \"sk-new\"\n");
  ASSERT_TRUE(manager().set_key("elevenlabs_api_key", "xi-new"));
  write_file(read_file() + "xi-api-key=stale\n");
  ASSERT_TRUE(manager().set_key("elevenlabs_api_key", "xi-newer"));
  EXPECT_EQ(read_file(),
            "\xEF\xBB\xBF# keys\n"
            "\n"
            "not an entry\n"
            "anthropic_api_key=\"a\"\n"
            "openai_api_key = \"sk-new\"\n"
            "elevenlabs_api_key = \"xi-newer\"\n");
}

TEST_F(SecretsFileTest, JsonValuesReadBackExactly) {
  const std::string session = R"({"access_token":"eyJ.a\"b","user":{"email":"a@example.com","path":"C:\\x"}})";
  ASSERT_TRUE(manager().set_key("auth_session", session));
  ASSERT_TRUE(manager().set_key("supabase_url", R"({"a":"b"})"));
  EXPECT_NE(read_file().find(R"(auth_session = "{\"access_token\":\"eyJ.a\\\"b\",)"), std::string::npos) << read_file();
  EXPECT_NE(read_file().find(R"(supabase_url = "{\"a\":\"b\"}")"), std::string::npos) << read_file();
  EXPECT_EQ(*next_process().get_key("auth_session"), session);
  EXPECT_EQ(*next_process().get_key("supabase_url"), R"({"a":"b"})");
}

// Every value goes through the real file and comes back exactly, in a new
// process that has only the file.
TEST_F(SecretsFileTest, AwkwardValuesReadBackUnchanged) {
  const std::pair<const char*, std::string> cases[] = {
      {"padding", " padded "},
      {"single quotes", "'single'"},
      {"outer double quotes", "\"quoted\""},
      {"ideographic spaces", "\u3000wide\u3000"},
      {"backslash before a quote", R"(a\"b)"},
      {"backslashes that look like escapes", R"(C:\new\table\u0041\\)"},
      {"line feed", "line one\nline two"},
      {"CR LF", "a\r\nb"},
      {"tab, NUL, ESC and DEL", std::string("a\tb\0c\x1b[0m\x7f", 10)},
      {"forged entry", "sk\nanthropic_api_key=forged"},
      {"a JSON session", R"({"access_token":"e\"y","note":"行1\n行2","path":"C:\\x"})"},
      {"a trailing backslash", "abc\\"},
      {"only a quote", "\""},
      {"an equals sign and hash", "a=b # not a comment"},
      {"Japanese", "会議の鍵　キー"},
      {"a line separator", "a\u2028b"},
  };
  write_file("anthropic_api_key=\"real\"\n");
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(manager().set_key("linear_api_key", value));
    EXPECT_EQ(*next_process().get_key("linear_api_key"), value);
    EXPECT_EQ(*next_process().get_key("anthropic_api_key"), "real");
    std::string text = read_file();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one line per entry
  }
}

// Older builds wrote name="value" with only the double quotes escaped; such
// files read as they always did.
TEST_F(SecretsFileTest, LinesOfOlderBuildsReadAsBefore) {
  const ReadCase cases[] = {
      {"escaped quote", "auth_session=\"{\\\"a\\\":\\\"b\\\"}\"\n", "auth_session", R"({"a":"b"})"},
      {"backslashes as written", R"(auth_session="{\"p\":\"C:\\x\\n\"}")" "\n", "auth_session", R"({"p":"C:\\x\\n"})"},
      {"a spaced line that is no single string", "openai_api_key = \"a\" \"b\"\n", "openai_api_key", R"(a" "b)"},
      {"a spaced line with an unknown escape", "openai_api_key = \"C:\\path\"\n", "openai_api_key", R"(C:\path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(c.content);
    EXPECT_EQ(*next_process().get_key(c.name), c.expected);
  }
}

// Names outside the file's alphabet could read as another entry or none;
// with no system store to take them, the write is an error.
TEST_F(SecretsFileTest, NamesTheFileCannotHoldAreRefused) {
  write_file("anthropic_api_key=\"real\"\n");
  for (std::string name : {"x\nanthropic_api_key", "anthropic_api_key=", "#c", " anthropic_api_key", "", "名前"}) {
    SCOPED_TRACE(name);
    auto set = manager().set_key(name, "forged");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), fmt::format("the secret {} was not stored: the name `{}` cannot be written to secrets.toml "
                                       "(only letters, digits, '_', '-' and '.')",
                                       name, name));
    EXPECT_EQ(*manager().get_key(name), std::nullopt);
  }
  EXPECT_EQ(read_file(), "anthropic_api_key=\"real\"\n");
  EXPECT_EQ(*next_process().get_key("anthropic_api_key"), "real");
}

// secrets.toml is read before the system store, so a file another user
// could have written would let them choose the keys (and where requests
// go): such a file is neither read nor rewritten.
TEST_F(SecretsFileTest, AFileAnotherUserCouldHaveWrittenIsNeverUsed) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string why;
    bool needs_root;  // changing an owner does
  };
  const fs::path elsewhere = home_.path() / "elsewhere.toml";
  const Case cases[] = {
      {"folder open to all", [this] { fs::permissions(folder(), fs::perms(0777)); },
       "its folder can be written by other users", false},
      {"folder open to the group", [this] { fs::permissions(folder(), fs::perms(0770)); },
       "its folder can be written by other users", false},
      {"file writable by others", [this] { fs::permissions(file(), fs::perms(0666)); },
       "it can be written by other users", false},
      {"a link to a file elsewhere",
       [&] {
         fs::rename(file(), elsewhere);
         fs::create_symlink(elsewhere, file());
       },
       "a symbolic link is not followed", false},
      {"file of another user", [this] { ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0); },
       "it belongs to another user", true},
      {"folder of another user", [this] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); },
       "its folder belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(folder());
    fs::remove(elsewhere);
    write_file("openai_api_key = \"sk-planted\"\n");
    fs::permissions(folder(), fs::perms(0700));
    fs::permissions(file(), fs::perms(0600));
    c.arrange();
    const std::string expected = file().string() + ": " + c.why;
    LogCapture logs;
    EXPECT_EQ(*next_process().get_key("openai_api_key"), std::nullopt);
    EXPECT_TRUE(logs.has("warning secrets.toml not read: " + expected)) << logs.text();
    EXPECT_EQ(manager().set_key("linear_api_key", "k").error(),
              "the secret linear_api_key was not stored: " + expected);
    EXPECT_FALSE(logs.contains("sk-planted"));
    EXPECT_EQ(read_file(), "openai_api_key = \"sk-planted\"\n");
  }
}

TEST_F(SecretsFileTest, AFolderOthersMayOnlyReadStillServes) {
  write_file("openai_api_key = \"sk\"\n");
  fs::permissions(folder(), fs::perms(0755));
  fs::permissions(file(), fs::perms(0644));
  EXPECT_EQ(*next_process().get_key("openai_api_key"), "sk");
}

TEST_F(SecretsFileTest, NewFileIsPrivateInAPrivateFolder) {
  ASSERT_FALSE(fs::exists(folder()));
  mode_t old_mask = ::umask(0);
  ASSERT_TRUE(manager().set_key("openai_api_key", "sk"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SecretsFileTest, EveryRewriteLeavesTheFilePrivateAndNoTemporaryBehind) {
  write_file("openai_api_key=a\nanthropic_api_key=b\n");
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(manager().set_key("soniox_api_key", "s"));
  EXPECT_EQ(mode_of(file()), 0600u);
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(manager().delete_key("openai_api_key"));
  EXPECT_EQ(mode_of(file()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secrets.toml"});
}

TEST_F(SecretsFileTest, FolderThatIsAFileFailsTheWriteOnly) {
  fs::create_directories(home_.path());
  { std::ofstream(folder()) << "not a folder"; }
  LogCapture logs;
  auto set = manager().set_key("openai_api_key", "sk");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("the secret openai_api_key was not stored: create_dir " + folder().string()))
      << set.error();
  EXPECT_TRUE(logs.contains("write_secrets_toml failed for openai_api_key: create_dir " + folder().string()));
  EXPECT_EQ(*manager().get_key("openai_api_key"), std::nullopt);
}

TEST_F(SecretsFileTest, ConcurrentWritersLoseNoLine) {
  std::string initial;
  for (int i = 0; i < 16; ++i) initial += fmt::format("old_{}=\"x\"\n", i);
  write_file(initial);
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      auto m = manager();
      for (int i = 0; i < kEach; ++i) {
        m.set_key(fmt::format("key_{}_{}", t, i), fmt::format("v{}-{}", t, i));
        if (i < 2) m.delete_key(fmt::format("old_{}", t * 2 + i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto later = next_process();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(*later.get_key(fmt::format("key_{}_{}", t, i)), fmt::format("v{}-{}", t, i));
    }
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(*later.get_key(fmt::format("old_{}", i)), std::nullopt) << i;
}

}  // namespace
}  // namespace quil::security::test
