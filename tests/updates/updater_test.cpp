#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updates/commands.hpp"
#include "updates/updater.hpp"

namespace quil::updates {
namespace {

namespace fs = std::filesystem;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::RawHttpServer;
using quil::testing::TempDir;

// The error text, or "" for a success.
template <class T>
std::string error_of(const std::expected<T, CommandError>& result) {
  return result ? std::string() : result.error().text();
}
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

std::string to_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 key pair made for one test run; only tests ever sign.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  std::string public_key() const {
    std::string raw(32, '\0');
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return to_base64(raw);
  }
  std::string sign(std::string_view data) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return to_base64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A release package: a tar.gz of a folder whose "quil" prints the version
// and whose VERSION states it; shape adds to the folder before it is packed.
std::string make_package(const fs::path& scratch, const std::string& version,
                         const std::function<void(const fs::path& tree)>& shape = {}) {
  static int made = 0;
  fs::path tree = scratch / fmt::format("tree-{}-{}", version, ++made);
  fs::create_directories(tree / "lib");
  std::ofstream(tree / "quil") << "#!/bin/sh\necho quil " << version << "\n";
  ::chmod((tree / "quil").c_str(), 0755);
  std::ofstream(tree / "VERSION") << version << "\n";
  std::ofstream(tree / "lib" / "quil-gtk-host.so") << "module " << version;
  if (shape) shape(tree);
  fs::path archive = scratch / fmt::format("quil-{}-{}.tar.gz", version, made);
  std::string command = fmt::format("tar -czf '{}' -C '{}' .", archive.string(), tree.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_file(archive);
}

// The permission bits of a path, as "0755".
std::string mode_text(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777);
}

// Everything under the install root: paths, link targets, file contents.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out.push_back(rel + " = " + read_file(it->path()));
    } else {
      out.push_back(rel + "/");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::string_view kFeedPath = "/api/update/linux-x86_64/1.0.0";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "install";
    fs::create_directories(root_ / "releases" / "1.0.0");
    std::ofstream(root_ / "releases" / "1.0.0" / "quil") << "old";
    fs::create_directory_symlink("releases/1.0.0", root_ / "current");
    service_.config = [this]() -> std::expected<UpdaterConfig, std::string> {
      return UpdaterConfig{.endpoint = feed_base_ + "/api/update/{{target}}/{{current_version}}",
                           .target = "linux-x86_64",
                           .current_version = "1.0.0",
                           .public_key = key_.public_key(),
                           .install_root = root_,
                           .client = http::Client(),
                           .max_unpacked_bytes = max_unpacked_};
    };
    service_.is_recording = [this] { return recording_.load(); };
    service_.restart = [this](const fs::path& program) { restarted_ = program; };
  }

  // The feed offers version with a package at /pkg, signed as given.
  void offer(const std::string& version, const std::string& signature, std::string package_url = "") {
    if (package_url.empty()) package_url = feed_.url() + "/pkg";
    nlohmann::json release = {{"version", version},
                              {"notes", "改善"},
                              {"pub_date", "2026-03-01T00:00:00Z"},
                              {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature", signature}}}}}};
    feed_.on("GET", std::string(kFeedPath), FakeResponse{.body = release.dump()});
  }

  void serve_package(std::string bytes, std::chrono::milliseconds delay = {}) {
    feed_.on("GET", "/pkg",
             FakeResponse{.body = std::move(bytes), .content_type = "application/octet-stream", .delay = delay});
  }

  size_t feed_requests() const { return feed_.requests().size(); }

  TempDir dir_;
  fs::path root_;
  TestKey key_;
  FakeHttpServer feed_;
  std::string feed_base_ = feed_.url();
  UpdateService service_;
  std::atomic<bool> recording_{false};
  std::optional<fs::path> restarted_;
  uint64_t max_unpacked_ = kMaxUnpackedBytes;
};

TEST_F(UpdateTest, CheckAnswersByWhatTheFeedSays) {
  struct Case {
    std::string name;
    FakeResponse feed;
    std::optional<std::string> offered;  // the version offered
    std::optional<std::string> error;
  };
  auto release = [](std::string version) {
    return FakeResponse{.body = nlohmann::json{{"version", version}, {"url", "https://x/p"}, {"signature", "s"}}.dump()};
  };
  const std::vector<Case> cases = {
      {"204 offers nothing", FakeResponse{.status = 204, .body = "", .content_type = ""}, std::nullopt, std::nullopt},
      {"the running version is not offered", release("1.0.0"), std::nullopt, std::nullopt},
      {"an older version is not offered", release("0.9.9"), std::nullopt, std::nullopt},
      {"a pre-release of the running version is not offered", release("1.0.0-rc.1"), std::nullopt, std::nullopt},
      {"a newer version is offered", release("1.0.10"), "1.0.10", std::nullopt},
      {"\"name\" stands for the version",
       FakeResponse{.body = R"({"name":"v1.1.0","url":"https://x/p","signature":"s"})"}, "1.1.0", std::nullopt},
      {"an HTML error page",
       FakeResponse{.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"}, std::nullopt,
       "更新の確認に失敗しました: HTTP 502 Bad Gateway"},
      {"HTML with a success status", FakeResponse{.body = "<html>maintenance</html>", .content_type = "text/html"},
       std::nullopt, "更新の確認に失敗しました: invalid release description: not JSON"},
      {"no package for this platform",
       FakeResponse{.body = R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"},
       std::nullopt, "更新の確認に失敗しました: invalid release description: no package for linux-x86_64"},
      {"a version that could name another folder", release("../../etc"), std::nullopt,
       "更新の確認に失敗しました: invalid release description: version \"../../etc\" is not a semantic version"},
  };
  for (const auto& c : cases) {
    feed_.on("GET", std::string(kFeedPath), c.feed);
    auto status = check_update(service_);
    if (c.error) {
      EXPECT_EQ(error_of(status), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->available, c.offered.has_value()) << c.name;
    EXPECT_EQ(status->version, c.offered) << c.name;
    EXPECT_EQ(status->current, app_version()) << c.name;
  }
}

TEST_F(UpdateTest, AnUnreachableFeedIsACheckFailure) {
  feed_base_ = "http://127.0.0.1:1";
  auto status = check_update(service_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("更新の確認に失敗しました: ")) << status.error();
}

TEST_F(UpdateTest, ASignedPackageIsInstalledWholeAndTheProgramRestarts) {
  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  serve_package(package);

  ASSERT_TRUE(install_update(service_));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("releases/1.1.0"));
  EXPECT_EQ(read_file(root_ / "current" / "quil"), "#!/bin/sh\necho quil 1.1.0\n");
  EXPECT_EQ(read_file(root_ / "current" / "lib" / "quil-gtk-host.so"), "module 1.1.0");
  EXPECT_EQ(mode_text(root_ / "current" / "quil"), "0755");
  EXPECT_EQ(mode_text(root_ / "current" / "lib" / "quil-gtk-host.so"), "0644");
  EXPECT_EQ(read_file(root_ / "releases" / "1.0.0" / "quil"), "old");  // the old release stays for a step back
  EXPECT_EQ(restarted_, root_ / "current" / "quil");
  EXPECT_EQ(feed_.requests().back().path, "/pkg");
  EXPECT_EQ(feed_.requests().back().header("Accept"), "application/octet-stream");
  // Nothing of the unpacking is left beside the releases.
  for (const auto& entry : snapshot(root_)) EXPECT_FALSE(entry.starts_with(".")) << entry;
}

TEST_F(UpdateTest, APackageThatFailsChangesNothingOnDisk) {
  TestKey stranger;
  std::string package = make_package(dir_.path(), "1.1.0");
  std::string not_a_tar = "this is no archive";
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key", package, stranger.sign(package),
       "インストールに失敗しました: signature verification failed"},
      {"cut short, signed whole", package.substr(0, package.size() / 2), key_.sign(package),
       "インストールに失敗しました: signature verification failed"},
      {"a signature that is not Base64", package, "not base64!", "インストールに失敗しました: signature verification failed"},
      {"an empty signature", package, "", "インストールに失敗しました: signature verification failed"},
      {"signed, but not an archive", not_a_tar, key_.sign(not_a_tar),
       "インストールに失敗しました: unpacking the package failed: /bin/gzip exited with status 1"},
  };
  const auto before = snapshot(root_);
  for (const auto& c : cases) {
    offer("1.1.0", c.signature);
    serve_package(c.served);
    EXPECT_EQ(error_of(install_update(service_)), c.error) << c.name;
    EXPECT_EQ(snapshot(root_), before) << c.name;
  }
  EXPECT_FALSE(restarted_);
}

TEST_F(UpdateTest, ATransferCutOffMidwayChangesNothingOnDisk) {
  std::string package = make_package(dir_.path(), "1.1.0");
  RawHttpServer cut(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n{}",
                                package.size(), package.substr(0, package.size() / 2)),
                    /*reset_after_reply=*/true);
  offer("1.1.0", key_.sign(package), cut.url() + "/pkg");
  const auto before = snapshot(root_);
  auto installed = install_update(service_);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("インストールに失敗しました: ")) << installed.error();
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_FALSE(restarted_);
}

TEST_F(UpdateTest, InstallIsRefusedWhileRecordingWithoutAskingTheFeed) {
  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  serve_package(package);
  recording_ = true;
  const auto refused = install_update(service_);
  EXPECT_EQ(error_of(refused), "録音中はアップデートできません。録音を停止してから再度お試しください。");
  EXPECT_EQ(refused.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(feed_requests(), 0u);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("releases/1.0.0"));
}

TEST_F(UpdateTest, ARecordingBegunDuringTheDownloadIsNotCutShort) {
  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  // The package takes its time; the user starts recording meanwhile.
  feed_.on("GET", "/pkg", [&](const quil::testing::FakeRequest&) {
    recording_ = true;
    return FakeResponse{.body = package, .content_type = "application/octet-stream"};
  });
  EXPECT_EQ(error_of(install_update(service_)),
            "アップデートをインストールしました。録音中のため、次回の起動時に新しいバージョンになります。");
  EXPECT_FALSE(restarted_) << "the restart would have cut the recording";
  // Installed all the same: the next start runs it.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("releases/1.1.0"));
  EXPECT_EQ(read_file(root_ / "current" / "quil"), "#!/bin/sh\necho quil 1.1.0\n");
}

TEST_F(UpdateTest, AnInstallKilledHalfWayIsClearedAtTheNextStart) {
  const auto before = snapshot(root_);
  // What a crash during unpacking leaves: a half-filled unpacking folder
  // and a link never renamed into place.
  const fs::path left = root_ / ".incoming-0badf00d";
  fs::create_directories(left / "tree" / "lib");
  std::ofstream(left / "package.tar.gz") << "partial";
  std::ofstream(left / "tree" / "quil") << "half";
  fs::create_directory_symlink("releases/1.0.0", root_ / ".current-1234abcd");
  remove_unfinished_installs(root_);
  EXPECT_EQ(snapshot(root_), before);
  remove_unfinished_installs(fs::path());  // a copy not installed from a package: nothing to do

  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  serve_package(package);
  ASSERT_TRUE(install_update(service_));
  for (const auto& entry : snapshot(root_)) EXPECT_FALSE(entry.starts_with(".")) << entry;
}

TEST_F(UpdateTest, WhatThePackageHoldsDecidesAndIsBounded) {
  struct Case {
    std::string name;
    std::string package;
    std::string error;
  };
  auto with = [this](const std::string& version, std::function<void(const fs::path&)> shape) {
    return make_package(dir_.path(), version, std::move(shape));
  };
  max_unpacked_ = 1 << 20;
  const std::vector<Case> cases = {
      // The feed offers 1.1.0; the signed package says otherwise.
      {"an older release inside", with("0.9.0", {}),
       "インストールに失敗しました: the package holds release 0.9.0, which is not newer than 1.0.0"},
      {"the running release inside", with("1.0.0", {}),
       "インストールに失敗しました: the package holds release 1.0.0, which is not newer than 1.0.0"},
      {"no version inside", with("1.1.0", [](const fs::path& t) { fs::remove(t / "VERSION"); }),
       "インストールに失敗しました: unpacking the package failed: it holds no VERSION"},
      // Four MiB of zeros pack into a few KiB.
      {"more than the cap unpacked",
       with("1.1.0", [](const fs::path& t) { std::ofstream(t / "lib" / "zeros") << std::string(4 << 20, '\0'); }),
       "インストールに失敗しました: unpacking the package failed: it unpacks to more than 1048576 bytes"},
      {"a link leading out", with("1.1.0", [](const fs::path& t) { fs::create_symlink("../../../etc", t / "lib" / "etc"); }),
       "インストールに失敗しました: unpacking the package failed: it holds a link leading out of it: lib/etc"},
      {"an absolute link", with("1.1.0", [](const fs::path& t) { fs::create_symlink("/etc/passwd", t / "passwd"); }),
       "インストールに失敗しました: unpacking the package failed: it holds a link leading out of it: passwd"},
      {"a named pipe", with("1.1.0", [](const fs::path& t) { ::mkfifo((t / "pipe").c_str(), 0644); }),
       "インストールに失敗しました: unpacking the package failed: it holds a device, pipe or socket: pipe"},
  };
  const auto before = snapshot(root_);
  for (const auto& c : cases) {
    offer("1.1.0", key_.sign(c.package));
    serve_package(c.package);
    EXPECT_EQ(error_of(install_update(service_)), c.error) << c.name;
    EXPECT_EQ(snapshot(root_), before) << c.name;
  }
  EXPECT_FALSE(restarted_);

  // Installed files get the program's modes whatever the archive says; a
  // link that stays inside is kept. The folder is named by the version inside.
  std::string package = with("1.2.0", [](const fs::path& t) {
    std::ofstream(t / "lib" / "helper") << "#!/bin/sh\n";
    ::chmod((t / "lib" / "helper").c_str(), 04777);
    std::ofstream(t / "lib" / "data") << "d";
    ::chmod((t / "lib" / "data").c_str(), 02666);
    ::chmod((t / "lib").c_str(), 0777);
    fs::create_symlink("lib/quil-gtk-host.so", t / "host.so");
  });
  offer("1.1.0", key_.sign(package));
  serve_package(package);
  ASSERT_TRUE(install_update(service_));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("releases/1.2.0"));
  const fs::path release = root_ / "releases" / "1.2.0";
  EXPECT_EQ(mode_text(release / "lib" / "helper"), "0755");
  EXPECT_EQ(mode_text(release / "lib" / "data"), "0644");
  EXPECT_EQ(mode_text(release / "lib"), "0755");
  EXPECT_EQ(mode_text(release), "0755");
  EXPECT_EQ(read_file(release / "host.so"), "module 1.2.0");
}

TEST_F(UpdateTest, InstallWithNothingNewerIsAnError) {
  feed_.on("GET", std::string(kFeedPath), FakeResponse{.status = 204, .body = "", .content_type = ""});
  EXPECT_EQ(error_of(install_update(service_)), "すでに最新版です");
}

TEST_F(UpdateTest, ACopyNotInstalledFromAPackageIsNotOverwritten) {
  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  serve_package(package);
  root_.clear();
  EXPECT_EQ(error_of(install_update(service_)), "インストールに失敗しました: not installed from a release package");
}

TEST_F(UpdateTest, ASecondInstallWhileOneRunsIsRefused) {
  std::string package = make_package(dir_.path(), "1.1.0");
  offer("1.1.0", key_.sign(package));
  serve_package(package, std::chrono::milliseconds(800));
  std::expected<void, CommandError> first;
  std::thread running([&] { first = install_update(service_); });
  // The first install is waiting for its package.
  for (int i = 0; i < 200 && feed_requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto second = install_update(service_);
  EXPECT_EQ(error_of(second), "アップデートはすでにインストール中です");
  EXPECT_EQ(second.error().kind, ErrorKind::Busy);
  running.join();
  EXPECT_TRUE(first) << error_of(first);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("releases/1.1.0"));
}

TEST(UpdateVersions, SemanticVersionOrder) {
  struct Case {
    std::string a, b;
    int sign;  // of a <=> b
  };
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1},     {"1.1.0", "1.0.57", 1},       {"2.0.0", "10.0.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-beta", -1}, {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-1", "1.0.0-a", -1},  {"1.0.0+build.7", "1.0.0", 0}, {"1.0.0-a.b", "1.0.0-a", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_versions(*a, *b);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.x", "", "1.0.0-", "v1.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdateConfig, TheFeedAddressComesFromTheEnvironmentWhenSet) {
  quil::testing::ScopedEnv env;
  env.set("QUIL_UPDATE_BASE_URL", "http://127.0.0.1:4321/");
  auto config = default_updater_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoint, "http://127.0.0.1:4321/api/update/{{target}}/{{current_version}}");
  EXPECT_EQ(config->current_version, QUIL_VERSION);
  EXPECT_EQ(config->public_key, kReleasePublicKey);
  // A build tree is no installed release: nothing there is ever replaced.
  EXPECT_TRUE(config->install_root.empty());
  env.set("QUIL_UPDATE_BASE_URL", "http://updates.example.com");
  EXPECT_EQ(error_of(default_updater_config()),
            "QUIL_UPDATE_BASE_URL must be an https URL, or an http URL on a loopback address");
  env.unset("QUIL_UPDATE_BASE_URL");
  EXPECT_EQ(default_updater_config()->endpoint, "https://quil.app/api/update/{{target}}/{{current_version}}");
}

TEST(UpdateSignature, TheCompiledInKeyIsARawEd25519Key) {
  // Anything signed by the test key fails against the release key.
  TestKey key;
  std::string signature = key.sign("package");
  EXPECT_TRUE(verify_signature("package", signature, key.public_key()));
  EXPECT_FALSE(verify_signature("package", signature, kReleasePublicKey));
  EXPECT_EQ(kReleasePublicKey.size(), 44u);
}

}  // namespace
}  // namespace quil::updates
