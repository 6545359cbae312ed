// A vertical: one domain of outside market signals, with its industry
// glossary. Callers (the analysis packs) hold a vertical as a shared,
// immutable object, so any number of threads may use one at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class Vertical {
 public:
  virtual ~Vertical() = default;
  // The vertical's identifier ("anime-ip").
  virtual std::string_view name() const = 0;
  virtual std::string_view version() const = 0;
  // The glossary, built with the vertical and never changed.
  virtual const IndustryDictionary& dictionary() const = 0;
};

}  // namespace quil::verticals
