#include "packs/base.hpp"

#include <array>

#include "packs/action_kit.hpp"
#include "util/json_fields.hpp"

namespace quil::packs {
namespace {

constexpr std::array<FieldSpec, 2> kPackActionFields = {{
    {"name", FieldKind::Text},
    {"params", FieldKind::Any},
}};
constexpr RecordSchema kPackActionSchema{"struct PackAction", kPackActionFields};

}  // namespace

std::expected<PackAction, std::string> read_pack_action(const nlohmann::json& value) {
  auto record = read_record_text(compact_json(value), kPackActionSchema);
  if (!record) return std::unexpected(record.error().text);
  return PackAction{(*record)["name"].get<std::string>(), std::move((*record)["params"])};
}

OrderedJson to_json(const PackResult& result) {
  OrderedJson out = OrderedJson::object();
  out["data"] = OrderedJson(result.data);
  QUIL_JSON_ADD_FIELDS(out, result, estimated_cost_jpy, used_tier, used_model);
  return out;
}

PackError PackError::from_llm(llm::LlmError error) {
  PackError out{Kind::Llm, {}, std::move(error)};
  return out;
}
PackError PackError::no_provider() { return from_llm(llm::LlmError::other("no LLM provider")); }
PackError PackError::connector_missing(std::string text) { return {Kind::ConnectorMissing, std::move(text)}; }
PackError PackError::storage(std::string text, ErrorKind page_kind) {
  return {Kind::Storage, std::move(text), {}, page_kind};
}
PackError PackError::unknown_action(std::string id) { return {Kind::UnknownAction, std::move(id)}; }
PackError PackError::invalid_params(std::string text) { return {Kind::InvalidParams, std::move(text)}; }
PackError PackError::unimplemented(std::string id) { return {Kind::Unimplemented, std::move(id)}; }

std::string PackError::message() const {
  switch (kind) {
    case Kind::Llm: return "llm: " + llm.message();
    case Kind::ConnectorMissing: return "connector missing: " + text;
    case Kind::Storage: return "storage: " + text;
    case Kind::UnknownAction: return "unknown action: " + text;
    case Kind::InvalidParams: return "invalid params: " + text;
    case Kind::Unimplemented: return text + " not yet implemented";
  }
  return text;
}

ErrorKind error_kind(const PackError& error) {
  switch (error.kind) {
    case PackError::Kind::Llm:
      if (error.llm.kind == llm::LlmError::Kind::Other && error.llm.text == "no LLM provider") {
        return ErrorKind::NotConfigured;
      }
      return llm::error_kind(error.llm);
    case PackError::Kind::ConnectorMissing: return ErrorKind::NotConfigured;
    case PackError::Kind::Storage: return error.page_kind;
    case PackError::Kind::UnknownAction:
    case PackError::Kind::InvalidParams: return ErrorKind::InvalidInput;
    case PackError::Kind::Unimplemented: return ErrorKind::Other;
  }
  return ErrorKind::Other;
}

std::shared_ptr<const verticals::Vertical> PackContext::vertical(std::string_view name) const {
  auto found = verticals.find(name);
  return found == verticals.end() ? nullptr : found->second;
}

StoreOpener read_only_opener(std::filesystem::path path,
                             std::function<std::expected<void, std::string>(db::Connection&)> key) {
  return [path = std::move(path), key = std::move(key)]() -> std::expected<db::Connection, std::string> {
    auto conn = db::Connection::open(path.string(), db::Connection::kReadOnlyFlags);
    if (!conn) return std::unexpected(conn.error().message());
    if (key) {
      if (auto attached = key(*conn); !attached) return std::unexpected(attached.error());
    }
    return std::move(*conn);
  };
}

}  // namespace quil::packs
