#include "updates/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "http/base_url.hpp"
#include "http/status.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

extern char** environ;

namespace quil::updates {

// The release signing key's public half; its private half never leaves the
// release machine.
const std::string_view kReleasePublicKey = "LwVQy+4wBLTSNgX4Os0VybJ5DzjnIaBVJlXFmsEPfGQ=";

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "quil";
constexpr const char* kReleasesDir = "releases";
constexpr const char* kCurrentLink = "current";
// The feed's description and the package download.
constexpr uint64_t kCheckTimeoutSecs = 30;
constexpr uint64_t kDownloadTimeoutSecs = 600;

auto updater_log() { return util::logger("quil::updates"); }

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string status_error(const http::Response& response) {
  return fmt::format("HTTP {}", http::status_text(response.status));
}

// A package address must keep the feed's promise of transport security.
bool acceptable_package_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return http::is_loopback_host(host);
}

// A version names a folder: only the characters of a semantic version.
bool safe_folder_name(std::string_view version) {
  if (version.empty() || version.front() == '.' || version.size() > 64) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '+';
    if (!ok) return false;
  }
  return true;
}

std::expected<Release, std::string> read_release(const nlohmann::json& doc, std::string_view target) {
  auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  if (!doc.is_object()) return std::unexpected(std::string("not a JSON object"));
  auto version = text(doc, "version");
  if (!version) version = text(doc, "name");
  if (!version) return std::unexpected(std::string("no version"));
  if (version->starts_with('v')) version->erase(0, 1);
  const nlohmann::json* where = &doc;
  if (doc.contains("platforms")) {
    const auto& platforms = doc["platforms"];
    if (!platforms.is_object() || !platforms.contains(std::string(target))) {
      return std::unexpected(fmt::format("no package for {}", target));
    }
    where = &platforms[std::string(target)];
  }
  auto url = text(*where, "url");
  auto signature = text(*where, "signature");
  if (!url || !signature) return std::unexpected(std::string("no package url or signature"));
  return Release{std::move(*version), std::move(*url), std::move(*signature)};
}

// Runs a program with an argument vector (no shell) and waits for it.
std::expected<void, std::string> run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", args[0], std::generic_category().message(err)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::string("waitpid failed"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("{} exited with status {}", args[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// A folder of our own inside root, removed with everything in it unless
// released.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::filesystem::path running_program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<UpdaterConfig, std::string> default_updater_config() {
  auto base = http::base_url(kUpdateBaseUrlVariable, kDefaultUpdateBaseUrl);
  if (!base) return std::unexpected(base.error());
  auto client = http::Client::build(kDownloadTimeoutSecs);
  if (!client) return std::unexpected(client.error().message());
  fs::path root;
  fs::path dir = running_program_dir();
  if (dir.parent_path().filename() == kReleasesDir) root = dir.parent_path().parent_path();
  return UpdaterConfig{.endpoint = *base + std::string(kEndpointPath),
                       .target = std::string(platform_target()),
                       .current_version = QUIL_VERSION,
                       .public_key = std::string(kReleasePublicKey),
                       .install_root = std::move(root),
                       .client = std::move(*client)};
}

std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  Version v;
  if (core.size() < text.size()) {
    v.pre = std::string(text.substr(core.size() + 1));
    if (v.pre.empty()) return std::nullopt;
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();  // a release after its pre-releases
  // Dot-separated identifiers: numbers compare as numbers and before words.
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() && !y.empty()) {
    std::string_view p = x.substr(0, x.find('.')), q = y.substr(0, y.find('.'));
    x = x.size() > p.size() ? x.substr(p.size() + 1) : std::string_view();
    y = y.size() > q.size() ? y.substr(q.size() + 1) : std::string_view();
    auto numeric = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
    bool pn = numeric(p), qn = numeric(q);
    std::strong_ordering c = std::strong_ordering::equal;
    if (pn && qn) {
      c = p.size() != q.size() ? p.size() <=> q.size() : p.compare(q) <=> 0;
    } else if (pn != qn) {
      c = pn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = p.compare(q) <=> 0;
    }
    if (c != 0) return c;
  }
  return x.empty() == y.empty() ? std::strong_ordering::equal
                                : (x.empty() ? std::strong_ordering::less : std::strong_ordering::greater);
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string url = replace_all(replace_all(config_.endpoint, "{{target}}", http::percent_encode(config_.target)),
                                "{{current_version}}", http::percent_encode(config_.current_version));
  auto request = http::Request::get(url);
  request.header("Accept", "application/json");
  request.max_reply_bytes = size_t{1} << 20;
  auto response = config_.client.send(request);
  if (!response) return std::unexpected(response.error().message());
  if (response->status == 204) return std::nullopt;
  if (!response->success()) return std::unexpected(status_error(*response));
  auto doc = util::parse_json(response->body);
  if (!doc) return std::unexpected(std::string("invalid release description: not JSON"));
  auto release = read_release(*doc, config_.target);
  if (!release) return std::unexpected("invalid release description: " + release.error());
  auto offered = parse_version(release->version);
  auto running = parse_version(config_.current_version);
  if (!offered || !safe_folder_name(release->version)) {
    return std::unexpected(fmt::format("invalid release description: version \"{}\" is not a semantic version",
                                       release->version));
  }
  if (running && compare_versions(*offered, *running) <= 0) return std::nullopt;
  return release;
}

std::expected<void, std::string> Updater::download_and_install(const Release& release) const {
  if (config_.install_root.empty()) return std::unexpected(std::string("not installed from a release package"));
  if (!safe_folder_name(release.version)) return std::unexpected(std::string("invalid release version"));
  if (!acceptable_package_url(release.url)) {
    return std::unexpected(std::string("the package address must be https (or http on a loopback address)"));
  }
  auto request = http::Request::get(release.url);
  request.header("Accept", "application/octet-stream");
  request.max_reply_bytes = kMaxPackageBytes;
  auto response = config_.client.send(request);
  if (!response) return std::unexpected(response.error().message());
  if (!response->success()) return std::unexpected(status_error(*response));
  if (!verify_signature(response->body, release.signature, config_.public_key)) {
    return std::unexpected(std::string("signature verification failed"));
  }
  return install_package(config_.install_root, release.version, response->body);
}

fs::path Updater::installed_program() const { return config_.install_root / kCurrentLink / kProgramName; }

bool verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
  auto key = decode_base64(public_key);
  auto sig = decode_base64(signature);
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::expected<void, std::string> install_package(const fs::path& root, std::string_view version,
                                                 std::string_view package) {
  if (!safe_folder_name(version)) return std::unexpected(std::string("invalid release version"));
  std::error_code ec;
  fs::create_directories(root / kReleasesDir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", (root / kReleasesDir).string(), ec.message()));

  Scratch scratch(root / (".incoming-" + random_suffix()));
  if (::mkdir(scratch.path().c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot create {}: {}", scratch.path().string(),
                                       std::generic_category().message(errno)));
  }
  const fs::path archive = scratch.path() / "package.tar.gz";
  const fs::path tree = scratch.path() / "tree";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", archive.string()));
  }
  fs::create_directory(tree, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto unpacked = run_program({"/bin/tar", "-xzf", archive.string(), "-C", tree.string(), "--no-same-owner"});
      !unpacked) {
    return std::unexpected("unpacking the package failed: " + unpacked.error());
  }
  struct stat program{};
  if (::lstat((tree / kProgramName).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string("unpacking the package failed: it holds no quil program"));
  }

  // The release folder, then the link: each step one rename.
  const fs::path release_dir = root / kReleasesDir / std::string(version);
  const fs::path current = root / kCurrentLink;
  fs::path running = fs::read_symlink(current, ec);
  if (!ec && running == fs::path(kReleasesDir) / std::string(version)) {
    return std::unexpected(fmt::format("release {} is the one running", version));
  }
  fs::remove_all(release_dir, ec);  // what an earlier, unfinished install left
  fs::rename(tree, release_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot move the release into place: {}", ec.message()));
  const fs::path next_link = root / (".current-" + random_suffix());
  fs::create_symlink(fs::path(kReleasesDir) / std::string(version), next_link, ec);
  if (!ec) fs::rename(next_link, current, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(next_link, ignored);
    fs::remove_all(release_dir, ignored);
    return std::unexpected(fmt::format("cannot switch to the new release: {}", ec.message()));
  }
  updater_log()->info("updater: release {} installed in {}", version, release_dir.string());
  return {};
}

}  // namespace quil::updates
