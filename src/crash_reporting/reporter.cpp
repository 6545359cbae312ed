#include "crash_reporting/reporter.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quil::crash_reporting {
namespace {

constexpr size_t kMaxQueued = 30;
constexpr uint64_t kSendTimeoutSecs = 5;
constexpr uint64_t kCrashSendTimeoutSecs = 2;
constexpr std::string_view kClientName = "quil-crash-reporter";

auto reporter_log() { return util::logger("quil::crash_reporting"); }

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/<prefix>/<project>" split at the last "/", trailing slashes ignored.
bool split_project(std::string path, Dsn& dsn) {
  while (path.ends_with('/')) path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  dsn.project_id = path.substr(slash + 1);
  dsn.path = path.substr(0, slash);
  return all_digits(dsn.project_id);
}

std::string new_event_id() {
  std::string id = util::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

bool sampled_in(double rate) {
  if (rate >= 1.0) return true;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

OrderedJson user_json(const User& user) {
  OrderedJson out = OrderedJson::object();
  QUIL_JSON_ADD_PRESENT(out, user, id, username, email, ip_address);
  if (user.other.is_object()) {
    for (const auto& [key, value] : user.other.items()) out[key] = value;
  }
  return out;
}

OrderedJson breadcrumbs_json(const std::vector<Breadcrumb>& crumbs) {
  OrderedJson values = OrderedJson::array();
  for (const auto& c : crumbs) {
    values.push_back({{"timestamp", c.timestamp}, {"category", c.category}, {"message", c.message}});
  }
  return {{"values", values}};
}

std::string envelope_body(const Event& event) {
  std::string payload = compact_json(event.to_json());
  OrderedJson header = {{"event_id", event.event_id},
                        {"sent_at", util::now_rfc3339()},
                        {"sdk", {{"name", kClientName}, {"version", QUIL_VERSION}}}};
  OrderedJson item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return compact_json(header) + "\n" + compact_json(item) + "\n" + payload + "\n";
}

http::Request envelope_request(const Dsn& dsn, const Event& event) {
  auto request = http::Request::post(dsn.envelope_url());
  request.header("X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                                              kClientName, QUIL_VERSION, dsn.public_key));
  request.bytes(envelope_body(event), "application/x-sentry-envelope");
  return request;
}

bool deliver(const Dsn& dsn, const Event& event, uint64_t timeout_secs) {
  auto response = http::client(timeout_secs).send(envelope_request(dsn, event));
  if (!response) {
    reporter_log()->warn("crash report not sent: {}", response.error().message());
    return false;
  }
  if (!response->success()) {
    reporter_log()->warn("crash report refused: {}", response->status);
    return false;
  }
  return true;
}

}  // namespace

// The process's reporter: a queue drained by one sender thread.
class Client {
 public:
  explicit Client(Options options) : options_(std::move(options)) {
    if (options_.dsn) {
      sender_ = std::thread([this] {
        util::install_signal_stack();
        util::name_this_thread("quil-crash-send");
        run();
      });
    }
  }
  ~Client() {
    flush(kShutdownTimeout);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const { return options_.dsn.has_value(); }

  // The event as it leaves: identity filled in, filtered. nullopt: not sampled.
  std::optional<Event> prepare(Event event) const {
    if (!enabled() || !sampled_in(options_.sample_rate)) return std::nullopt;
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp.empty()) event.timestamp = util::now_rfc3339();
    event.release = options_.release;
    event.environment = options_.environment;
    return options_.before_send ? options_.before_send(std::move(event)) : std::move(event);
  }

  bool enqueue(Event event) {
    auto ready = prepare(std::move(event));
    if (!ready) return false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(*ready));
    }
    wake_.notify_all();
    return true;
  }

  bool send_now(Event event) {
    auto ready = prepare(std::move(event));
    return ready && deliver(*options_.dsn, *ready, kCrashSendTimeoutSecs);
  }

  void flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Event next = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      deliver(*options_.dsn, next, kSendTimeoutSecs);
      lock.lock();
      sending_ = false;
      idle_.notify_all();
    }
  }

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

namespace {

std::mutex g_binding_mutex;
std::weak_ptr<Client> g_bound;

std::shared_ptr<Client> bound_client() {
  std::lock_guard lock(g_binding_mutex);
  return g_bound.lock();
}

}  // namespace

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  if (text.empty() || !util::is_valid_utf8(text)) return std::unexpected("crash-report destination is not valid");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  std::string owned(text);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected("crash-report destination is not a valid URL");
  }
  Dsn dsn;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto user = url_part(handle.get(), CURLUPART_USER);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  auto path = url_part(handle.get(), CURLUPART_PATH);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return std::unexpected("crash-report destination must be http or https");
  if (!user || user->empty()) return std::unexpected("crash-report destination has no public key");
  if (!host || host->empty()) return std::unexpected("crash-report destination has no host");
  if (!path || !split_project(*path, dsn)) return std::unexpected("crash-report destination has no project id");
  // The transport rule every outside address follows: https, or http on
  // loopback. The empty variable name makes base_url check the text itself.
  if (auto checked = http::base_url("", owned); !checked) {
    return std::unexpected("crash-report destination must be https, or http on a loopback address");
  }
  dsn.scheme = *scheme;
  dsn.public_key = *user;
  dsn.host = *host;
  if (auto port = url_part(handle.get(), CURLUPART_PORT)) dsn.host += ":" + *port;
  return dsn;
}

const std::string& release_name() {
  static const std::string release = std::string("app@") + QUIL_VERSION;
  return release;
}

OrderedJson Event::to_json() const {
  OrderedJson out = {{"event_id", event_id}, {"timestamp", timestamp}, {"platform", "native"}, {"level", level}};
  if (!release.empty()) out["release"] = release;
  if (!environment.empty()) out["environment"] = environment;
  if (!message.empty()) out["message"] = {{"formatted", message}};
  if (exception) out["exception"] = {{"values", OrderedJson::array({{{"type", exception->type}, {"value", exception->value}}})}};
  if (!breadcrumbs.empty()) out["breadcrumbs"] = breadcrumbs_json(breadcrumbs);
  if (extra.is_object() && !extra.empty()) out["extra"] = extra;
  if (user) out["user"] = user_json(*user);
  return out;
}

Event before_send(Event event) {
  event.breadcrumbs.clear();
  event.extra = nlohmann::json::object();
  if (event.user) {
    event.user->email.reset();
    event.user->ip_address.reset();
    if (event.user->other.is_object()) {
      event.user->other.erase("email");
      event.user->other.erase("ip_address");
    }
  }
  return event;
}

Options options_from_environment() {
  Options options{.release = release_name(),
                  .environment = std::string(kEnvironment),
                  .sample_rate = kErrorSampleRate,
                  .traces_sample_rate = kTracesSampleRate,
                  .before_send = before_send};
  const char* value = std::getenv(std::string(kDsnVariable).c_str());
  if (value != nullptr) {
    if (auto dsn = parse_dsn(value)) options.dsn = std::move(*dsn);
  }
  return options;
}

bool Guard::enabled() const { return client_ && client_->enabled(); }

Guard init() {
  auto client = std::make_shared<Client>(options_from_environment());
  std::lock_guard lock(g_binding_mutex);
  g_bound = client;
  return Guard(std::move(client));
}

bool capture_event(Event event) {
  auto client = bound_client();
  return client && client->enqueue(std::move(event));
}

bool report_crash(std::string_view location, std::string_view message) noexcept {
  try {
    std::shared_ptr<Client> client;
    {
      std::unique_lock lock(g_binding_mutex, std::try_to_lock);
      if (!lock.owns_lock()) return false;
      client = g_bound.lock();
    }
    if (!client || !client->enabled()) return false;
    Event event{.level = "fatal", .message = std::string(message),
                .exception = ExceptionInfo{std::string(location), std::string(message)}};
    return client->send_now(std::move(event));
  } catch (...) {
    return false;
  }
}

}  // namespace quil::crash_reporting
