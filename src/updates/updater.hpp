// The self-update service: asks the update feed whether a newer release
// exists, downloads its package, verifies the package's Ed25519 signature
// against the public key compiled into the program, and installs it
// without ever leaving a half-written program behind.
//
// The feed: GET <endpoint>, where "{{target}}" and "{{current_version}}"
// in the endpoint are replaced. 204 means nothing is offered; otherwise a
// JSON object with "version" (or "name"), and either "platforms" (keyed by
// target, each with "url" and "signature") or a top-level "url" and
// "signature". Only a version greater than the running one (semantic
// version order) is offered.
//
// The package: a gzip-compressed tar archive of the program's folder (the
// "quil" program and the file "VERSION", holding the release's semantic
// version, at its top), signed whole: the signature is the Base64 of the
// 64-byte Ed25519 signature of the package's bytes; the public key the
// Base64 of the 32-byte raw key. The feed is not signed, so the version in
// the feed only tells what is offered; the one inside the signed package
// decides: a package whose VERSION is not newer than the running version
// is refused, and the release folder is named by it.
//
// Installing: the install root holds "releases/<version>/" and the
// symbolic link "current" to the running release. The package is unpacked
// into a fresh folder ".incoming-*" inside the root, by tar and gzip
// processes that die with this one, to at most max_unpacked_bytes; its
// files get the program's own modes (0755 for folders and executables,
// 0644 for the rest: no set-id bits, nothing writable by others), and a
// package holding anything else than files, folders and symbolic links
// that stay inside it is refused. The folder is then moved to
// releases/<version>, and "current" is replaced by a rename, so a start
// sees either the old release or the new one whole. Nothing on disk
// changes before the whole package has arrived and its signature has
// verified; what an install killed half-way left is removed at the next
// start (remove_unfinished_installs).
//
// Error texts are English descriptions; the callers put them into their
// Japanese sentences. Thread-safe: no state is shared between calls.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::updates {

// The feed's base address (the endpoint's path is appended) and its
// override from the environment.
inline constexpr std::string_view kDefaultUpdateBaseUrl = "https://quil.app";
inline constexpr std::string_view kUpdateBaseUrlVariable = "QUIL_UPDATE_BASE_URL";
inline constexpr std::string_view kEndpointPath = "/api/update/{{target}}/{{current_version}}";
// The release signatures' public key (Base64 of the raw Ed25519 key).
extern const std::string_view kReleasePublicKey;
// "linux-x86_64", "linux-aarch64", ...
std::string_view platform_target();

// The largest package accepted, and the most its archive may unpack to.
inline constexpr size_t kMaxPackageBytes = size_t{512} << 20;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;

struct UpdaterConfig {
  std::string endpoint;         // with the placeholders
  std::string target;           // replaces {{target}}
  std::string current_version;  // replaces {{current_version}}
  std::string public_key;       // Base64 raw Ed25519 key
  // Where releases are installed; empty when this copy was not installed
  // from a release package (a checkout, a distribution's package): then
  // installing is refused.
  std::filesystem::path install_root;
  http::Client client;
  uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
};

// The install root of the running program: the folder holding "releases/"
// when the program runs from <root>/releases/<version>/quil; empty
// otherwise.
std::filesystem::path running_install_root();

// Removes what an install killed half-way left in root: unpacking folders
// (".incoming-*") and unfinished links (".current-*"). For the start, before
// any install can run; an empty root does nothing. Failures are logged.
void remove_unfinished_installs(const std::filesystem::path& root);

// The program's own configuration: the feed at QUIL_UPDATE_BASE_URL (else
// the default; https, or http on a loopback address), this platform,
// QUIL_VERSION, the compiled-in key and the install root of the running
// program (the folder holding "releases/" when the program runs from
// <root>/releases/<version>/quil; none otherwise). Errors are the base
// address's.
std::expected<UpdaterConfig, std::string> default_updater_config();

struct Release {
  std::string version;
  std::string url;
  std::string signature;
};

// Semantic versions ("1.0.57", "2.0.0-beta.1+build"); nullopt when the
// text is not one.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // without the "-"; build metadata is dropped
};
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: pre-releases come before their release.
std::strong_ordering compare_versions(const Version& a, const Version& b);

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // nullopt when nothing newer is offered. Errors: the transport's text,
  // "HTTP <status> <reason>", "invalid release description: <why>".
  std::expected<std::optional<Release>, std::string> check() const;

  // Downloads the package (Accept: application/octet-stream), verifies it
  // and installs it; the answer is the version installed, read from inside
  // the package. Errors: the transport's text, "HTTP <status> <reason>",
  // "signature verification failed", "not installed from a release
  // package", "unpacking the package failed: <why>", "the package holds
  // release <v>, which is not newer than <running>", or the file system's
  // text. On any error the installed releases and "current" are as they
  // were.
  std::expected<std::string, std::string> download_and_install(const Release& release) const;

  // The program the next start runs: <root>/current/quil.
  std::filesystem::path installed_program() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// Whether signature (Base64) is a valid Ed25519 signature of data under
// public_key (Base64 raw key). Malformed keys or signatures are false.
bool verify_signature(std::string_view data, std::string_view signature, std::string_view public_key);

// Unpacks a verified package into a new release folder named by its
// VERSION, provided that is newer than running_version, and switches
// "current" to it; see the header's comment. Answers the version
// installed; errors as download_and_install.
std::expected<std::string, std::string> install_package(const std::filesystem::path& root,
                                                        std::string_view running_version, std::string_view package,
                                                        uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace quil::updates
