#include "command/command.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace quil {

// ---------------------------------------------------------------------------
// Managed state

StateRegistry::~StateRegistry() {
  for (;;) {
    std::shared_ptr<void> newest;
    {
      std::lock_guard lock(mutex_);
      if (order_.empty()) return;
      auto it = states_.find(order_.back());
      order_.pop_back();
      if (it == states_.end()) continue;
      newest = std::move(it->second);
      states_.erase(it);
    }
    newest.reset();
  }
}

void* StateRegistry::add(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = states_.emplace(type, std::move(value));
  if (inserted) order_.push_back(type);
  return it->second.get();
}

void* StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------
// Argument decoding

namespace detail {
namespace {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", compact_json(value));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

std::expected<std::string, std::string> decode_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> decode_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<int64_t, std::string> decode_signed(const nlohmann::json& value, int64_t min, int64_t max) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected an integer from {} to {}", v, min, max));
    }
    return static_cast<int64_t>(v);
  }
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "an integer"));
  int64_t v = value.get<int64_t>();
  if (v < min || v > max) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected an integer from {} to {}", v, min, max));
  }
  return v;
}

std::expected<uint64_t, std::string> decode_unsigned(const nlohmann::json& value, uint64_t max) {
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "an integer"));
  // A value built in code rather than parsed keeps a signed kind even when
  // it is not negative, so the sign is read from the value, not its kind.
  bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= max
                                         : value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max;
  if (!fits) {
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected an integer from 0 to {}", value.dump(), max));
  }
  return value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
}

std::expected<double, std::string> decode_double(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a number"));
  return value.get<double>();
}

std::string expected_sequence(const nlohmann::json& value) { return invalid_type(value, "a sequence"); }

std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::string record_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  for (size_t at = name.find("quil::"); at != std::string::npos; at = name.find("quil::", at)) name.erase(at, 6);
  return name;
}

std::string integer_type_name(bool is_signed, size_t bits) {
  return fmt::format("{}int{}_t", is_signed ? "" : "u", bits);
}

}  // namespace detail

void CallContext::record(std::string_view key, std::string type, bool required, bool own_decoder) const {
  recorder_->read(ArgumentRead{cmd_, key, std::move(type), required, own_decoder});
}

const nlohmann::json* CallContext::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void CallContext::fail_missing(std::string_view key) const {
  throw ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd_,
                             cmd_, key)};
}

void CallContext::fail_shape(std::string_view key, std::string_view message) const {
  throw ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, message)};
}

void CallContext::fail_state(std::string_view param) const {
  throw ArgError{fmt::format(
                     "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     param, cmd_),
                 ErrorKind::NotConfigured};
}

// ---------------------------------------------------------------------------
// Command table

void CommandTable::add(std::string name, CommandKind kind, Touches touches, Handler handler) {
  if (kind == CommandKind::AtOnce && (touches & kWindows) != 0 && touches != kWindows) {
    throw std::logic_error("a window command must touch nothing else on the main thread: " + name);
  }
  auto [it, inserted] = table_.emplace(std::move(name), Command{kind, touches, std::move(handler)});
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [name, command] : table_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string unknown_command_text(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

CommandError unknown_command_error(std::string_view cmd) {
  return {ErrorKind::UnknownCommand, unknown_command_text(cmd)};
}

template std::string CallContext::arg<std::string>(std::string_view) const;
template std::optional<std::string> CallContext::arg<std::optional<std::string>>(std::string_view) const;
template bool CallContext::arg<bool>(std::string_view) const;
template int CallContext::arg<int>(std::string_view) const;
template int64_t CallContext::arg<int64_t>(std::string_view) const;
template std::optional<int64_t> CallContext::arg<std::optional<int64_t>>(std::string_view) const;
template std::vector<std::string> CallContext::arg<std::vector<std::string>>(std::string_view) const;
template nlohmann::json CallContext::arg<nlohmann::json>(std::string_view) const;
template std::optional<nlohmann::json> CallContext::arg<std::optional<nlohmann::json>>(std::string_view) const;

}  // namespace quil
