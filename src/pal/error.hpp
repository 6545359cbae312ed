// PalError: the one failure type of every platform-layer operation.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace quil::pal {

class PalError {
 public:
  // In this order; the display text of each is in message().
  enum class Kind { NotSupported, PermissionDenied, DeviceNotFound, AlreadyActive, NotActive, NotImplemented, Platform, Io };

  static PalError not_supported() { return PalError(Kind::NotSupported, {}); }
  static PalError permission_denied(std::string what) { return PalError(Kind::PermissionDenied, std::move(what)); }
  static PalError device_not_found(std::string device) { return PalError(Kind::DeviceNotFound, std::move(device)); }
  static PalError already_active() { return PalError(Kind::AlreadyActive, {}); }
  static PalError not_active() { return PalError(Kind::NotActive, {}); }
  static PalError not_implemented() { return PalError(Kind::NotImplemented, {}); }
  static PalError platform(std::string text) { return PalError(Kind::Platform, std::move(text)); }
  static PalError io(std::error_code error) { return PalError(Kind::Io, error); }

  Kind kind() const { return kind_; }
  // The carried text of PermissionDenied, DeviceNotFound and Platform;
  // empty for the others.
  const std::string& text() const;
  // The carried error of Io; a default (no error) code for the others.
  std::error_code io_error() const;

  // The display text, e.g. "Platform error: not yet wired", "Already active".
  std::string message() const;
  // The variant's name, with the carried value in parentheses:
  // NotActive, Platform("not yet wired"), Io("No such file or directory").
  std::string debug() const;

  friend bool operator==(const PalError&, const PalError&) = default;

 private:
  PalError(Kind kind, std::variant<std::monostate, std::string, std::error_code> value)
      : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::variant<std::monostate, std::string, std::error_code> value_;
};

}  // namespace quil::pal
