#include "auth/session.hpp"

#include <array>
#include <chrono>

#include "util/json_fields.hpp"
#include "util/json_reader.hpp"

namespace quil::auth {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

// An integer within signed 64 bits. A fraction, an exponent, a number
// beyond the range or any other kind fails.
JsonRead<int64_t> read_i64(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type("i64"));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX)) {
    return value->get<int64_t>();
  }
  return std::unexpected(in.error_here(fmt::format("invalid value: {}, expected i64", value->dump())));
}

JsonRead<AuthSession> read_session(JsonReader& in) {
  using S = AuthSession;
  static const std::array<JsonField<S>, 5> fields = {{
      {"access_token", "", true, util::read_member<&S::access_token>},
      {"refresh_token", "", true, util::read_member<&S::refresh_token>},
      {"user_id", "", true, util::read_member<&S::user_id>},
      {"email", "", true, util::read_member<&S::email>},
      {"expires_at", "", true, [](JsonReader& r, S& s) { return assign(s.expires_at, read_i64(r)); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct AuthSession", "struct AuthSession with 5 elements"});
}

JsonRead<GoTrueUser> read_user(JsonReader& in) {
  using U = GoTrueUser;
  static const std::array<JsonField<U>, 2> fields = {{
      {"id", "", true, util::read_member<&U::id>},
      {"email", "", false, util::read_member<&U::email>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct GoTrueUser", "struct GoTrueUser with 2 elements"});
}

JsonRead<GoTrueTokenResponse> read_token(JsonReader& in) {
  using T = GoTrueTokenResponse;
  static const std::array<JsonField<T>, 4> fields = {{
      {"access_token", "", true, util::read_member<&T::access_token>},
      {"refresh_token", "", true, util::read_member<&T::refresh_token>},
      {"expires_at", "", true, [](JsonReader& r, T& t) { return assign(t.expires_at, read_i64(r)); }},
      {"user", "", true, [](JsonReader& r, T& t) { return assign(t.user, read_user(r)); }},
  }};
  return util::read_record(in, fields,
                           JsonRecordForm{"struct GoTrueTokenResponse", "struct GoTrueTokenResponse with 4 elements"});
}

}  // namespace

OrderedJson to_json(const AuthSession& session) {
  return QUIL_JSON_FIELDS(session, access_token, refresh_token, user_id, email, expires_at);
}

std::string to_json_text(const AuthSession& session) { return compact_json(to_json(session)); }

std::expected<AuthSession, std::string> read_auth_session(std::string_view text) {
  auto read = util::read_whole(text, read_session);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

std::expected<GoTrueTokenResponse, std::string> read_token_response(std::string_view body) {
  auto read = util::read_whole(body, read_token);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

AuthSession to_session(GoTrueTokenResponse answer) {
  return AuthSession{.access_token = std::move(answer.access_token),
                     .refresh_token = std::move(answer.refresh_token),
                     .user_id = std::move(answer.user.id),
                     .email = std::move(answer.user.email).value_or(""),
                     .expires_at = answer.expires_at};
}

int64_t system_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::expected<void, std::string> replace_session(AuthState& state, std::optional<AuthSession> session) {
  auto held = state.slot.lock();
  if (!held) return std::unexpected(held.error().message());
  (*held)->session = std::move(session);
  ++(*held)->generation;
  return {};
}

}  // namespace quil::auth
