#include "support/video_worker_fake.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/httplib_listener.hpp"

namespace quil::testing {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr std::chrono::seconds kLongestStall{60};

uint64_t fnv_add(uint64_t hash, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= kFnvPrime;
  }
  return hash;
}

int64_t fake_worker_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

struct VideoWorkerFake::Impl {
  const IdentityFake& identity;
  uint64_t keep_bytes;
  httplib::Server server;
  HttplibListener listener;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::chrono::milliseconds lifetime{600'000};
  int expire_next = 0;
  bool spoiled = false;
  uint64_t rate = 0;
  bool stalled = false;
  std::string put_url_override;
  std::map<std::string, StoredObject> objects;  // by key
  std::map<std::string, size_t> counts;
  size_t store_auth = 0;

  Impl(const IdentityFake& id, uint64_t keep) : identity(id), keep_bytes(keep) {}

  std::string signature(const std::string& method, const std::string& key, int64_t expires) const {
    return fmt::format("{:016x}", std::hash<std::string>{}(fmt::format("fake-secret|{}|{}|{}", method, key, expires)));
  }

  // Under mutex.
  std::string sign(const std::string& method, const std::string& key) {
    int64_t expires = fake_worker_now_ms() + lifetime.count();
    if (expire_next > 0) {
      --expire_next;
      expires = fake_worker_now_ms() - 1000;
    }
    std::string sig = spoiled ? std::string("0000000000000000") : signature(method, key, expires);
    return fmt::format("http://127.0.0.1:{}/store/{}?expires={}&sig={}", port, key, expires, sig);
  }

  // 403 unless the URL's signature is this fake's and has not run out.
  bool signed_ok(const httplib::Request& req, const std::string& method, const std::string& key) const {
    if (!req.has_param("expires") || !req.has_param("sig")) return false;
    int64_t expires = 0;
    try {
      expires = std::stoll(req.get_param_value("expires"));
    } catch (...) {
      return false;
    }
    return expires > fake_worker_now_ms() && req.get_param_value("sig") == signature(method, key, expires);
  }

  bool authorized(const httplib::Request& req) const {
    auto header = req.get_header_value("Authorization");
    return header.starts_with("Bearer ") && identity.access_token_user(header.substr(7)).has_value();
  }

  void count(const std::string& route, const httplib::Request& req) {
    std::lock_guard lock(mutex);
    ++counts[route];
    if (route.ends_with("/store") && req.has_header("Authorization")) ++store_auth;
  }

  void routes() {
    server.Post("/presign-put", [this](const httplib::Request& req, httplib::Response& res) {
      count("POST /presign-put", req);
      if (!authorized(req)) return answer_json(res, 401, {{"error", "unauthorized"}});
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("meeting_id") || !body["meeting_id"].is_string() ||
          !body.contains("size") || !body["size"].is_number_unsigned()) {
        return answer_json(res, 400, {{"error", "bad request"}});
      }
      const std::string key = key_of(body["meeting_id"].get<std::string>());
      std::lock_guard lock(mutex);
      std::string url = put_url_override.empty() ? sign("PUT", key) : put_url_override;
      answer_json(res, 200, {{"url", url}, {"r2_key", key}});
    });
    server.Get("/presign-get", [this](const httplib::Request& req, httplib::Response& res) {
      count("GET /presign-get", req);
      if (!authorized(req)) return answer_json(res, 401, {{"error", "unauthorized"}});
      const std::string key = key_of(req.get_param_value("meeting_id"));
      std::lock_guard lock(mutex);
      if (!objects.contains(key)) return answer_json(res, 404, {{"error", "not found"}});
      answer_json(res, 200, {{"url", sign("GET", key)}});
    });
    server.Delete("/object", [this](const httplib::Request& req, httplib::Response& res) {
      count("DELETE /object", req);
      if (!authorized(req)) return answer_json(res, 401, {{"error", "unauthorized"}});
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("meeting_id") || !body["meeting_id"].is_string()) {
        return answer_json(res, 400, {{"error", "bad request"}});
      }
      std::lock_guard lock(mutex);
      if (objects.erase(key_of(body["meeting_id"].get<std::string>())) == 0) {
        return answer_json(res, 404, {{"error", "not found"}});
      }
      res.status = 204;
    });
    server.Get(R"(/store/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      count("GET /store", req);
      const std::string key = req.matches[1];
      if (!signed_ok(req, "GET", key)) return answer_json(res, 403, {{"error", "signature"}});
      std::lock_guard lock(mutex);
      auto it = objects.find(key);
      if (it == objects.end()) return answer_json(res, 404, {{"error", "no such key"}});
      res.set_content(it->second.bytes.value_or(std::string(it->second.size, '\0')), "video/mp4");
    });
    server.Put(R"(/store/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read_body) {
      count("PUT /store", req);
      const std::string key = req.matches[1];
      if (!signed_ok(req, "PUT", key)) return answer_json(res, 403, {{"error", "signature"}});
      uint64_t bytes_per_sec = 0;
      {
        std::unique_lock lock(mutex);
        if (stalled) {
          wake.wait_for(lock, kLongestStall, [this] { return stopping; });
          res.status = 500;
          return;
        }
        bytes_per_sec = rate;
      }
      StoredObject object{.checksum = kFnvOffset, .bytes = std::string(),
                          .content_type = req.get_header_value("Content-Type")};
      const auto started = std::chrono::steady_clock::now();
      read_body([&](const char* data, size_t n) {
        object.size += n;
        object.checksum = fnv_add(object.checksum, data, n);
        if (object.bytes && object.size <= keep_bytes) {
          object.bytes->append(data, n);
        } else {
          object.bytes.reset();
        }
        if (bytes_per_sec > 0) {
          std::this_thread::sleep_until(started + std::chrono::microseconds(object.size * 1'000'000 / bytes_per_sec));
        }
        std::lock_guard lock(mutex);
        return !stopping;
      });
      std::lock_guard lock(mutex);
      objects[key] = std::move(object);
      res.status = 200;
    });
  }
};

VideoWorkerFake::VideoWorkerFake(const IdentityFake& identity, uint64_t keep_bytes)
    : impl_(std::make_unique<Impl>(identity, keep_bytes)) {
  impl_->routes();
  impl_->server.set_keep_alive_max_count(1);  // no idle connection holds up the stop
  impl_->server.set_read_timeout(2, 0);        // nor a body the client gave up on
  // A small receive buffer, so a throttled upload is paced by the reads
  // here and not hidden in the kernel's buffers.
  impl_->server.set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int buffer = 64 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("video worker fake: cannot listen");
  impl_->listener.start(impl_->server);
}

VideoWorkerFake::~VideoWorkerFake() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->listener.stop();
}

std::string VideoWorkerFake::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void VideoWorkerFake::set_url_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->lifetime = lifetime;
}

void VideoWorkerFake::expire_next_urls(int n) {
  std::lock_guard lock(impl_->mutex);
  impl_->expire_next = n;
}

void VideoWorkerFake::spoil_signatures(bool spoiled) {
  std::lock_guard lock(impl_->mutex);
  impl_->spoiled = spoiled;
}

void VideoWorkerFake::throttle_uploads(uint64_t bytes_per_sec) {
  std::lock_guard lock(impl_->mutex);
  impl_->rate = bytes_per_sec;
}

void VideoWorkerFake::stall_uploads(bool stalled) {
  std::lock_guard lock(impl_->mutex);
  impl_->stalled = stalled;
}

void VideoWorkerFake::answer_put_url(std::string url) {
  std::lock_guard lock(impl_->mutex);
  impl_->put_url_override = std::move(url);
}

std::string VideoWorkerFake::key_of(const std::string& meeting_id) { return "videos/" + meeting_id + ".mp4"; }

std::optional<VideoWorkerFake::StoredObject> VideoWorkerFake::object(const std::string& meeting_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->objects.find(key_of(meeting_id));
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

void VideoWorkerFake::put_object(const std::string& meeting_id, std::string bytes) {
  StoredObject object{.size = bytes.size(), .checksum = fnv_add(kFnvOffset, bytes.data(), bytes.size()),
                      .bytes = std::move(bytes), .content_type = "video/mp4"};
  std::lock_guard lock(impl_->mutex);
  impl_->objects[key_of(meeting_id)] = std::move(object);
}

void VideoWorkerFake::remove_object(const std::string& meeting_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->objects.erase(key_of(meeting_id));
}

size_t VideoWorkerFake::count(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(route);
  return it == impl_->counts.end() ? 0 : it->second;
}

size_t VideoWorkerFake::store_requests_with_authorization() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->store_auth;
}

uint64_t video_checksum(std::string_view bytes) { return fnv_add(kFnvOffset, bytes.data(), bytes.size()); }

}  // namespace quil::testing
