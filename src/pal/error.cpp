#include "pal/error.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quil::pal {
namespace {

const char* kind_name(PalError::Kind kind) {
  switch (kind) {
    case PalError::Kind::NotSupported: return "NotSupported";
    case PalError::Kind::PermissionDenied: return "PermissionDenied";
    case PalError::Kind::DeviceNotFound: return "DeviceNotFound";
    case PalError::Kind::AlreadyActive: return "AlreadyActive";
    case PalError::Kind::NotActive: return "NotActive";
    case PalError::Kind::NotImplemented: return "NotImplemented";
    case PalError::Kind::Platform: return "Platform";
    case PalError::Kind::Io: return "Io";
  }
  return "Unknown";
}

}  // namespace

const std::string& PalError::text() const {
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&value_);
  return text != nullptr ? *text : kEmpty;
}

std::error_code PalError::io_error() const {
  const auto* error = std::get_if<std::error_code>(&value_);
  return error != nullptr ? *error : std::error_code();
}

std::string PalError::message() const {
  switch (kind_) {
    case Kind::NotSupported: return "Not supported on this platform";
    case Kind::PermissionDenied: return "Permission denied: " + text();
    case Kind::DeviceNotFound: return "Device not found: " + text();
    case Kind::AlreadyActive: return "Already active";
    case Kind::NotActive: return "Not active";
    case Kind::NotImplemented: return "Not yet implemented";
    case Kind::Platform: return "Platform error: " + text();
    case Kind::Io: return "IO error: " + io_error().message();
  }
  return {};
}

std::string PalError::debug() const {
  if (std::holds_alternative<std::string>(value_)) {
    return fmt::format("{}({})", kind_name(kind_), util::quote_for_display(text()));
  }
  if (std::holds_alternative<std::error_code>(value_)) {
    return fmt::format("{}({})", kind_name(kind_), util::quote_for_display(io_error().message()));
  }
  return kind_name(kind_);
}

}  // namespace quil::pal
