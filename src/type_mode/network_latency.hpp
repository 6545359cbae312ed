// How long opening a connection to the realtime speech service takes, so
// the pages can advise on the network before dictation (the command
// test_network_latency). What is measured is the host dictation streams
// to: the ElevenLabs realtime address, or the address in
// QUIL_ELEVENLABS_WS_URL when that names a loopback fake.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quil::type_mode {

inline constexpr int kLatencyAttempts = 5;
inline constexpr std::chrono::milliseconds kLatencyPause{100};

struct LatencyTarget {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // the address's own, else 443 for wss and 80 for ws
  friend bool operator==(const LatencyTarget&, const LatencyTarget&) = default;
};

// The host and port of a ws:// or wss:// address. Error: "invalid
// WebSocket URL".
std::expected<LatencyTarget, std::string> latency_target_of(std::string_view ws_url);

// Where dictation's realtime stream connects; the address's error (the
// variable's name, never its value) when the override is unusable.
std::expected<LatencyTarget, std::string> dictation_stream_target();

// Five TCP connections to the target, one after the other, each closed at
// once without sending anything, with a pause after each: their connect
// times in milliseconds, -1.0 for an attempt that failed (logged as the
// warning "network latency test connection failed: {}"). No time-out is
// added to the system's own. Never fails; blocking.
using LatencySleep = std::function<void(std::chrono::milliseconds)>;
std::vector<double> measure_connect_latency(const std::expected<LatencyTarget, std::string>& target,
                                            const LatencySleep& sleep = {});

}  // namespace quil::type_mode
