#include "google/events.hpp"

#include <atomic>
#include <charconv>
#include <span>
#include <ctime>
#include <thread>

#include "calendar/cache.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/thread_name.hpp"
#include "util/time.hpp"

namespace quil::google {
namespace {

using Json = nlohmann::json;
using calendar::CalendarError;

auto events_log() { return util::logger("quil::google"); }

constexpr uint32_t kEventsPerCalendar = 50;
// A window end further out than this is cut: time points hold about 292
// years, and no calendar holds meetings that far ahead.
constexpr int64_t kMaxWindowHours = int64_t{24} * 365 * 100;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// --- reading Google's answers: absent and null are "absent"; any other type
// than the expected one makes the answer unreadable.

struct ReadError {
  std::string text;
};

std::optional<std::string> opt_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ReadError{fmt::format("invalid type for `{}`, expected a string", key)};
  return it->get<std::string>();
}

std::optional<bool> opt_bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw ReadError{fmt::format("invalid type for `{}`, expected a boolean", key)};
  return it->get<bool>();
}

const Json* opt_member(const Json& obj, const char* key, Json::value_t type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->type() != type) {
    throw ReadError{fmt::format("invalid type for `{}`, expected {}", key,
                                type == Json::value_t::array ? "a sequence" : "a map")};
  }
  return &*it;
}

void require_object(const Json& j, std::string_view what) {
  if (!j.is_object()) throw ReadError{fmt::format("invalid type for {}, expected a map", what)};
}

std::optional<GoogleEventTime> read_time(const Json& obj, const char* key) {
  const Json* t = opt_member(obj, key, Json::value_t::object);
  if (t == nullptr) return std::nullopt;
  return GoogleEventTime{opt_text(*t, "dateTime"), opt_text(*t, "date")};
}

GoogleCalendarEventRaw read_raw_event(const Json& e) {
  require_object(e, "an event");
  GoogleCalendarEventRaw raw;
  raw.id = opt_text(e, "id");
  raw.summary = opt_text(e, "summary");
  raw.start = read_time(e, "start");
  raw.end = read_time(e, "end");
  if (const Json* list = opt_member(e, "attendees", Json::value_t::array)) {
    for (const auto& a : *list) {
      require_object(a, "an attendee");
      raw.attendees.push_back({opt_text(a, "email"), opt_text(a, "displayName"), opt_bool(a, "self").value_or(false)});
    }
  }
  raw.description = opt_text(e, "description");
  if (const Json* conference = opt_member(e, "conferenceData", Json::value_t::object)) {
    if (const Json* points = opt_member(*conference, "entryPoints", Json::value_t::array)) {
      for (const auto& p : *points) {
        require_object(p, "an entry point");
        raw.entry_points.push_back({opt_text(p, "entryPointType"), opt_text(p, "uri")});
      }
    }
  }
  if (const Json* organizer = opt_member(e, "organizer", Json::value_t::object)) {
    raw.organizer_email = opt_text(*organizer, "email");
  }
  raw.hangout_link = opt_text(e, "hangoutLink");
  raw.html_link = opt_text(e, "htmlLink");
  raw.event_type = opt_text(e, "eventType");
  return raw;
}

// A letter or digit in any script: bytes of multi-byte UTF-8 characters
// count as such, so a link ending in Japanese text keeps it.
bool link_char(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/';
}

std::optional<std::string> link_in_description(std::string_view description) {
  static constexpr std::string_view kPatterns[] = {"zoom.us/j/", "meet.google.com/", "teams.microsoft.com/"};
  while (!description.empty()) {
    size_t nl = description.find('\n');
    std::string_view line = trim(description.substr(0, nl));
    description = nl == std::string_view::npos ? std::string_view{} : description.substr(nl + 1);
    bool candidate = false;
    for (auto pattern : kPatterns) candidate = candidate || line.find(pattern) != std::string_view::npos;
    if (!candidate) continue;
    while (!line.empty()) {
      size_t start = 0;
      while (start < line.size() && is_space(line[start])) ++start;
      size_t end = start;
      while (end < line.size() && !is_space(line[end])) ++end;
      std::string_view word = line.substr(start, end - start);
      line = line.substr(end);
      if (word.starts_with("http://") || word.starts_with("https://")) {
        while (!word.empty() && !link_char(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
        return std::string(word);
      }
    }
  }
  return std::nullopt;
}

// The instant an event starts: RFC 3339 as written, a date at its local
// midnight; none when neither reads.
std::optional<util::SystemTime> start_instant(const std::string& text) {
  if (auto t = util::parse_rfc3339(text)) return t;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::tm noon{};
  try {
    noon.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    noon.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    noon.tm_mday = std::stoi(text.substr(8, 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  std::time_t t = std::mktime(&noon);
  if (t == -1) return std::nullopt;
  auto bounds = calendar::local_day_bounds(std::chrono::system_clock::from_time_t(t));
  if (!bounds) return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(t));
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(bounds->first);
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

// Runs task(i) for i in [0, count) with at most `limit` running at once, on
// threads of their own; returns when all are done.
template <class Task>
void run_bounded(size_t count, size_t limit, Task task) {
  if (count == 0) return;
  const size_t workers = std::min(count, std::max<size_t>(limit, 1));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    threads.emplace_back([&work] {
      util::name_this_thread("google-fetch");
      work();
    });
  }
  work();
}

struct Window {
  std::string start;
  std::string end;
};

Window upcoming_window(uint32_t hours) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto end = now + std::chrono::hours(std::min<int64_t>(hours, kMaxWindowHours));
  return {util::to_rfc3339(now), util::to_rfc3339(end)};
}

using RawResult = std::expected<std::vector<GoogleCalendarEventRaw>, std::string>;

// The events of one account's calendar answers, in calendar order: failures
// logged, skipped types and empty or repeated ids dropped, sorted.
std::vector<GoogleCalendarEvent> merge_calendars(const std::vector<std::string>& calendar_ids,
                                                 std::vector<RawResult>& results) {
  std::vector<GoogleCalendarEvent> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      events_log()->warn("calendar {} fetch failed (skipped): {}", calendar_ids[i], results[i].error());
      continue;
    }
    for (auto& raw : *results[i]) {
      if (raw.event_type && is_skipped_event_type(*raw.event_type)) continue;
      auto event = convert_raw_event(std::move(raw));
      if (event.id.empty() || !seen.insert(event.id).second) continue;
      out.push_back(std::move(event));
    }
  }
  sort_by_start(out);
  return out;
}

std::vector<std::string> calendars_to_read(const std::vector<std::string>& selected) {
  if (selected.empty()) return {"primary"};
  return selected;
}

void fill_from_contacts(std::vector<GoogleCalendarEvent>& events, const ContactsMap& contacts) {
  if (contacts.empty()) return;
  for (auto& e : events) {
    std::vector<std::string> addresses = e.attendees;
    if (!e.organizer.empty()) addresses.push_back(e.organizer);
    std::map<std::string, std::string> photos;
    for (const auto& address : addresses) {
      auto key = lower_ascii(address);
      auto found = contacts.find(key);
      if (found == contacts.end()) continue;
      if (found->second.photo_url) photos[key] = *found->second.photo_url;
      if (found->second.name && !e.attendee_names.contains(key)) e.attendee_names[key] = *found->second.name;
    }
    e.attendee_photos = std::move(photos);
  }
}

}  // namespace

OrderedJson to_json(const GoogleCalendarEntry& entry) {
  return QUIL_JSON_FIELDS(entry, id, summary, primary, account);
}

OrderedJson to_json(const GoogleCalendarEvent& e) {
  OrderedJson j = QUIL_JSON_FIELDS(e, id, title, start_time, end_time, attendees, description, meeting_url, organizer,
                                   html_link);
  j["attendee_photos"] = OrderedJson::object();
  for (const auto& [k, v] : e.attendee_photos) j["attendee_photos"][k] = v;
  j["attendee_names"] = OrderedJson::object();
  for (const auto& [k, v] : e.attendee_names) j["attendee_names"][k] = v;
  j["self_email"] = or_null(e.self_email);
  return j;
}

OrderedJson to_json(const std::vector<GoogleCalendarEvent>& events) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : events) out.push_back(to_json(e));
  return out;
}

std::expected<std::vector<GoogleCalendarEventRaw>, std::string> parse_event_list(std::string_view body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid JSON");
  try {
    require_object(j, "the answer");
    std::vector<GoogleCalendarEventRaw> out;
    if (const Json* items = opt_member(j, "items", Json::value_t::array)) {
      for (const auto& e : *items) out.push_back(read_raw_event(e));
    }
    return out;
  } catch (const ReadError& e) {
    return std::unexpected(e.text);
  }
}

GoogleCalendarEvent convert_raw_event(GoogleCalendarEventRaw raw) {
  GoogleCalendarEvent e;
  e.id = raw.id.value_or("");
  e.title = raw.summary.value_or("(無題)");
  auto time_text = [](const std::optional<GoogleEventTime>& t) -> std::string {
    if (!t) return "";
    if (t->date_time) return *t->date_time;
    return t->date.value_or("");
  };
  e.start_time = time_text(raw.start);
  e.end_time = time_text(raw.end);
  for (auto& a : raw.attendees) {
    if (!a.email) continue;
    std::string key = lower_ascii(*a.email);
    if (a.self) e.self_email = key;
    if (a.display_name && !trim(*a.display_name).empty()) e.attendee_names[key] = *a.display_name;
    e.attendees.push_back(std::move(*a.email));
  }
  e.organizer = raw.organizer_email.value_or("");
  e.description = raw.description;
  e.html_link = raw.html_link;
  if (raw.hangout_link) {
    e.meeting_url = raw.hangout_link;
  } else {
    for (const auto& p : raw.entry_points) {
      if (p.type == "video") {
        e.meeting_url = p.uri;
        break;
      }
    }
    if (!e.meeting_url && e.description) e.meeting_url = link_in_description(*e.description);
  }
  return e;
}

calendar::CalendarResult<calendar::CalendarEvent> google_event_to_calendar_event(const GoogleCalendarEvent& event,
                                                                                const ContactsMap& contacts) {
  auto parse_error = [](std::string_view which, const std::string& text) {
    return std::unexpected(CalendarError{CalendarError::Kind::Parse, 0,
                                         fmt::format("{} parse: not an RFC 3339 date-time: \"{}\"", which, text)});
  };
  if (!util::parse_rfc3339(event.start_time)) return parse_error("start", event.start_time);
  if (!util::parse_rfc3339(event.end_time)) return parse_error("end", event.end_time);
  calendar::CalendarEvent out;
  out.id = event.id;
  out.title = event.title;
  out.description = event.description;
  out.start = event.start_time;
  out.end = event.end_time;
  out.conference_url = event.meeting_url;
  for (const auto& address : event.attendees) {
    calendar::Attendee a;
    a.email = address;
    auto key = lower_ascii(address);
    auto contact = contacts.find(key);
    if (auto name = event.attendee_names.find(key); name != event.attendee_names.end()) {
      a.display_name = name->second;
    } else if (contact != contacts.end()) {
      a.display_name = contact->second.name;
    }
    a.role = address == event.organizer ? calendar::AttendeeRole::Organizer : calendar::AttendeeRole::Required;
    a.response_status = calendar::ResponseStatus::Accepted;
    if (contact != contacts.end()) a.photo_url = contact->second.photo_url;
    out.attendees.push_back(std::move(a));
  }
  return out;
}

bool is_skipped_event_type(std::string_view type) {
  return type == "birthday" || type == "focusTime" || type == "fromGmail" || type == "outOfOffice" ||
         type == "workingLocation";
}

void sort_by_start(std::vector<GoogleCalendarEvent>& events) {
  std::vector<std::pair<std::optional<util::SystemTime>, size_t>> keys;
  keys.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) keys.emplace_back(start_instant(events[i].start_time), i);
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) {
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return *a.first < *b.first;
  });
  std::vector<GoogleCalendarEvent> sorted;
  sorted.reserve(events.size());
  for (const auto& [_, i] : keys) sorted.push_back(std::move(events[i]));
  events = std::move(sorted);
}

std::expected<std::vector<GoogleCalendarEntry>, std::string> fetch_calendar_list(const GoogleServices& services,
                                                                                 std::string_view access_token) {
  auto request = http::Request::get(services.endpoints.api + "/calendar/v3/users/me/calendarList?maxResults=250");
  request.header("Authorization", bearer(access_token));
  auto reply = http::client(services.request_timeout).send(request);
  if (!reply) return std::unexpected(fmt::format("calendarList.list リクエスト失敗: {}", reply.error().message()));
  if (!reply->success()) {
    return std::unexpected(
        fmt::format("calendarList.list エラー ({}): {}", http::status_text(reply->status), reply->body));
  }
  auto j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return std::unexpected("calendarList レスポンスのパース失敗: invalid JSON");
  std::vector<GoogleCalendarEntry> out;
  try {
    require_object(j, "the answer");
    if (const Json* items = opt_member(j, "items", Json::value_t::array)) {
      for (const auto& item : *items) {
        require_object(item, "a calendar");
        out.push_back({opt_text(item, "id").value_or(""), opt_text(item, "summary").value_or("(無題)"),
                       opt_bool(item, "primary").value_or(false), ""});
      }
    }
  } catch (const ReadError& e) {
    return std::unexpected(fmt::format("calendarList レスポンスのパース失敗: {}", e.text));
  }
  return out;
}

std::expected<std::vector<GoogleCalendarEventRaw>, std::string> fetch_raw_events_for_calendar(
    const GoogleServices& services, std::string_view access_token, std::string_view calendar_id,
    std::string_view start, std::string_view end, uint32_t max_results) {
  auto request = http::Request::get(fmt::format(
      "{}/calendar/v3/calendars/{}/events?timeMin={}&timeMax={}&singleEvents=true&orderBy=startTime&maxResults={}",
      services.endpoints.api, util::percent_encode(calendar_id), util::percent_encode(start), util::percent_encode(end),
      max_results));
  request.header("Authorization", bearer(access_token));
  auto reply = http::client(services.request_timeout).send(request);
  if (!reply) return std::unexpected(fmt::format("Google Calendar APIリクエスト失敗: {}", reply.error().message()));
  if (!reply->success()) {
    return std::unexpected(
        fmt::format("Google Calendar API エラー ({}): {}", http::status_text(reply->status), reply->body));
  }
  auto events = parse_event_list(reply->body);
  if (!events) return std::unexpected(fmt::format("レスポンスのパース失敗: {}", events.error()));
  return events;
}

namespace {

// Calendars asked in one batch request; Google takes up to 50 per batch.
constexpr size_t kBatchCalendars = 50;
constexpr std::string_view kBatchBoundary = "quil_calendar_batch_7Hq2vX";

std::string events_path(std::string_view calendar_id, std::string_view start, std::string_view end) {
  return fmt::format("/calendar/v3/calendars/{}/events?timeMin={}&timeMax={}&singleEvents=true&orderBy=startTime"
                     "&maxResults={}",
                     util::percent_encode(calendar_id), util::percent_encode(start), util::percent_encode(end),
                     kEventsPerCalendar);
}

// The path part of a base address ("https://h/x" -> "/x", "https://h" -> "").
std::string_view base_path(std::string_view base) {
  size_t scheme = base.find("://");
  size_t slash = base.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? std::string_view{} : base.substr(slash);
}

std::optional<std::string> boundary_of(std::string_view content_type) {
  size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(at + 9);
  if (size_t semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
  b = trim(b);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return std::nullopt;
  return std::string(b);
}

// Splits "headers\r\n\r\nrest" (line feeds alone accepted too).
std::pair<std::string_view, std::string_view> split_head(std::string_view text) {
  size_t crlf = text.find("\r\n\r\n");
  size_t lf = text.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return {text.substr(0, crlf), text.substr(crlf + 4)};
  }
  if (lf != std::string_view::npos) return {text.substr(0, lf), text.substr(lf + 2)};
  return {text, {}};
}

// The results of one batch answer, by the position each part names.
std::expected<std::vector<RawResult>, std::string> read_batch(const http::Response& reply, size_t count) {
  auto boundary = boundary_of(reply.header("Content-Type").value_or(""));
  if (!boundary) return std::unexpected("batch answer without a multipart boundary");
  std::vector<std::optional<RawResult>> found(count);
  const std::string delimiter = "--" + *boundary;
  std::string_view body = reply.body;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    size_t begin = pos + delimiter.size();
    if (body.substr(begin, 2) == "--") break;
    size_t next = body.find(delimiter, begin);
    std::string_view part = body.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    pos = next;
    auto [part_head, inner] = split_head(trim(part));
    size_t id_at = part_head.find("response-item");
    if (id_at == std::string_view::npos) continue;
    size_t index = 0;
    auto digits = part_head.substr(id_at + 13);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || index >= count) continue;
    auto [status_head, json_body] = split_head(inner);
    // "HTTP/1.1 200 OK"
    size_t sp = status_head.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) std::from_chars(status_head.data() + sp + 1, status_head.data() + status_head.size(), status);
    std::string text(trim(json_body));
    if (status < 200 || status > 299) {
      found[index] = std::unexpected(fmt::format("Google Calendar API エラー ({}): {}", http::status_text(status), text));
      continue;
    }
    auto events = parse_event_list(text);
    if (!events) {
      found[index] = std::unexpected(fmt::format("レスポンスのパース失敗: {}", events.error()));
    } else {
      found[index] = std::move(*events);
    }
  }
  std::vector<RawResult> out;
  for (auto& f : found) {
    out.push_back(f ? std::move(*f) : RawResult(std::unexpected("レスポンスのパース失敗: the batch answer has no part for this calendar")));
  }
  return out;
}

// The events of several calendars of one account in one batch request (one
// calendar: the plain request); none when the batch itself is refused.
std::optional<std::vector<RawResult>> fetch_calendars_batched(const GoogleServices& services, std::string_view token,
                                                              std::span<const std::string> ids, std::string_view start,
                                                              std::string_view end) {
  if (ids.size() == 1) {
    std::vector<RawResult> one;
    one.push_back(fetch_raw_events_for_calendar(services, token, ids[0], start, end, kEventsPerCalendar));
    return one;
  }
  std::string body;
  const std::string prefix(base_path(services.endpoints.api));
  for (size_t i = 0; i < ids.size(); ++i) {
    body += fmt::format("--{}\r\nContent-Type: application/http\r\nContent-ID: <item{}>\r\n\r\nGET {}{} HTTP/1.1\r\n"
                        "Authorization: {}\r\n\r\n",
                        kBatchBoundary, i, prefix, events_path(ids[i], start, end), bearer(token));
  }
  body += fmt::format("--{}--\r\n", kBatchBoundary);
  auto request = http::Request::post(services.endpoints.api + "/batch/calendar/v3");
  request.header("Authorization", bearer(token));
  request.bytes(std::move(body), fmt::format("multipart/mixed; boundary={}", kBatchBoundary));
  auto reply = http::client(services.request_timeout).send(request);
  if (reply && reply->success()) {
    if (auto parts = read_batch(*reply, ids.size())) return std::move(*parts);
  }
  events_log()->info("calendar batch unavailable ({}); asking each calendar on its own",
                     !reply ? reply.error().message() : http::status_text(reply->status));
  return std::nullopt;
}

// Every token's calendars, at most max_parallel_requests requests at once:
// one batch per token and 50 calendars, then one request per calendar of
// any batch that was refused. results[t * ids.size() + c] is calendar c of token t.
std::vector<RawResult> fetch_all(const GoogleServices& services, const std::vector<std::string>& tokens,
                                 const std::vector<std::string>& ids, std::string_view start, std::string_view end) {
  const size_t chunks = (ids.size() + kBatchCalendars - 1) / kBatchCalendars;
  std::vector<RawResult> results(tokens.size() * ids.size());
  std::vector<char> refused(tokens.size() * ids.size(), 0);
  run_bounded(tokens.size() * chunks, services.max_parallel_requests, [&](size_t job) {
    const size_t t = job / chunks;
    const size_t first = (job % chunks) * kBatchCalendars;
    const size_t n = std::min(kBatchCalendars, ids.size() - first);
    auto got = fetch_calendars_batched(services, tokens[t], std::span(ids).subspan(first, n), start, end);
    for (size_t i = 0; i < n; ++i) {
      if (got) {
        results[t * ids.size() + first + i] = std::move((*got)[i]);
      } else {
        refused[t * ids.size() + first + i] = 1;
      }
    }
  });
  std::vector<size_t> single;
  for (size_t k = 0; k < refused.size(); ++k) {
    if (refused[k]) single.push_back(k);
  }
  run_bounded(single.size(), services.max_parallel_requests, [&](size_t i) {
    const size_t k = single[i];
    results[k] = fetch_raw_events_for_calendar(services, tokens[k / ids.size()], ids[k % ids.size()], start, end,
                                               kEventsPerCalendar);
  });
  return results;
}

}  // namespace

std::vector<GoogleCalendarEvent> fetch_events_multi(const GoogleServices& services, std::string_view access_token,
                                                    const std::vector<std::string>& calendar_ids,
                                                    std::string_view start, std::string_view end) {
  auto ids = calendars_to_read(calendar_ids);
  auto began = std::chrono::steady_clock::now();
  auto results = fetch_all(services, {std::string(access_token)}, ids, start, end);
  events_log()->info("fetch_events_multi: {} calendars fetched in {}ms", ids.size(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  return merge_calendars(ids, results);
}

std::vector<GoogleCalendarEntry> list_calendars(GoogleCalendarClient& client) {
  std::vector<GoogleCalendarEntry> out;
  for (size_t i = 0; i < client.accounts().size(); ++i) {
    const std::string email = client.accounts()[i].email;
    auto token = client.valid_token_for(i);
    if (!token) {
      events_log()->warn("list_calendars: account {} unavailable (skipped): {}", email, token.error());
      continue;
    }
    auto entries = fetch_calendar_list(client.services(), *token);
    if (!entries) {
      events_log()->warn("list_calendars: fetch failed for {} (skipped): {}", email, entries.error());
      continue;
    }
    for (auto& e : *entries) {
      e.account = email;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<GoogleCalendarEvent> get_upcoming_events(GoogleCalendarClient& client, uint32_t hours) {
  const Window window = upcoming_window(hours);
  auto began = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> tokens;  // (email, token)
  for (size_t i = 0; i < client.accounts().size(); ++i) {
    const std::string email = client.accounts()[i].email;
    auto token = client.valid_token_for(i);
    if (token) {
      tokens.emplace_back(email, std::move(*token));
    } else {
      events_log()->warn("calendar account {} unavailable (skipped): {}", email, token.error());
    }
  }
  client.prune_revoked_accounts();
  auto token_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

  // Every account's calendars in one bounded pool (one batch request per
  // account and 50 calendars), so a slow account never holds the others back.
  const auto ids = calendars_to_read(client.selected_ids());
  const auto& services = client.services();
  auto fetch_began = std::chrono::steady_clock::now();
  std::vector<std::string> plain_tokens;
  for (const auto& [_, t] : tokens) plain_tokens.push_back(t);
  auto results = fetch_all(services, plain_tokens, ids, window.start, window.end);
  events_log()->info("get_upcoming_events: token_refresh={}ms, parallel_fetch={}ms, accounts={}", token_ms.count(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fetch_began)
                         .count(),
                     tokens.size());

  std::vector<GoogleCalendarEvent> out;
  std::set<std::string> seen;
  for (size_t a = 0; a < tokens.size(); ++a) {
    std::vector<RawResult> account_results(std::make_move_iterator(results.begin() + a * ids.size()),
                                           std::make_move_iterator(results.begin() + (a + 1) * ids.size()));
    for (auto& e : merge_calendars(ids, account_results)) {
      if (!seen.insert(e.id).second) continue;
      out.push_back(std::move(e));
    }
  }
  sort_by_start(out);
  if (!tokens.empty() && !out.empty() && services.contacts) fill_from_contacts(out, services.contacts(plain_tokens));
  return out;
}

// --- the calendar provider

calendar::CalendarResult<std::vector<calendar::CalendarEvent>> GoogleCalendarClient::list_events_today() const {
  if (!has_accounts()) {
    return std::unexpected(CalendarError{CalendarError::Kind::NotConnected, 0, "Google Calendar is not connected"});
  }
  GoogleCalendarClient copy = *this;
  auto day = calendar::local_day_bounds(std::chrono::system_clock::now());
  if (!day) return std::unexpected(CalendarError{CalendarError::Kind::Unknown, 0, "ambiguous local time"});
  auto text = [](std::chrono::system_clock::time_point t) {
    return util::to_rfc3339_seconds(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  };
  const std::string start = text(day->first);
  const std::string end = text(day->second);
  std::vector<GoogleCalendarEvent> merged;
  std::set<std::string> taken;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < copy.accounts().size(); ++i) {
    auto token = copy.valid_token_for(i);
    if (!token) {
      events_log()->warn("list_events_today: account {} unavailable (skipped): {}", copy.accounts()[i].email,
                         token.error());
      continue;
    }
    tokens.push_back(*token);
    for (auto& e : fetch_events_multi(copy.services(), *token, copy.selected_ids(), start, end)) {
      if (taken.insert(e.id).second) merged.push_back(std::move(e));
    }
  }
  sort_by_start(merged);
  ContactsMap contacts;
  if (!tokens.empty() && copy.services().contacts) contacts = copy.services().contacts(tokens);
  std::vector<calendar::CalendarEvent> out;
  for (const auto& e : merged) {
    auto mapped = google_event_to_calendar_event(e, contacts);
    if (!mapped) {
      events_log()->warn("list_events_today: skipping event '{}' (convert failed: {})", e.title,
                         mapped.error().message());
      continue;
    }
    out.push_back(std::move(*mapped));
  }
  return out;
}

calendar::CalendarResult<std::optional<calendar::CalendarEvent>> GoogleCalendarClient::find_active_event(
    std::chrono::system_clock::time_point now) const {
  auto events = list_events_today();
  if (!events) return std::unexpected(events.error());
  return calendar::find_active_in_list(*events, now);
}

calendar::CalendarResult<calendar::EventContext> GoogleCalendarClient::get_event_context(
    std::string_view event_id) const {
  auto events = list_events_today();
  if (!events) return std::unexpected(events.error());
  auto it = std::ranges::find(*events, event_id, &calendar::CalendarEvent::id);
  if (it == events->end()) {
    return std::unexpected(CalendarError{CalendarError::Kind::Unknown, 0, fmt::format("event {} not found", event_id)});
  }
  return calendar::basic_event_context(*it);
}

}  // namespace quil::google
