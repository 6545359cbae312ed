#include "translation/openai_rt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/base_url.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::translation {
namespace {

auto rt_log() { return util::logger("quil::translation::openai_rt"); }

using Outgoing = std::string;  // one text frame

// Header values travel in the upgrade request: a control byte other than
// tab (or DEL) would split it.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}


void emit(util::Sender<TranslationEvent>& events, TranslationEvent event) { (void)events.send(std::move(event)); }

std::string cut_chars(std::string text, size_t count) {
  // Cut at a character boundary: a UTF-8 continuation byte never starts one.
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) {
        text.resize(i);
        break;
      }
      ++seen;
    }
  }
  return text;
}

struct Tasks {
  const std::string& id;
  std::shared_ptr<http::WebSocket> ws;
  std::shared_ptr<CancelFlag> cancel;
};

void run_send_task(Tasks t, util::Receiver<Outgoing> queue, util::Sender<TranslationEvent> events) {
  auto waiter = std::make_shared<Waiter>();
  queue.on_ready(Waiter::hook(waiter));
  t.cancel->add(waiter);
  for (;;) {
    waiter->wait([&] { return t.cancel->is_set() || queue.ready(); });
    if (t.cancel->is_set()) {
      rt_log()->info("[openai-rt:{}] send task: cancel detected", t.id);
      return;
    }
    auto frame = queue.try_recv();
    if (!frame) {
      if (!queue.closed()) continue;
      rt_log()->info("[openai-rt:{}] send task: channel closed, sending Close", t.id);
      t.ws->close();
      return;
    }
    if (auto sent = t.ws->send_text(*frame); !sent) {
      rt_log()->warn("[openai-rt:{}] ws send error: {}", t.id, sent.error());
      emit(events, TranslationError{fmt::format("ws send: {}", sent.error())});
      return;
    }
  }
}

void run_audio_task(Tasks t, util::Receiver<AudioChunk> audio, util::Sender<Outgoing> queue) {
  auto waiter = std::make_shared<Waiter>();
  audio.on_ready(Waiter::hook(waiter));
  t.cancel->add(waiter);
  std::vector<int16_t> staging;
  staging.reserve(2 * kAudioMessageSamples);
  for (;;) {
    waiter->wait([&] { return t.cancel->is_set() || audio.ready(); });
    if (t.cancel->is_set()) {
      rt_log()->info("[openai-rt:{}] audio task: cancel detected", t.id);
      return;
    }
    auto chunk = audio.try_recv();
    if (!chunk) {
      if (!audio.closed()) continue;
      if (!staging.empty()) (void)queue.send(audio_append_message(staging));
      rt_log()->info("[openai-rt:{}] audio task: audio_rx closed, done", t.id);
      return;
    }
    staging.insert(staging.end(), chunk->begin(), chunk->end());
    size_t taken = 0;
    while (staging.size() - taken >= kAudioMessageSamples) {
      std::span<const int16_t> message(staging.data() + taken, kAudioMessageSamples);
      taken += kAudioMessageSamples;
      if (!queue.send(audio_append_message(message))) {
        rt_log()->warn("[openai-rt:{}] audio task: send channel closed", t.id);
        return;
      }
    }
    staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

std::expected<void, std::string> handle_server_event(const std::string& id, const std::string& text,
                                                     util::Sender<TranslationEvent>& events) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(fmt::format("json parse: {} — {}", parsed.error(), text));
  nlohmann::json frame = std::move(*parsed);
  if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) {
    return std::unexpected(fmt::format("json parse: missing field `type` — {}", text));
  }
  const std::string type = frame["type"].get<std::string>();
  const nlohmann::json* delta = frame.contains("delta") ? &frame["delta"] : nullptr;
  if (delta && !delta->is_string()) {
    if (delta->is_null()) {
      delta = nullptr;
    } else {
      return std::unexpected(fmt::format("json parse: `delta` is not a string — {}", text));
    }
  }
  if (type == "session.created" || type == "session.updated") {
    const std::string session = frame.contains("session") ? cut_chars(frame["session"].dump(), 100) : "none";
    rt_log()->info("[openai-rt:{}] {} received: session={}", id, type, session);
  } else if (type == "session.error") {
    const std::string message =
        frame.contains("error") && !frame["error"].is_null() ? frame["error"].dump() : "unknown session error";
    rt_log()->error("[openai-rt:{}] session.error: {}", id, message);
    emit(events, TranslationError{fmt::format("session.error: {}", message)});
  } else if (type == "session.input_transcript.delta") {
    if (delta) emit(events, InputTranscriptDelta{delta->get<std::string>()});
  } else if (type == "session.output_transcript.delta") {
    if (delta) emit(events, OutputTranscriptDelta{delta->get<std::string>()});
  } else if (type == "session.output_audio.delta") {
    if (delta) {
      auto bytes = util::base64_decode(delta->get<std::string>());
      if (!bytes) {
        rt_log()->warn("[openai-rt:{}] output_audio.delta base64 decode: invalid base64", id);
      } else {
        emit(events, OutputAudioDelta{std::move(*bytes)});
      }
    }
  } else {
    rt_log()->debug("[openai-rt:{}] unhandled event type: {}", id, type);
  }
  return {};
}

void run_receive_loop(Tasks t, util::Sender<TranslationEvent>& events) {
  auto waiter = std::make_shared<Waiter>();
  t.ws->on_readable(Waiter::hook(waiter));
  t.cancel->add(waiter);
  rt_log()->info("[openai-rt:{}] receive loop started", t.id);
  for (;;) {
    waiter->wait([&] { return t.cancel->is_set() || t.ws->readable(); });
    if (t.cancel->is_set()) {
      rt_log()->info("[openai-rt:{}] receive loop: cancel detected", t.id);
      return;
    }
    auto next = t.ws->try_read();
    if (!next) continue;
    if (!*next) {
      if (next->error().kind == http::WsEnd::Kind::Ended) {
        rt_log()->info("[openai-rt:{}] ws stream ended", t.id);
      } else {
        const std::string text = fmt::format("ws recv error: {}", next->error().detail);
        rt_log()->warn("[openai-rt:{}] {}", t.id, text);
        emit(events, TranslationError{text});
      }
      return;
    }
    const http::WsMessage& message = **next;
    if (message.kind == http::WsMessage::Kind::Close) {
      rt_log()->info("[openai-rt:{}] ws close received: {}", t.id,
                     message.close_code ? fmt::format("{} {}", *message.close_code, message.data) : "none");
      return;
    }
    if (message.kind != http::WsMessage::Kind::Text) continue;
    if (auto handled = handle_server_event(t.id, message.data, events); !handled) {
      rt_log()->warn("[openai-rt:{}] event handle error: {}", t.id, handled.error());
    }
  }
}

using RtConnectResult = std::expected<std::shared_ptr<http::WebSocket>, CommandError>;

// One connect attempt that also ends at the deadline: its stop token fires
// on the session's cancel or once the deadline has passed, whichever comes
// first. timed_out: the deadline, not the cancel, ended it.
struct RtBoundedAttempt {
  RtConnectResult result;
  bool timed_out = false;
};

RtBoundedAttempt rt_connect_until(std::chrono::steady_clock::time_point deadline, CancelFlag& cancel,
                                  const std::function<RtConnectResult(std::stop_token)>& connect) {
  std::stop_source stop;
  std::stop_callback relay(cancel.token(), [&stop] { stop.request_stop(); });
  auto waiter = std::make_shared<Waiter>();
  std::atomic<bool> done{false};
  std::atomic<bool> expired{false};
  std::thread timer([&] {
    util::name_this_thread("quil-rt-connto");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!waiter->wait_for(std::max(left, std::chrono::milliseconds(0)), [&] { return done.load(); })) {
      expired.store(true);
      stop.request_stop();
    }
  });
  RtBoundedAttempt out{connect(stop.get_token()), false};
  done.store(true);
  waiter->poke();
  timer.join();
  out.timed_out = !out.result && expired.load() && !cancel.is_set();
  return out;
}

}  // namespace


std::string session_update_message(std::string_view target_lang) {
  std::string out =
      R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":"gpt-realtime-whisper"},)"
      R"("noise_reduction":{"type":"near_field"}},"output":{"language":)";
  util::append_json_string(out, target_lang);
  out += "}}}}";
  return out;
}

std::string audio_append_message(std::span<const int16_t> samples) {
  std::string out = R"({"type":"session.input_audio_buffer.append","audio":")";
  out += pcm_i16_to_base64(samples);
  out += "\"}";
  return out;
}

OpenAiRealtimeOptions::OpenAiRealtimeOptions()
    : ws_url(http::ws_base_url(kOpenAiRealtimeWsUrlVariable, kOpenAiRealtimeDefaultWsUrl)),
      sleep([](std::chrono::milliseconds wait, CancelFlag& cancel) { return cancel.sleep_for(wait); }) {}

OpenAiRealtimeClient::OpenAiRealtimeClient(std::string session_id, std::string target_lang, std::string api_key,
                                           std::string safety_identifier, OpenAiRealtimeOptions options)
    : session_id_(std::move(session_id)),
      target_lang_(std::move(target_lang)),
      api_key_(std::move(api_key)),
      safety_identifier_(std::move(safety_identifier)),
      options_(std::move(options)) {}

namespace {

// One handshake with the realtime service, its key and safety identifier
// in the upgrade request's headers.
RtConnectResult rt_open_socket(const OpenAiRealtimeOptions& options, const std::string& api_key,
                               const std::string& safety_identifier, std::stop_token stop) {
  if (!options.ws_url) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, fmt::format("request build: {}", options.ws_url.error())});
  }
  const std::string bearer = "Bearer " + api_key;
  if (!header_value_ok(bearer)) {
    return std::unexpected(CommandError{ErrorKind::KeyRefused, "Authorization header: invalid header value"});
  }
  if (!header_value_ok(safety_identifier)) return std::unexpected("Safety-Identifier header: invalid header value");
  const std::vector<http::Header> headers = {{"Authorization", bearer}, {"OpenAI-Safety-Identifier", safety_identifier}};
  return http::WebSocket::connect(*options.ws_url + std::string(kTranslationsTarget), headers, options.ws,
                                  std::move(stop));
}

// The connection, or none with the last attempt's error and how many
// attempts were made (none when a cancel came first).
struct RtConnection {
  std::shared_ptr<http::WebSocket> ws;
  CommandError last_error;
  int attempts = 0;
};

// Every attempt and wait fits in one connect time-out, so a host that
// never answers fails the session in that time, not three handshakes later.
RtConnection rt_connect_with_retries(const std::string& id, const OpenAiRealtimeOptions& options, CancelFlag& cancel,
                                     const std::function<RtConnectResult(std::stop_token)>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  RtConnection out;
  for (int n = 0; n < kConnectAttempts && !out.ws; ++n) {
    if (n >= 1) {
      const auto wait = std::chrono::milliseconds(500 << n);
      if (std::chrono::steady_clock::now() + wait >= deadline) {
        rt_log()->info("[openai-rt:{}] no time left for retry {}/{}", id, n, kConnectAttempts);
        break;
      }
      rt_log()->info("[openai-rt:{}] retry {}/{} in {}ms", id, n, kConnectAttempts, wait.count());
      if (options.sleep(wait, cancel)) break;
    }
    if (cancel.is_set()) break;
    ++out.attempts;
    auto bounded = rt_connect_until(deadline, cancel, attempt);
    if (bounded.result) {
      out.ws = std::move(*bounded.result);
    } else if (cancel.is_set()) {
      break;  // the attempt was cut short by the cancel, not refused
    } else {
      out.last_error = bounded.timed_out ? CommandError{ErrorKind::Network, fmt::format("connect timed out after {} ms",
                                                                                         options.connect_timeout.count())}
                                         : bounded.result.error();
      rt_log()->warn("[openai-rt:{}] connect failed (attempt {}): {}", id, n, out.last_error.text());
      if (bounded.timed_out) break;
    }
  }
  return out;
}

// The connected session's work: the send and audio threads beside the
// receive loop on this thread, until the cancel.
void rt_run_session_tasks(const Tasks& tasks, util::Receiver<AudioChunk> audio_rx,
                          util::Sender<TranslationEvent>& event_tx) {
  auto [queue_tx, queue_rx] = util::make_channel<Outgoing>(kOutgoingQueueFrames);
  std::thread send_thread([tasks, rx = std::move(queue_rx), events = event_tx]() mutable {
    util::name_this_thread("quil-rt-send");
    run_send_task(tasks, std::move(rx), std::move(events));
  });
  std::thread audio_thread([tasks, rx = std::move(audio_rx), tx = std::move(queue_tx)]() mutable {
    util::name_this_thread("quil-rt-audio");
    run_audio_task(tasks, std::move(rx), std::move(tx));
  });

  run_receive_loop(tasks, event_tx);

  tasks.cancel->set();
  audio_thread.join();
  send_thread.join();
}

}  // namespace

std::expected<void, CommandError> OpenAiRealtimeClient::run(util::Receiver<AudioChunk> audio_rx,
                                                           util::Sender<TranslationEvent> event_tx,
                                                           std::shared_ptr<CancelFlag> cancel,
                                                           ConnectReport connected) && {
  const std::string& id = session_id_;
  auto report = [&](const std::expected<void, CommandError>& how) {
    if (connected) std::exchange(connected, {})(how);
  };
  const RtConnection connection =
      rt_connect_with_retries(id, options_, *cancel, [this](std::stop_token stop) {
        return rt_open_socket(options_, api_key_, safety_identifier_, std::move(stop));
      });
  const std::shared_ptr<http::WebSocket>& ws = connection.ws;
  if (!ws) {
    if (cancel->is_set()) {
      rt_log()->info("[openai-rt:{}] cancelled while connecting", id);
      report(std::unexpected(std::string("cancelled while connecting")));
      return {};
    }
    // The last attempt's kind stays with the failure: the page tells a
    // refused key from a network fault by it.
    const CommandError failure{connection.last_error.kind,
                               fmt::format("WebSocket connection failed after {} attempts: {}", connection.attempts,
                                           connection.last_error.text())};
    emit(event_tx, TranslationError{failure.text(), failure.kind});
    cancel->set();
    report(std::unexpected(failure));
    return std::unexpected(failure);
  }

  if (auto sent = ws->send_text(session_update_message(target_lang_)); !sent) {
    cancel->set();
    const std::string text = fmt::format("session.update send: {}", sent.error());
    report(std::unexpected(text));
    return std::unexpected(text);
  }
  rt_log()->info("[openai-rt:{}] session.update sent (target_lang={})", id, target_lang_);
  report({});

  rt_run_session_tasks(Tasks{id, ws, cancel}, std::move(audio_rx), event_tx);
  rt_log()->info("[openai-rt:{}] all tasks aborted, session complete", id);
  return {};
}

}  // namespace quil::translation
