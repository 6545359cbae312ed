#include "pipeline/runtime.hpp"

#include "command/events.hpp"
#include "db/db.hpp"
#include "security/key_manager.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::pipeline {

bool default_transcript_too_short(std::string_view transcript) {
  return util::utf8_length(util::trim_white_space(transcript)) < 100;
}

std::expected<db::Connection, std::string> PipelineRuntime::open_store() const {
  auto conn = db::init_db(data_dir);
  if (!conn) return std::unexpected(conn.error().message());
  if (auto attached = attach_field_key(*conn); !attached) return std::unexpected(attached.error());
  return std::move(*conn);
}

void PipelineRuntime::emit(const std::string& event, const std::string& meeting_id) const {
  if (events != nullptr) events->emit(event, meeting_id);
}

void PipelineRuntime::emit_failure(const std::string& meeting_id, const std::string& code,
                                   const CommandError& failure) const {
  if (events != nullptr) {
    events->emit(kEventNotesFailed, nlohmann::json{{"meetingId", meeting_id},
                                                   {"code", code},
                                                   {"message", failure.text()},
                                                   {"kind", error_kind_name(failure.kind)}});
  }
}

void use_secret_store(PipelineRuntime& runtime, const security::KeyManager& keys) {
  runtime.scribe = [keys] { return asr::ScribeClient::from_secret_store(keys); };
  runtime.soniox = [keys]() -> std::expected<asr::SonioxAsyncClient, std::string> {
    auto client = asr::SonioxAsyncClient::from_keychain_or_env(keys);
    if (!client) return std::unexpected(client.error().message());
    return std::move(*client);
  };
  runtime.soniox_realtime = [keys]() -> std::expected<asr::SonioxClient, std::string> {
    auto client = asr::SonioxClient::from_keychain_or_env(keys);
    if (!client) return std::unexpected(asr::SonioxError{asr::SonioxError::Kind::MissingApiKey, {}}.message());
    return std::move(*client);
  };
}

}  // namespace quil::pipeline
