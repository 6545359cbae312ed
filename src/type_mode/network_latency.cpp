#include "type_mode/network_latency.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "asr/scribe_stream.hpp"
#include "http/base_url.hpp"
#include "util/log.hpp"

namespace quil::type_mode {
namespace {

// One connection: its time in milliseconds, or why it failed.
std::expected<double, std::string> latency_connect_once(const LatencyTarget& target) {
  const auto started = std::chrono::steady_clock::now();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(rc == EAI_NONAME || rc == EAI_NODATA ? std::string("could not resolve to any address")
                                                                : std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  std::string last_error = "could not resolve to any address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc;
    while ((rc = connect(fd, a->ai_addr, a->ai_addrlen)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      close(fd);
      return std::chrono::duration<double, std::milli>(elapsed).count();
    }
    last_error = std::strerror(errno);
    close(fd);
  }
  return std::unexpected(last_error);
}

}  // namespace

std::expected<LatencyTarget, std::string> latency_target_of(std::string_view ws_url) {
  const auto invalid = std::unexpected(std::string("invalid WebSocket URL"));
  std::string_view rest;
  std::string port;
  if (ws_url.starts_with("wss://")) {
    rest = ws_url.substr(6);
    port = "443";
  } else if (ws_url.starts_with("ws://")) {
    rest = ws_url.substr(5);
    port = "80";
  } else {
    return invalid;
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close_at = rest.find(']');
    if (close_at == std::string_view::npos) return invalid;
    host = rest.substr(1, close_at - 1);
    auto after = rest.substr(close_at + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid;
      port_text = after.substr(1);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return invalid;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return invalid;
    port = std::string(port_text);
  }
  return LatencyTarget{std::string(host), port};
}

std::expected<LatencyTarget, std::string> dictation_stream_target() {
  auto url = http::ws_base_url(asr::kElevenLabsWsUrlVariable, asr::kElevenLabsDefaultWsUrl);
  if (!url) return std::unexpected(url.error());
  return latency_target_of(*url);
}

std::vector<double> measure_connect_latency(const std::expected<LatencyTarget, std::string>& target,
                                            const LatencySleep& sleep) {
  std::vector<double> samples;
  for (int i = 0; i < kLatencyAttempts; ++i) {
    auto took = target ? latency_connect_once(*target) : std::unexpected(target.error());
    if (took) {
      samples.push_back(*took);
    } else {
      util::logger("quil::type_mode")->warn("network latency test connection failed: {}", took.error());
      samples.push_back(-1.0);
    }
    if (sleep) {
      sleep(kLatencyPause);
    } else {
      std::this_thread::sleep_for(kLatencyPause);
    }
  }
  return samples;
}

}  // namespace quil::type_mode
