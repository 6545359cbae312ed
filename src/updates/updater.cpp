#include "updates/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "http/base_url.hpp"
#include "http/status.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"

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

// Starts a program (no shell) with the given standard input and output,
// tied to this process: the kernel kills it when the thread that started
// it ends, so an unpacking never outlives the program that began it.
std::expected<pid_t, std::string> start_tied_program(const char* program, const std::vector<const char*>& args,
                                                     int in_fd, int out_fd) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  static const char* const kEnv[] = {"LC_ALL=C", "PATH=/usr/bin:/bin", nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("{}: {}", program, std::generic_category().message(errno)));
  if (pid == 0) {
    // Only system calls from here to exec: the parent has other threads.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd < 0 ? null_fd : out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(null_fd, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::close_range(3, ~0u, 0);
    ::execve(program, argv.data(), const_cast<char* const*>(kEnv));
    ::_exit(127);
  }
  return pid;
}

// The exit of a started program: failure "" when it succeeded, else why
// not; signalled when a signal ended it.
struct ProgramEnd {
  std::string failure;
  bool signalled = false;
};

ProgramEnd reap_program(pid_t pid, const char* program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {"waitpid failed"};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return {fmt::format("{} exited with status {}", program, WEXITSTATUS(status))};
  return {fmt::format("{} ended by signal {}", program, WTERMSIG(status)), true};
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// gzip -dc < archive | (counted here) | tar -x -C tree. The archive's
// uncompressed stream passes through this process, so the unpacking stops
// the moment it grows past max_bytes, whatever the archive claims.
std::expected<void, std::string> unpack_archive(const fs::path& archive, const fs::path& tree, uint64_t max_bytes) {
  constexpr const char* kGzip = "/bin/gzip";
  constexpr const char* kTar = "/bin/tar";
  OwnedFd source(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(fmt::format("{}: {}", archive.string(), std::strerror(errno)));
  int from_gzip[2];
  if (::pipe2(from_gzip, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  OwnedFd gzip_out(from_gzip[0]), gzip_in(from_gzip[1]);
  int to_tar[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_tar) != 0) {
    return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
  }
  OwnedFd tar_feed(to_tar[0]), tar_in(to_tar[1]);
  auto gzip = start_tied_program(kGzip, {kGzip, "-dc"}, source.get(), gzip_in.get());
  if (!gzip) return std::unexpected(gzip.error());
  gzip_in.reset();
  source.reset();
  const std::string tree_text = tree.string();
  auto tar = start_tied_program(kTar,
                                {kTar, "-x", "-f", "-", "-C", tree_text.c_str(), "--no-same-owner",
                                 "--no-same-permissions", "--no-overwrite-dir"},
                                tar_in.get(), -1);
  if (!tar) {
    ::kill(*gzip, SIGKILL);
    (void)reap_program(*gzip, kGzip);
    return std::unexpected(tar.error());
  }
  tar_in.reset();

  uint64_t total = 0;
  bool too_big = false;
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(gzip_out.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) {
      too_big = true;
      break;
    }
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const ssize_t sent = ::send(tar_feed.get(), p, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;  // tar stopped reading: its status says why
      p += sent;
      left -= static_cast<size_t>(sent);
    }
    if (left > 0) break;
  }
  if (too_big) {
    ::kill(*gzip, SIGKILL);
    ::kill(*tar, SIGKILL);
  }
  gzip_out.reset();
  tar_feed.reset();
  const ProgramEnd gzip_end = reap_program(*gzip, kGzip);
  const ProgramEnd tar_end = reap_program(*tar, kTar);
  if (too_big) return std::unexpected(fmt::format("it unpacks to more than {} bytes", max_bytes));
  // A tar that stopped reading leaves gzip to die of a broken pipe: then
  // tar's own failure is the reason.
  const bool gzip_cut_off = !tar_end.failure.empty() && gzip_end.signalled;
  if (!gzip_end.failure.empty() && !gzip_cut_off) return std::unexpected(gzip_end.failure);
  if (!tar_end.failure.empty()) return std::unexpected(tar_end.failure);
  return {};
}

// Gives the unpacked tree the program's own modes, and refuses what no
// release holds: device nodes, pipes, sockets, and links leading out.
std::expected<void, std::string> settle_tree(const fs::path& tree) {
  const fs::path base = tree.lexically_normal();
  auto inside = [&base](const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (::chmod(tree.c_str(), 0755) != 0) return std::unexpected(fmt::format("{}: {}", tree.string(), std::strerror(errno)));
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string rel = path.lexically_relative(base).string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", rel, std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(path, ec);
      if (ec || target.is_absolute() || !inside(path.parent_path() / target)) {
        return std::unexpected(fmt::format("it holds a link leading out of it: {}", rel));
      }
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      const mode_t mode = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0755 : 0644;
      if (::chmod(path.c_str(), mode) != 0) return std::unexpected(fmt::format("{}: {}", rel, std::strerror(errno)));
    } else {
      return std::unexpected(fmt::format("it holds a device, pipe or socket: {}", rel));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The release's version as the package states it, in its VERSION file.
std::expected<std::string, std::string> package_version(const fs::path& tree) {
  struct stat st{};
  const fs::path file = tree / "VERSION";
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) {
    return std::unexpected(std::string("unpacking the package failed: it holds no VERSION"));
  }
  std::ifstream in(file);
  std::string version;
  std::getline(in, version);
  while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
  if (!parse_version(version) || !safe_folder_name(version)) {
    return std::unexpected(fmt::format("unpacking the package failed: VERSION \"{}\" is not a semantic version", version));
  }
  return version;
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

fs::path running_install_root() {
  fs::path dir = running_program_dir();
  if (dir.parent_path().filename() == kReleasesDir) return dir.parent_path().parent_path();
  return {};
}

void remove_unfinished_installs(const fs::path& root) {
  if (root.empty()) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".incoming-") && !name.starts_with(".current-")) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) {
      updater_log()->warn("updater: cannot remove the unfinished install {}: {}", it->path().string(), removed.message());
    } else {
      updater_log()->info("updater: removed the unfinished install {}", it->path().string());
    }
  }
}

std::expected<UpdaterConfig, std::string> default_updater_config() {
  auto base = http::base_url(kUpdateBaseUrlVariable, kDefaultUpdateBaseUrl);
  if (!base) return std::unexpected(base.error());
  auto client = http::Client::build(kDownloadTimeoutSecs);
  if (!client) return std::unexpected(client.error().message());
  return UpdaterConfig{.endpoint = *base + std::string(kEndpointPath),
                       .target = std::string(platform_target()),
                       .current_version = QUIL_VERSION,
                       .public_key = std::string(kReleasePublicKey),
                       .install_root = running_install_root(),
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
  std::string url = replace_all(replace_all(config_.endpoint, "{{target}}", util::percent_encode(config_.target)),
                                "{{current_version}}", util::percent_encode(config_.current_version));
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

std::expected<std::string, std::string> Updater::download_and_install(const Release& release) const {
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
  return install_package(config_.install_root, config_.current_version, response->body, config_.max_unpacked_bytes);
}

fs::path Updater::installed_program() const { return config_.install_root / kCurrentLink / kProgramName; }

bool verify_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
  auto key = util::base64_decode(public_key);
  auto sig = util::base64_decode(signature);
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

std::expected<std::string, std::string> install_package(const fs::path& root, std::string_view running_version,
                                                        std::string_view package, uint64_t max_unpacked_bytes) {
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
  if (::mkdir(tree.c_str(), 0700) != 0) return std::unexpected(std::generic_category().message(errno));
  if (auto unpacked = unpack_archive(archive, tree, max_unpacked_bytes); !unpacked) {
    return std::unexpected("unpacking the package failed: " + unpacked.error());
  }
  if (auto settled = settle_tree(tree); !settled) return std::unexpected("unpacking the package failed: " + settled.error());
  struct stat program{};
  if (::lstat((tree / kProgramName).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string("unpacking the package failed: it holds no quil program"));
  }
  auto version = package_version(tree);
  if (!version) return std::unexpected(version.error());
  auto running = parse_version(running_version);
  if (running && compare_versions(*parse_version(*version), *running) <= 0) {
    return std::unexpected(
        fmt::format("the package holds release {}, which is not newer than {}", *version, running_version));
  }

  // The release folder, then the link: each step one rename.
  const fs::path release_dir = root / kReleasesDir / *version;
  const fs::path current = root / kCurrentLink;
  fs::path live = fs::read_symlink(current, ec);
  if (!ec && live == fs::path(kReleasesDir) / *version) {
    return std::unexpected(fmt::format("release {} is the one running", *version));
  }
  fs::remove_all(release_dir, ec);  // what an earlier, unfinished install left
  fs::rename(tree, release_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot move the release into place: {}", ec.message()));
  const fs::path next_link = root / (".current-" + random_suffix());
  fs::create_symlink(fs::path(kReleasesDir) / *version, next_link, ec);
  if (!ec) fs::rename(next_link, current, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(next_link, ignored);
    fs::remove_all(release_dir, ignored);
    return std::unexpected(fmt::format("cannot switch to the new release: {}", ec.message()));
  }
  updater_log()->info("updater: release {} installed in {}", *version, release_dir.string());
  return *version;
}

}  // namespace quil::updates
