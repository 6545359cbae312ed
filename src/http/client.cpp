// Why lanes and not one shared connection cache: libcurl documents its
// shared connection cache (CURL_LOCK_DATA_CONNECT) as unsafe between
// concurrent threads. So each client keeps a stack of idle "lanes" (a multi
// handle with one easy handle; the multi owns a connection cache). A request
// borrows a lane for its whole transfer, so no curl handle is ever used by
// two threads at once, and hands it back afterwards with its kept-alive
// connections. Sequential callers thus reuse connections, and concurrent
// callers get lanes of their own. The DNS cache and TLS sessions are shared
// by all lanes of a client through a share handle with one mutex per kind of
// data. Driving the multi handle ourselves lets a CancelToken stop a silent
// transfer within one poll interval.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "http/status.hpp"
#include "util/freed_memory.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/json_writer.hpp"

namespace quil::http {
namespace {

constexpr size_t kMaxIdleLanes = 16;
constexpr int kPollIntervalMs = 100;
constexpr long kMaxRedirects = 10;
constexpr const char* kWebProtocols = "http,https";

CURLcode global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}



}  // namespace

namespace detail {

// Outside the anonymous namespace: the pool, which the client's header
// names, holds them.
struct Lane {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool usable() const { return multi != nullptr && easy != nullptr; }
};

struct Pool {
  uint64_t timeout_secs = 0;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<Lane>> idle;  // most recently used last

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    idle.clear();  // the easy handles must let go of the share first
    if (share != nullptr) curl_share_cleanup(share);
  }
};

}  // namespace detail

namespace {
using detail::Lane;

using detail::Pool;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->share_locks.at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->share_locks.at(data).unlock();
}

bool set_up_share(Pool& pool) {
  pool.share = curl_share_init();
  if (pool.share == nullptr) return false;
  return curl_share_setopt(pool.share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
         curl_share_setopt(pool.share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
         curl_share_setopt(pool.share, CURLSHOPT_USERDATA, &pool) == CURLSHE_OK &&
         curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(pool.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
}

// Borrows a lane for one transfer and gives it back to the pool afterwards.
class LaneLease {
 public:
  explicit LaneLease(Pool& pool) : pool_(pool) {
    {
      std::lock_guard lock(pool_.idle_mutex);
      if (!pool_.idle.empty()) {
        lane_ = std::move(pool_.idle.back());
        pool_.idle.pop_back();
      }
    }
    if (!lane_) lane_ = std::make_unique<Lane>();
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;
  ~LaneLease() {
    if (!lane_ || !lane_->usable()) return;
    std::lock_guard lock(pool_.idle_mutex);
    if (pool_.idle.size() < kMaxIdleLanes) pool_.idle.push_back(std::move(lane_));
  }
  Lane& operator*() const { return *lane_; }
  Lane* operator->() const { return lane_.get(); }
  // The lane is closed instead of going back to the pool.
  void discard() { lane_.reset(); }

 private:
  Pool& pool_;
  std::unique_ptr<Lane> lane_;
};

// What one transfer's callbacks share with the caller. The callbacks never
// throw: an exception unwinding through libcurl would leave its handles
// mid-transfer, and every later request of the lane would fail.
struct Transfer {
  const ChunkSink* sink = nullptr;
  const CancelToken* cancel = nullptr;
  const CancelToken* scope_cancel = nullptr;  // the thread's CancelScope when the request began
  CURL* easy = nullptr;
  size_t max_reply = kMaxReplyBytes;
  std::string origin;  // the request's scheme, host and port; empty when unreadable
  Response response;
  bool cancelled = false;
  int refused_redirect = 0;  // the status of a redirect elsewhere
  bool follow_redirects = true;
  // When not empty, the only addresses a connection may go to: family and
  // 4 or 16 address bytes each.
  std::vector<std::pair<int, std::array<unsigned char, 16>>> pinned;
  bool refused_address = false;  // a connection elsewhere was refused
  bool too_large = false;
  bool error_body_cut = false;
  bool out_of_memory = false;
  std::exception_ptr failure;  // the caller's chunk sink threw
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

// Whether the caller's token or the thread's scope asks the transfer to stop.
bool stop_asked(const Transfer& t) {
  return (t.cancel != nullptr && t.cancel->cancelled()) || (t.scope_cancel != nullptr && t.scope_cancel->cancelled());
}

thread_local const CancelToken* innermost_cancel_scope = nullptr;

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// "scheme://host:port" of url, or of reference resolved against it.
std::string origin_of(const char* url, const char* reference = nullptr) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  if (reference != nullptr && curl_url_set(handle.get(), CURLUPART_URL, reference, 0) != CURLUE_OK) return {};
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(handle.get(), CURLUPART_HOST, 0);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  return util::ascii_lower(*scheme) + "://" + util::ascii_lower(*host) + ":" + *port;
}

// At the end of a response's head: whether curl is about to follow a
// redirect to another scheme, host or port.
bool redirects_elsewhere(const Transfer& t) {
  int status = t.response.status;
  if (status < 300 || status > 399 || status == 304) return false;
  auto location = t.response.header("Location");
  if (!location) return false;
  char* current = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return true;
  std::string target = origin_of(current, location->c_str());
  return target.empty() || t.origin.empty() || target != t.origin;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_tchar); }

bool has_control_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A method or header that could change the request's framing is refused, so
// outside text placed in a header can never add headers or requests.
std::optional<Error> check_request(const Request& request) {
  if (!is_token(request.method)) return Error{ErrorKind::InvalidRequest, "invalid HTTP method"};
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return Error{ErrorKind::InvalidRequest, "invalid header name"};
    if (has_control_break(h.value)) {
      return Error{ErrorKind::InvalidRequest, "invalid value for header " + h.name};
    }
  }
  return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return same_name(h.name, name); });
}

void set_header(std::vector<Header>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// ---- response callbacks ----

void parse_status_line(std::string_view line, Response& response) {
  response = Response{};
  size_t sp = line.find(' ');
  if (sp == line.npos) return;
  std::string_view rest = line.substr(sp + 1);
  int status = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) status = status * 10 + (rest[i] - '0');
  response.status = status;
  if (i < rest.size()) response.reason = std::string(util::trim_ascii(rest.substr(i)));
}

void parse_header_line(std::string_view line, Response& response) {
  if (line.empty()) return;
  if ((line[0] == ' ' || line[0] == '\t') && !response.headers.empty()) {
    response.headers.back().value += " " + std::string(util::trim_ascii(line));  // obsolete folding
    return;
  }
  size_t colon = line.find(':');
  if (colon == line.npos) return;
  response.headers.push_back({std::string(line.substr(0, colon)), std::string(util::trim_ascii(line.substr(colon + 1)))});
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      parse_status_line(line, t.response);  // every status line (redirects, 1xx) starts afresh
    } else if (!line.empty()) {
      parse_header_line(line, t.response);
    } else if (t.follow_redirects && redirects_elsewhere(t)) {
      t.refused_redirect = t.response.status;
      return 0;
    }
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
  return size * count;
}

// Keeps body bytes within the limit of the response's kind. Past it, a
// success ends the request; a failure keeps its first bytes as they are and
// the rest is never read.
size_t keep_body(Transfer& t, const char* data, size_t n) {
  const bool success = t.response.success();
  const size_t limit = success ? t.max_reply : kMaxErrorBodyBytes;
  std::string& body = t.response.body;
  const size_t room = limit - std::min(limit, body.size());
  try {
    if (n <= room) {
      body.append(data, n);
      return n;
    }
    if (success) {
      t.too_large = true;
    } else {
      body.append(data, room);
      t.error_body_cut = true;
    }
  } catch (...) {
    t.out_of_memory = true;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (stop_asked(t)) {
    t.cancelled = true;
    return 0;
  }
  if (t.sink == nullptr || !t.response.success()) return keep_body(t, data, n);
  try {
    if ((*t.sink)(std::string_view(data, n))) return n;
    t.cancelled = true;
  } catch (...) {
    t.failure = std::current_exception();  // never let it unwind through curl
  }
  return 0;
}

// ---- pinned addresses ----

// The pinned addresses as family and bytes; nullopt when one is no numeric
// address.
std::optional<std::vector<std::pair<int, std::array<unsigned char, 16>>>> parse_pinned(
    const std::vector<std::string>& texts) {
  std::vector<std::pair<int, std::array<unsigned char, 16>>> out;
  for (const auto& text : texts) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
      out.emplace_back(AF_INET, bytes);
    } else if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
      out.emplace_back(AF_INET6, bytes);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool pinned_allows(const Transfer& t, const sockaddr* address) {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes.data(), &v4->sin_addr, 4);
    size = 4;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(bytes.data(), &v6->sin6_addr, 16);
    size = 16;
  } else {
    return false;
  }
  return std::ranges::any_of(t.pinned, [&](const auto& p) {
    return p.first == address->sa_family && std::memcmp(p.second.data(), bytes.data(), size) == 0;
  });
}

// The last word on where a pinned request goes: whatever curl resolved or
// cached, a socket is opened only towards an address the caller checked.
curl_socket_t open_pinned_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!pinned_allows(t, &address->addr)) {
    t.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// "+host:port:addr,addr" for CURLOPT_RESOLVE, or empty when the URL's host
// is a numeric address already (nothing to resolve).
std::string resolve_entry(const Request& request) {
  UrlHandle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) return {};
  auto host = url_part(handle.get(), CURLUPART_HOST, 0);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port || host->starts_with('[')) return {};
  std::array<unsigned char, 4> probe{};
  if (inet_pton(AF_INET, host->c_str(), probe.data()) == 1) return {};
  std::string entry = "+" + *host + ":" + *port + ":";
  for (size_t i = 0; i < request.pinned_addresses.size(); ++i) {
    const std::string& a = request.pinned_addresses[i];
    if (i > 0) entry += ",";
    entry += a.find(':') != a.npos ? "[" + a + "]" : a;
  }
  return entry;
}

// ---- request set-up ----

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimeBody = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Hands a streamed body to curl; its read failure is remembered so the
// request ends with a clear error instead of curl's abort text.
struct StreamCursor {
  const StreamedBody* body = nullptr;
  bool read_failed = false;

  static size_t read(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<StreamCursor*>(arg);
    std::optional<size_t> n;
    try {
      n = self->body->read ? self->body->read(buffer, size * items) : std::optional<size_t>(0);
    } catch (...) {
      n.reset();  // never let it unwind through curl
    }
    if (!n || *n > size * items) {
      self->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<StreamCursor*>(arg);
    if (origin != SEEK_SET || offset != 0 || !self->body->rewind) return CURL_SEEKFUNC_CANTSEEK;
    try {
      return self->body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    } catch (...) {
      return CURL_SEEKFUNC_FAIL;
    }
  }
};

// Everything curl reads while the transfer runs.
struct Outgoing {
  HeaderList headers{nullptr, curl_slist_free_all};
  HeaderList resolve{nullptr, curl_slist_free_all};
  MimeBody mime{nullptr, curl_mime_free};
  StreamCursor stream;
};

void append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

HeaderList header_list(const Request& request) {
  HeaderList list{nullptr, curl_slist_free_all};
  bool multipart = std::holds_alternative<std::vector<FormPart>>(request.content);
  for (const auto& h : request.headers) {
    if (multipart && same_name(h.name, "Content-Type")) continue;  // curl's carries the boundary
    // curl reads "Name:" as "remove this header"; "Name;" sends it empty.
    append_header(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!std::holds_alternative<std::monostate>(request.content)) append_header(list, "Expect:");
  bool raw = std::holds_alternative<std::string>(request.content) ||
             std::holds_alternative<StreamedBody>(request.content);
  if (raw && !has_header(request.headers, "Content-Type")) {
    append_header(list, "Content-Type:");  // no curl default form type on raw bodies
  }
  return list;
}

// Reads a data part straight from the request's own buffer, which outlives
// the transfer, so a large upload (a recording) is not copied into curl.
struct PartCursor {
  std::string_view data;
  size_t pos = 0;

  static size_t read(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<PartCursor*>(arg);
    size_t n = std::min(size * items, self->data.size() - self->pos);
    std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartCursor*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->data.size()) return CURL_SEEKFUNC_FAIL;
    self->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  static void free(void* arg) { delete static_cast<PartCursor*>(arg); }
};

std::expected<MimeBody, Error> mime_body(CURL* easy, const std::vector<FormPart>& parts) {
  MimeBody mime{curl_mime_init(easy), curl_mime_free};
  if (!mime) return std::unexpected(Error{ErrorKind::Transport, "cannot build the multipart body"});
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (p == nullptr) return std::unexpected(Error{ErrorKind::Transport, "cannot build the multipart body"});
    curl_mime_name(p, part.name.c_str());
    if (!part.file.empty()) {
      if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK) {
        return std::unexpected(Error{ErrorKind::Transport, "cannot read the file of form part " + part.name});
      }
    } else {
      auto* cursor = new PartCursor{part.data};
      if (curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), PartCursor::read, PartCursor::seek,
                            PartCursor::free, cursor) != CURLE_OK) {
        delete cursor;
        return std::unexpected(Error{ErrorKind::Transport, "cannot build the multipart body"});
      }
    }
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  return mime;
}

void set_method_without_body(CURL* easy, const std::string& method) {
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

std::expected<void, Error> set_method_and_body(CURL* easy, const Request& request, Outgoing& out) {
  if (std::holds_alternative<std::monostate>(request.content)) {
    set_method_without_body(easy, request.method);
    return {};
  }
  if (const auto* raw = std::get_if<std::string>(&request.content)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, raw->data());
  } else if (const auto* streamed = std::get_if<StreamedBody>(&request.content)) {
    out.stream.body = streamed;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(streamed->size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, StreamCursor::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &out.stream);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, StreamCursor::seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &out.stream);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());  // an upload is a PUT otherwise
  } else {
    auto mime = mime_body(easy, std::get<std::vector<FormPart>>(request.content));
    if (!mime) return std::unexpected(mime.error());
    out.mime = std::move(*mime);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, out.mime.get());
  }
  if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return {};
}

void set_common_options(CURL* easy, const Pool& pool, const Request& request, Transfer& t) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (pool.share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kWebProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!request.use_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" turns proxies off, the environment's too
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (pool.timeout_secs > 0) {
    long secs = static_cast<long>(std::min<uint64_t>(pool.timeout_secs, LONG_MAX / 1000));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, secs);
  }
  if (request.connect_timeout_secs > 0) {
    long secs = static_cast<long>(std::min<uint64_t>(request.connect_timeout_secs, LONG_MAX / 1000));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, secs);
  }
  if (request.idle_timeout_secs > 0) {
    // Below one byte a second for that long: nothing moves.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::min<uint64_t>(request.idle_timeout_secs, LONG_MAX)));
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// ---- running ----

CURLcode finished_result(CURLM* multi) {
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  return result;
}

CURLcode run(Lane& lane, Transfer& t) {
  if (curl_multi_add_handle(lane.multi, lane.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(lane.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      result = finished_result(lane.multi);
      break;
    }
    if (stop_asked(t)) {
      t.cancelled = true;
      break;
    }
    curl_multi_poll(lane.multi, nullptr, 0, kPollIntervalMs, nullptr);
  }
  curl_multi_remove_handle(lane.multi, lane.easy);  // an unfinished transfer's connection is closed
  return result;
}

std::string curl_message(CURLcode rc, const Transfer& t) {
  std::string text(t.errbuf.data());
  return text.empty() ? std::string(curl_easy_strerror(rc)) : text;
}

Error cancelled_error() { return Error{ErrorKind::Cancelled, "request cancelled"}; }

std::expected<Response, Error> outcome(CURLcode rc, Transfer& t) {
  if (t.cancelled) return std::unexpected(cancelled_error());
  if (t.refused_address) {
    return std::unexpected(Error{ErrorKind::Transport, "connection to an unchecked address refused"});
  }
  if (t.refused_redirect != 0) {
    return std::unexpected(Error{ErrorKind::Transport, "redirect to another address refused (HTTP " +
                                                           status_text(t.refused_redirect) + ")"});
  }
  if (t.too_large) {
    return std::unexpected(Error{ErrorKind::Transport, "reply larger than " + std::to_string(t.max_reply) + " bytes"});
  }
  if (t.out_of_memory) return std::unexpected(Error{ErrorKind::Transport, "out of memory while reading the reply"});
  if (t.error_body_cut) rc = CURLE_OK;  // the answer is complete enough: its status and the body's start
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Error{ErrorKind::Timeout, curl_message(rc, t)});
  if (rc != CURLE_OK) return std::unexpected(Error{ErrorKind::Transport, curl_message(rc, t)});
  if (t.response.reason.empty()) t.response.reason = std::string(reason_phrase(t.response.status));
  return std::move(t.response);
}

}  // namespace

// ---- Request ----

namespace {
Request with_method(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}
}  // namespace

Request Request::get(std::string url) { return with_method("GET", std::move(url)); }
Request Request::post(std::string url) { return with_method("POST", std::move(url)); }
Request Request::put(std::string url) { return with_method("PUT", std::move(url)); }
Request Request::patch(std::string url) { return with_method("PATCH", std::move(url)); }
Request Request::del(std::string url) { return with_method("DELETE", std::move(url)); }

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::json(const nlohmann::json& value) { return bytes(util::json_text(value), "application/json"); }

Request& Request::bytes(std::string data, std::string content_type) {
  if (!content_type.empty()) set_header(headers, "Content-Type", std::move(content_type));
  content = std::move(data);
  return *this;
}

Request& Request::form(std::vector<FormPart> parts) {
  content = std::move(parts);
  return *this;
}

Request& Request::streamed(StreamedBody body, std::string content_type) {
  if (!content_type.empty()) set_header(headers, "Content-Type", std::move(content_type));
  content = std::move(body);
  return *this;
}

// ---- Response, CancelToken ----

quil::ErrorKind error_kind(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Transport:
    case ErrorKind::Timeout: return quil::ErrorKind::Network;
    case ErrorKind::Cancelled:
    case ErrorKind::InvalidRequest: return quil::ErrorKind::Other;
  }
  return quil::ErrorKind::Other;
}

quil::ErrorKind status_kind(int status) { return quil::error_kind_of_status(status); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

CancelToken::CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
void CancelToken::cancel() const { flag_->store(true, std::memory_order_release); }
bool CancelToken::cancelled() const { return flag_->load(std::memory_order_acquire); }

CancelScope::CancelScope(const CancelToken& token) : outer_(innermost_cancel_scope) { innermost_cancel_scope = &token; }
CancelScope::~CancelScope() { innermost_cancel_scope = outer_; }
const CancelToken* CancelScope::current() { return innermost_cancel_scope; }

void sleep_unless_cancelled(std::chrono::milliseconds d) {
  const CancelToken* token = CancelScope::current();
  const auto until = std::chrono::steady_clock::now() + d;
  while (token == nullptr || !token->cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
}

// ---- Client ----

Client::Client() : pool_(std::make_shared<Pool>()) { (void)global_init(); }

Client::Client(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

std::expected<Client, Error> Client::build(uint64_t timeout_secs) {
  if (global_init() != CURLE_OK) return std::unexpected(Error{ErrorKind::Transport, "libcurl failed to start"});
  auto pool = std::make_shared<Pool>();
  pool->timeout_secs = timeout_secs;
  if (!set_up_share(*pool)) return std::unexpected(Error{ErrorKind::Transport, "libcurl share set-up failed"});
  return Client(std::move(pool));
}

uint64_t Client::timeout_secs() const { return pool_->timeout_secs; }

std::expected<Response, Error> Client::send(const Request& request) const {
  return perform(request, nullptr, nullptr);
}

std::expected<Response, Error> Client::send(const Request& request, const CancelToken& cancel) const {
  return perform(request, nullptr, &cancel);
}

std::expected<Response, Error> Client::stream(const Request& request, const ChunkSink& on_chunk) const {
  return perform(request, &on_chunk, nullptr);
}

std::expected<Response, Error> Client::stream(const Request& request, const ChunkSink& on_chunk,
                                              const CancelToken& cancel) const {
  return perform(request, &on_chunk, &cancel);
}

std::expected<Response, Error> Client::perform(const Request& request, const ChunkSink* on_chunk,
                                               const CancelToken* cancel) const {
  if (auto refused = check_request(request)) return std::unexpected(*refused);
  const CancelToken* scope = CancelScope::current();
  if ((cancel != nullptr && cancel->cancelled()) || (scope != nullptr && scope->cancelled())) {
    return std::unexpected(cancelled_error());
  }
  LaneLease lane(*pool_);
  if (!lane->usable()) return std::unexpected(Error{ErrorKind::Transport, "libcurl could not start a transfer"});
  Transfer t{.sink = on_chunk, .cancel = cancel, .scope_cancel = scope, .easy = lane->easy, .max_reply = request.max_reply_bytes,
             .origin = origin_of(request.url.c_str())};
  t.follow_redirects = request.follow_redirects;
  Outgoing out;
  set_common_options(lane->easy, *pool_, request, t);
  if (!request.pinned_addresses.empty()) {
    auto pinned = parse_pinned(request.pinned_addresses);
    if (!pinned) return std::unexpected(Error{ErrorKind::InvalidRequest, "invalid pinned address"});
    t.pinned = std::move(*pinned);
    curl_easy_setopt(lane->easy, CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket);
    curl_easy_setopt(lane->easy, CURLOPT_OPENSOCKETDATA, &t);
    // A kept-alive connection was opened for another request, perhaps to
    // another address: a pinned request opens its own and keeps none.
    curl_easy_setopt(lane->easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(lane->easy, CURLOPT_FORBID_REUSE, 1L);
    if (std::string entry = resolve_entry(request); !entry.empty()) {
      append_header(out.resolve, entry);
      curl_easy_setopt(lane->easy, CURLOPT_RESOLVE, out.resolve.get());
    }
  }
  if (auto set = set_method_and_body(lane->easy, request, out); !set) return std::unexpected(set.error());
  out.headers = header_list(request);
  curl_easy_setopt(lane->easy, CURLOPT_HTTPHEADER, out.headers.get());
  CURLcode rc = run(*lane, t);
  // Once the caller's task has parsed and freed a large body, the lane it
  // runs on gives the memory back.
  if (t.response.body.size() >= util::kLargeReplyBytes || t.too_large) util::ask_to_return_freed_memory();
  if (rc == CURLE_FAILED_INIT) lane.discard();  // a lane curl will not start again is not kept
  if (t.failure) std::rethrow_exception(t.failure);
  if (out.stream.read_failed) {
    return std::unexpected(Error{ErrorKind::Transport, "the request body could not be read"});
  }
  return outcome(rc, t);
}

}  // namespace quil::http
