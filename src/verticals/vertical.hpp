// A vertical: one domain of outside market signals, with its industry
// glossary and the gathering of a title's signals over its sources.
// Callers (the analysis packs, the watch crawl, the page command) hold a
// vertical as a shared, immutable object, so any number of threads may use
// one at once, and several gatherings may run side by side.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/signal.hpp"

namespace quil::verticals {

// One glossary term: its kana reading where it has one, and a Japanese
// description.
struct DictionaryEntry {
  std::string term;
  std::optional<std::string> reading;
  std::string description;
};

// A vertical's glossary: the vertical's identifier and its terms in a fixed
// order.
struct IndustryDictionary {
  std::string vertical;
  std::vector<DictionaryEntry> entries;
};

// A gathering's signals, and whether it is whole: false when a source was
// cut off by its bound or its turn came too late, so what it would have
// found is missing (the cache keeps only whole answers).
struct Gathered {
  std::vector<signals::ExternalSignal> signals;
  bool whole = true;
};

class Vertical {
 public:
  virtual ~Vertical() = default;
  // The vertical's identifier ("anime-ip").
  virtual std::string_view name() const = 0;
  virtual std::string_view version() const = 0;
  // The glossary, built with the vertical and never changed.
  virtual const IndustryDictionary& dictionary() const = 0;
  // The ids of the sources the vertical asks (descriptive; a new list).
  virtual std::vector<std::string> data_sources() const = 0;
  // Every source's signals for the topic (the title exactly as given), in
  // source order, the hits of free-text sources that do not name the title
  // dropped. A failing source is logged and skipped; the list may be
  // empty. Blocks the calling thread until the gathering ends; reads and
  // writes no cache (signals_cache.hpp does).
  virtual std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> external_signals(
      std::string_view topic) const = 0;
  // external_signals, telling whether the answer is whole. A vertical that
  // cannot tell answers whole.
  virtual std::expected<Gathered, signals::VerticalError> gather(std::string_view topic) const {
    auto found = external_signals(topic);
    if (!found) return std::unexpected(std::move(found.error()));
    return Gathered{.signals = std::move(*found)};
  }
};

}  // namespace quil::verticals
