// Reading a channel's receiving end in tests without risking a hang.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "util/channel.hpp"

namespace quil::testing {

// Everything the channel yields until it closes; nullopt when it is still
// open after limit (what arrived meanwhile is lost to the caller).
template <class T>
std::optional<std::vector<T>> read_until_closed(util::Receiver<T>& rx,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<T> items;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto item = rx.try_recv()) items.push_back(std::move(*item));
    if (rx.closed()) return items;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The next item, waiting at most limit.
template <class T>
std::optional<T> next_within(util::Receiver<T>& rx, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto item = rx.try_recv()) return item;
    if (rx.closed()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace quil::testing
