// Analysis packs: named business analyses ("actions") over the user's
// meetings behind one interface. The page names a pack and an action; the
// pack commands (packs/commands.hpp) build a PackContext, hand the pack a
// PackAction, and answer the pack's PackResult or the display text of its
// PackError. This header holds the interface and the records that cross
// it; the catalogue of packs and their action ids is packs/catalogue.hpp.
//
// Packs keep no state between calls and take no lock: a call works on its
// context alone, opening its own read-only connections to the store.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "llm/registry.hpp"
#include "util/json.hpp"
#include "verticals/vertical.hpp"

namespace quil::packs {

// What the page asks a pack to do: the action id (compared exactly) and
// its parameters, which each action reads as its own record.
struct PackAction {
  std::string name;
  nlohmann::json params;
};

// Reads {"name": "...", "params": ...} (both keys required, other keys
// ignored; params may be any value, null included) or the two-element
// array [name, params]. Errors are the strict reader's: "missing field
// `params` at line 1 column 26", "invalid type: integer `5`, expected a
// string at ...".
std::expected<PackAction, std::string> read_pack_action(const nlohmann::json& value);

// The outcome of one successful action. data's objects hold their keys in
// ascending byte order. used_tier is "Standard" for the registry's tier 0.
struct PackResult {
  nlohmann::json data;
  double estimated_cost_jpy = 0;
  std::string used_tier;
  std::optional<std::string> used_model;
};

// {"data":...,"estimated_cost_jpy":...,"used_tier":"...","used_model":... or null}
OrderedJson to_json(const PackResult& result);

// Why an action failed. message() is the text the page receives:
//   Llm               "llm: " + the provider error's text
//   ConnectorMissing  "connector missing: " + text
//   Storage           "storage: " + text
//   UnknownAction     "unknown action: " + the id
//   InvalidParams     "invalid params: " + text
//   Unimplemented     the id + " not yet implemented"
struct PackError {
  enum class Kind { Llm, ConnectorMissing, Storage, UnknownAction, InvalidParams, Unimplemented };
  Kind kind = Kind::Storage;
  std::string text;
  llm::LlmError llm;           // Llm only
  ErrorKind page_kind = ErrorKind::Other;  // what the page makes of a Storage failure

  static PackError from_llm(llm::LlmError error);
  static PackError no_provider();  // Llm with Other "no LLM provider"
  static PackError connector_missing(std::string text);
  static PackError storage(std::string text, ErrorKind page_kind = ErrorKind::Other);
  static PackError unknown_action(std::string id);
  static PackError invalid_params(std::string text);
  static PackError unimplemented(std::string id);

  std::string message() const;
};

// The kind the pages choose their sentence by: invalid input for unknown
// actions and bad parameters, not configured for a missing connector or
// provider, the provider error's own kind for a failed model call, and the
// kind the pack gave a storage failure (not found for missing notes,
// service failed for an unreadable model reply).
ErrorKind error_kind(const PackError& error);

using PackOutcome = std::expected<PackResult, PackError>;

// A read-only connection of the call's own to the store, carrying the
// field key of the moment, or why it cannot be opened.
using StoreOpener = std::function<std::expected<db::Connection, std::string>()>;

// Everything a pack may use during one call; read only during the call.
struct PackContext {
  std::string user_id;
  std::shared_ptr<const llm::LlmRegistry> llm;
  // The folder of the store file: the parent of db_path, or db_path itself
  // when it has none.
  std::shared_ptr<const std::filesystem::path> data_dir;
  // Exactly the verticals the call asked for that exist, by name.
  std::map<std::string, std::shared_ptr<const verticals::Vertical>, std::less<>> verticals;
  std::filesystem::path db_path;
  // Opens db_path read-only (never creating it); see read_only_opener.
  StoreOpener open_store;

  // The vertical stored under exactly that name, or null.
  std::shared_ptr<const verticals::Vertical> vertical(std::string_view name) const;
};

// Opens path read-only with the store's busy timeout; a missing file is
// an error, never a new empty store. key, when given, is put on the
// connection so protected columns read in plain text (error: its text).
StoreOpener read_only_opener(std::filesystem::path path,
                             std::function<std::expected<void, std::string>(db::Connection&)> key = {});

// One pack. execute blocks until the action has finished (the model call
// included), so it runs on the task runtime, never on the window's thread.
// Thread-safe: a pack value has no state.
class PackBase {
 public:
  virtual ~PackBase() = default;
  // Dispatches on action.name: a listed id without a body answers
  // Unimplemented, an id the pack does not list UnknownAction; parameters
  // are read only after the dispatch.
  virtual PackOutcome execute(const PackContext& context, const PackAction& action) const = 0;
};

}  // namespace quil::packs
