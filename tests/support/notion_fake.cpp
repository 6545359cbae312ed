#include "support/notion_fake.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "util/time.hpp"

namespace quil::testing {
namespace {

size_t notion_fake_chars(const std::string& text) {
  size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string notion_fake_plain(std::string id) {
  std::erase(id, '-');
  return id;
}

FakeResponse notion_fake_error(int status, const std::string& code, const std::string& message) {
  return {.status = status,
          .body = nlohmann::json{{"object", "error"}, {"status", status}, {"code", code}, {"message", message}}.dump()};
}

FakeResponse notion_fake_ok(const nlohmann::json& body) { return {.body = body.dump()}; }

bool notion_fake_iso_date(const std::string& s) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (s.size() < 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) < 3) return false;
  return s[4] == '-' && s[7] == '-' && m >= 1 && m <= 12 && d >= 1 && d <= 31 && (s.size() == 10 || s[10] == 'T');
}

// Notion takes a request body of at most 500 KB.
constexpr size_t kNotionFakeMaxBody = 500'000;

std::optional<FakeResponse> notion_fake_too_large(const FakeRequest& r) {
  if (r.body.size() <= kNotionFakeMaxBody) return std::nullopt;
  return notion_fake_error(413, "validation_error",
                           fmt::format("Request body too large: {} bytes, at most 500KB.", r.body.size()));
}

// The first fault of a rich-text array, or nothing.
std::optional<std::string> notion_fake_rich_text_fault(const nlohmann::json& array, const std::string& where) {
  if (!array.is_array()) return where + " should be an array.";
  if (array.size() > 100) return fmt::format("{}.length should be ≤ `100`, instead was `{}`.", where, array.size());
  for (const auto& element : array) {
    if (!element.is_object() || !element.contains("text") || !element["text"].contains("content") ||
        !element["text"]["content"].is_string()) {
      return where + " should be a rich text element with text.content.";
    }
    const size_t length = notion_fake_chars(element["text"]["content"].get<std::string>());
    if (length > 2000) {
      return fmt::format("{}.text.content.length should be ≤ `2000`, instead was `{}`.", where, length);
    }
  }
  return std::nullopt;
}

std::optional<std::string> notion_fake_blocks_fault(const nlohmann::json& children) {
  if (!children.is_array()) return "body.children should be an array.";
  if (children.size() > 100) {
    return fmt::format("body.children.length should be ≤ `100`, instead was `{}`.", children.size());
  }
  for (const auto& block : children) {
    const std::string type = block.value("type", "");
    if (type.empty() || !block.contains(type) || !block[type].contains("rich_text")) {
      return "body.children should hold block objects.";
    }
    if (auto fault = notion_fake_rich_text_fault(block[type]["rich_text"], "body.children." + type + ".rich_text")) {
      return fault;
    }
  }
  return std::nullopt;
}

std::string notion_fake_title_of(const nlohmann::json& properties) {
  std::string text;
  for (const auto& [name, value] : properties.items()) {
    if (!value.contains("title")) continue;
    for (const auto& e : value["title"]) text += e["text"]["content"].get<std::string>();
  }
  return text;
}


// Now to the minute, as Notion keeps created_time.
std::string notion_fake_now_minute() {
  return util::to_rfc3339_seconds(std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()));
}

std::string notion_fake_text_of(const nlohmann::json& value, const std::string& type) {
  std::string text;
  if (!value.is_object() || !value.contains(type) || !value[type].is_array()) return text;
  for (const auto& e : value[type]) text += e["text"]["content"].get<std::string>();
  return text;
}

// Whether a page passes a database query's filter (the parts this fake
// knows; anything else matches nothing).
bool notion_fake_matches(const NotionFake::Page& page, const nlohmann::json& filter) {
  if (!filter.is_object()) return false;
  if (filter.contains("and")) {
    for (const auto& f : filter["and"]) {
      if (!notion_fake_matches(page, f)) return false;
    }
    return true;
  }
  if (filter.contains("or")) {
    for (const auto& f : filter["or"]) {
      if (notion_fake_matches(page, f)) return true;
    }
    return false;
  }
  if (filter.value("timestamp", "") == "created_time") {
    const auto& c = filter["created_time"];
    if (!c.contains("on_or_after") || !c["on_or_after"].is_string()) return false;
    // Both are "YYYY-MM-DDTHH:MM:SS" first, whatever follows.
    return page.created_time.substr(0, 19) >= c["on_or_after"].get<std::string>().substr(0, 19);
  }
  const std::string name = filter.value("property", "");
  if (name.empty() || !page.properties.contains(name)) return false;
  for (const std::string type : {"title", "rich_text"}) {
    if (filter.contains(type) && filter[type].contains("equals")) {
      return notion_fake_text_of(page.properties[name], type) == filter[type]["equals"].get<std::string>();
    }
  }
  return false;
}

}  // namespace

struct NotionFake::State {
  mutable std::mutex mutex;
  std::map<std::string, Schema> databases;  // by plain id
  std::vector<std::pair<std::string, std::string>> listed;  // (id, title), in the order added
  std::vector<Page> pages;
  std::map<std::string, size_t> page_index;  // plain id -> pages
  std::deque<FakeResponse> failures;
  std::deque<FakeResponse> after_create;
  std::vector<std::string> refused_titles;
  uint64_t next_id = 1;
  // Documents: every block by plain id (a document page too), with the ids
  // of its children in order; the documents in the order added.
  struct DocBlock {
    nlohmann::json block;  // without "children"
    std::string parent;
    std::vector<std::string> children;
  };
  std::map<std::string, DocBlock> doc_blocks;
  std::vector<std::pair<std::string, std::string>> documents;  // (id, title)
  size_t doc_passes = 0;
  std::deque<FakeResponse> doc_failures;
  std::deque<FakeResponse> append_failures;
  std::chrono::milliseconds append_delay{0};

  std::string new_id() {
    const std::string hex = fmt::format("{:032x}", 0xabc0000000000000ULL + next_id++);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }
};

NotionFake::NotionFake(std::string token) : token_(std::move(token)), state_(std::make_shared<State>()) {
  // Every route runs the same checks first; gate answers their refusal.
  auto gate = [state = state_, token = token_](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.header("Notion-Version") != "2022-06-28") {
      return notion_fake_error(400, "missing_version", "Notion-Version header failed validation.");
    }
    if (r.header("Authorization") != "Bearer " + token) {
      return notion_fake_error(401, "unauthorized", "API token is invalid.");
    }
    std::lock_guard lock(state->mutex);
    if (!state->failures.empty()) {
      FakeResponse answer = state->failures.front();
      state->failures.pop_front();
      return answer;
    }
    return std::nullopt;
  };

  server_.on("GET", "/v1/users/me", [gate](const FakeRequest& r) {
    if (auto refused = gate(r)) return *refused;
    return notion_fake_ok({{"object", "user"}, {"type", "bot"}, {"id", "bot-user"}});
  });

  server_.on("POST", "/v1/search", [gate, state = state_](const FakeRequest& r) {
    if (auto refused = gate(r)) return *refused;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return notion_fake_error(400, "invalid_json", "Body is not JSON.");
    const nlohmann::json filter = body.value("filter", nlohmann::json::object());
    const std::string kind = filter.is_object() ? filter.value("value", "") : "";
    if (!filter.is_object() ||
        (!filter.empty() && (filter.value("property", "") != "object" || (kind != "page" && kind != "database")))) {
      return notion_fake_error(400, "validation_error", "body.filter.value should be `\"page\"` or `\"database\"`.");
    }
    const size_t size = body.value("page_size", 100);
    if (size == 0 || size > 100) return notion_fake_error(400, "validation_error", "body.page_size should be ≤ `100`.");
    const std::string query = body.contains("query") && body["query"].is_string() ? body["query"].get<std::string>() : "";
    nlohmann::json results = nlohmann::json::array();
    size_t matching = 0;
    std::lock_guard lock(state->mutex);
    auto titled = [](const std::string& title) {
      nlohmann::json titles = nlohmann::json::array();
      if (!title.empty()) titles.push_back({{"type", "text"}, {"text", {{"content", title}}}, {"plain_text", title}});
      return titles;
    };
    if (kind != "page") {
      for (const auto& [id, title] : state->listed) {
        if (title.find(query) == std::string::npos || ++matching > size) continue;
        results.push_back({{"object", "database"},
                           {"id", id},
                           {"url", "https://www.notion.so/" + notion_fake_plain(id)},
                           {"title", titled(title)}});
      }
    }
    if (kind != "database") {
      for (const auto& [id, title] : state->documents) {
        if (title.find(query) == std::string::npos || ++matching > size) continue;
        results.push_back({{"object", "page"},
                           {"id", id},
                           {"url", "https://www.notion.so/" + notion_fake_plain(id)},
                           {"last_edited_time", "2025-06-01T09:00:00.000Z"},
                           {"icon", {{"type", "emoji"}, {"emoji", "📒"}}},
                           {"parent", {{"type", "workspace"}, {"workspace", true}}},
                           {"properties", {{"title", {{"id", "title"}, {"type", "title"}, {"title", titled(title)}}}}}});
      }
    }
    return notion_fake_ok({{"object", "list"},
                           {"results", std::move(results)},
                           {"has_more", matching > size},
                           {"next_cursor", nullptr}});
  });

  server_.on("POST", "/v1/pages", [this, gate, state = state_](const FakeRequest& r) {
    if (auto refused = gate(r)) return *refused;
    if (auto refused = notion_fake_too_large(r)) return *refused;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return notion_fake_error(400, "invalid_json", "Body is not JSON.");
    const std::string parent = body.contains("parent") && body["parent"].is_object()
                                   ? body["parent"].value("database_id", std::string())
                                   : std::string();
    Page page;
    {
      std::lock_guard lock(state->mutex);
      auto db = state->databases.find(notion_fake_plain(parent));
      if (db == state->databases.end()) {
        return notion_fake_error(404, "object_not_found", "Could not find database with ID: " + parent + ".");
      }
      const nlohmann::json properties = body.value("properties", nlohmann::json::object());
      for (const auto& [name, value] : properties.items()) {
        auto prop = db->second.find(name);
        if (prop == db->second.end()) {
          return notion_fake_error(400, "validation_error", name + " is not a property that exists.");
        }
        const std::string& type = prop->second.type;
        if (!value.is_object() || value.size() != 1 || !value.contains(type)) {
          return notion_fake_error(400, "validation_error", name + " is expected to be " + type + ".");
        }
        const nlohmann::json& inner = value[type];
        if (type == "title" || type == "rich_text") {
          if (auto fault = notion_fake_rich_text_fault(inner, "body.properties." + name + "." + type)) {
            return notion_fake_error(400, "validation_error", *fault);
          }
        } else if (type == "date") {
          if (!inner.is_object() || !inner.contains("start") || !inner["start"].is_string() ||
              !notion_fake_iso_date(inner["start"].get<std::string>())) {
            return notion_fake_error(400, "validation_error", name + ".date.start should be a valid ISO 8601 date string.");
          }
        } else if (type == "status") {
          const std::string option = inner.value("name", "");
          if (std::find(prop->second.options.begin(), prop->second.options.end(), option) ==
              prop->second.options.end()) {
            return notion_fake_error(400, "validation_error", "Invalid status option. Status option \"" + option +
                                                                  "\" does not exist.");
          }
        } else if (type == "number") {
          if (!inner.is_number()) return notion_fake_error(400, "validation_error", name + " should be a number.");
        }
      }
      const std::string title = notion_fake_title_of(properties);
      for (const auto& refused : state->refused_titles) {
        if (title.find(refused) != std::string::npos) {
          return notion_fake_error(400, "validation_error", "Refused title: " + title);
        }
      }
      const nlohmann::json children = body.value("children", nlohmann::json::array());
      if (auto fault = notion_fake_blocks_fault(children)) return notion_fake_error(400, "validation_error", *fault);
      page = Page{.id = state->new_id(),
                  .database_id = parent,
                  .properties = properties,
                  .blocks = {},
                  .created_time = notion_fake_now_minute()};
      for (auto block : children) {
        block["id"] = state->new_id();
        page.blocks.push_back(std::move(block));
      }
      state->page_index[notion_fake_plain(page.id)] = state->pages.size();
      state->pages.push_back(page);
    }
    route_page(page.id);
    {
      std::lock_guard lock(state->mutex);
      if (!state->after_create.empty()) {
        FakeResponse answer = state->after_create.front();
        state->after_create.pop_front();
        return answer;
      }
    }
    return notion_fake_ok({{"object", "page"},
                           {"id", page.id},
                           {"url", "https://www.notion.so/" + notion_fake_plain(page.id)}});
  });
}

NotionFake::~NotionFake() = default;

void NotionFake::route_page(const std::string& page_id) {
  const std::string path = "/v1/blocks/" + page_id + "/children";
  auto gate_headers = [token = token_](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.header("Notion-Version") != "2022-06-28") {
      return notion_fake_error(400, "missing_version", "Notion-Version header failed validation.");
    }
    if (r.header("Authorization") != "Bearer " + token) return notion_fake_error(401, "unauthorized", "API token is invalid.");
    return std::nullopt;
  };
  server_.on("PATCH", path, [gate_headers, state = state_, page_id](const FakeRequest& r) {
    if (auto refused = gate_headers(r)) return *refused;
    if (auto refused = notion_fake_too_large(r)) return *refused;
    std::lock_guard lock(state->mutex);
    if (!state->failures.empty()) {
      FakeResponse answer = state->failures.front();
      state->failures.pop_front();
      return answer;
    }
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("children")) {
      return notion_fake_error(400, "validation_error", "body.children should be defined.");
    }
    if (auto fault = notion_fake_blocks_fault(body["children"])) return notion_fake_error(400, "validation_error", *fault);
    Page& page = state->pages[state->page_index.at(notion_fake_plain(page_id))];
    for (auto block : body["children"]) {
      block["id"] = state->new_id();
      page.blocks.push_back(std::move(block));
    }
    return notion_fake_ok({{"object", "list"}, {"results", nlohmann::json::array()}});
  });
  server_.on("GET", path, [gate_headers, state = state_, page_id](const FakeRequest& r) {
    if (auto refused = gate_headers(r)) return *refused;
    std::lock_guard lock(state->mutex);
    const Page& page = state->pages[state->page_index.at(notion_fake_plain(page_id))];
    size_t size = 100;
    if (auto asked = r.param("page_size")) size = std::clamp<size_t>(std::stoul(*asked), 1, 100);
    size_t start = 0;
    if (auto cursor = r.param("start_cursor")) {
      while (start < page.blocks.size() && page.blocks[start]["id"] != *cursor) ++start;
      if (start == page.blocks.size()) return notion_fake_error(400, "validation_error", "start_cursor is invalid.");
    }
    const size_t end = std::min(page.blocks.size(), start + size);
    nlohmann::json results = nlohmann::json::array();
    for (size_t i = start; i < end; ++i) results.push_back(page.blocks[i]);
    const bool more = end < page.blocks.size();
    return notion_fake_ok({{"object", "list"},
                           {"results", std::move(results)},
                           {"has_more", more},
                           {"next_cursor", more ? nlohmann::json(page.blocks[end]["id"]) : nlohmann::json(nullptr)}});
  });
}

std::string NotionFake::add_database(Schema schema, std::string title) {
  std::string id;
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [name, prop] : schema) {
    nlohmann::json inner = nlohmann::json::object();
    if (prop.type == "status") {
      inner["options"] = nlohmann::json::array();
      for (const auto& o : prop.options) inner["options"].push_back({{"name", o}});
    }
    properties[name] = {{"id", name}, {"name", name}, {"type", prop.type}, {prop.type, std::move(inner)}};
  }
  {
    std::lock_guard lock(state_->mutex);
    id = state_->new_id();
    state_->databases[notion_fake_plain(id)] = std::move(schema);
    state_->listed.emplace_back(id, std::move(title));
  }
  const nlohmann::json answer = {{"object", "database"}, {"id", id}, {"properties", std::move(properties)}};
  server_.on("GET", "/v1/databases/" + id, [state = state_, token = token_, answer](const FakeRequest& r) {
    if (r.header("Notion-Version") != "2022-06-28") {
      return notion_fake_error(400, "missing_version", "Notion-Version header failed validation.");
    }
    if (r.header("Authorization") != "Bearer " + token) return notion_fake_error(401, "unauthorized", "API token is invalid.");
    return notion_fake_ok(answer);
  });
  server_.on("POST", "/v1/databases/" + id + "/query", [state = state_, token = token_, id](const FakeRequest& r) {
    if (r.header("Notion-Version") != "2022-06-28") {
      return notion_fake_error(400, "missing_version", "Notion-Version header failed validation.");
    }
    if (r.header("Authorization") != "Bearer " + token) return notion_fake_error(401, "unauthorized", "API token is invalid.");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return notion_fake_error(400, "invalid_json", "Body is not JSON.");
    const size_t size = body.value("page_size", 100);
    nlohmann::json results = nlohmann::json::array();
    std::lock_guard lock(state->mutex);
    for (auto page = state->pages.rbegin(); page != state->pages.rend() && results.size() < size; ++page) {
      if (notion_fake_plain(page->database_id) != notion_fake_plain(id)) continue;
      if (body.contains("filter") && !notion_fake_matches(*page, body["filter"])) continue;
      results.push_back({{"object", "page"},
                         {"id", page->id},
                         {"url", "https://www.notion.so/" + notion_fake_plain(page->id)},
                         {"created_time", page->created_time},
                         {"properties", page->properties}});
    }
    return notion_fake_ok({{"object", "list"}, {"results", std::move(results)}, {"has_more", false}, {"next_cursor", nullptr}});
  });
  return id;
}

void NotionFake::answer_after_create(FakeResponse answer, int times) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->after_create.push_back(answer);
}

void NotionFake::fail_next(FakeResponse answer, int times) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->failures.push_back(answer);
}

void NotionFake::refuse_title_containing(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->refused_titles.push_back(std::move(text));
}

std::vector<NotionFake::Page> NotionFake::pages() const {
  std::lock_guard lock(state_->mutex);
  return state_->pages;
}

size_t NotionFake::count(const std::string& method, const std::string& prefix) const {
  size_t n = 0;
  for (const auto& r : server_.requests()) n += r.method == method && r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Documents

namespace {

// A block's rich text as Notion answers it, with plain_text beside text.
void notion_fake_fill_plain(nlohmann::json& block) {
  const std::string type = block.value("type", "");
  if (type.empty() || !block.contains(type) || !block[type].is_object()) return;
  nlohmann::json& inner = block[type];
  if (!inner.contains("rich_text") || !inner["rich_text"].is_array()) return;
  for (auto& element : inner["rich_text"]) {
    if (element.is_object() && !element.contains("plain_text") && element.contains("text") &&
        element["text"].is_object()) {
      element["plain_text"] = element["text"].value("content", "");
    }
  }
}

std::string notion_fake_block_text(const nlohmann::json& block) {
  const std::string type = block.value("type", "");
  std::string text;
  if (type.empty() || !block.contains(type) || !block[type].is_object()) return text;
  const nlohmann::json& inner = block[type];
  if (inner.contains("rich_text") && inner["rich_text"].is_array()) {
    for (const auto& e : inner["rich_text"]) text += e.value("plain_text", "");
  } else if (inner.contains("title") && inner["title"].is_string()) {
    text = inner["title"].get<std::string>();
  }
  return text;
}

}  // namespace

std::string NotionFake::store_document_block(State& state, nlohmann::json block, const std::string& parent,
                                             std::vector<std::string>& added) {
  nlohmann::json children = block.contains("children") ? block["children"] : nlohmann::json::array();
  block.erase("children");
  if (!block.contains("object")) block["object"] = "block";
  const std::string id = block.contains("id") ? block["id"].get<std::string>() : state.new_id();
  block["id"] = id;
  notion_fake_fill_plain(block);
  const std::string plain = notion_fake_plain(id);
  state.doc_blocks[plain] = State::DocBlock{.block = std::move(block), .parent = parent, .children = {}};
  added.push_back(id);
  for (auto& child : children) {
    const std::string child_id = store_document_block(state, std::move(child), plain, added);
    state.doc_blocks[plain].children.push_back(notion_fake_plain(child_id));
  }
  return id;
}

std::string NotionFake::add_document(const nlohmann::json& blocks, std::string title) {
  std::vector<std::string> added;
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    id = store_document_block(*state_, {{"object", "page"}, {"type", "page"}, {"children", blocks}}, "", added);
    state_->documents.emplace_back(id, std::move(title));
  }
  for (const auto& block : added) route_document_block(block);
  return id;
}

nlohmann::json NotionFake::document_tree(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  std::function<nlohmann::json(const std::string&)> tree = [&](const std::string& plain) {
    nlohmann::json out = nlohmann::json::array();
    const auto found = state_->doc_blocks.find(plain);
    if (found == state_->doc_blocks.end()) return out;
    for (const auto& child : found->second.children) {
      nlohmann::json block = state_->doc_blocks.at(child).block;
      block["children"] = tree(child);
      out.push_back(std::move(block));
    }
    return out;
  };
  return tree(notion_fake_plain(id));
}

std::string NotionFake::find_block(const std::string& document_id, const std::string& text) const {
  std::lock_guard lock(state_->mutex);
  std::function<std::string(const std::string&)> walk = [&](const std::string& plain) -> std::string {
    const auto found = state_->doc_blocks.find(plain);
    if (found == state_->doc_blocks.end()) return "";
    for (const auto& child : found->second.children) {
      const nlohmann::json& block = state_->doc_blocks.at(child).block;
      if (notion_fake_block_text(block) == text) return block["id"].get<std::string>();
      if (auto deeper = walk(child); !deeper.empty()) return deeper;
    }
    return "";
  };
  return walk(notion_fake_plain(document_id));
}

void NotionFake::fail_document_requests_after(size_t passes, FakeResponse answer, int times) {
  std::lock_guard lock(state_->mutex);
  state_->doc_passes = passes;
  for (int i = 0; i < times; ++i) state_->doc_failures.push_back(answer);
}

void NotionFake::fail_next_appends(FakeResponse answer, int times) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < times; ++i) state_->append_failures.push_back(answer);
}

void NotionFake::delay_next_append_answer(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->append_delay = delay;
}

void NotionFake::route_document_block(const std::string& block_id) {
  const std::string path = "/v1/blocks/" + block_id + "/children";
  const std::string plain = notion_fake_plain(block_id);
  // The header checks, then what a test asked to fail (fail_next first).
  auto gate = [token = token_](const FakeRequest& r, State& state) -> std::optional<FakeResponse> {
    if (r.header("Notion-Version") != "2022-06-28") {
      return notion_fake_error(400, "missing_version", "Notion-Version header failed validation.");
    }
    if (r.header("Authorization") != "Bearer " + token) return notion_fake_error(401, "unauthorized", "API token is invalid.");
    if (!state.failures.empty()) {
      FakeResponse answer = state.failures.front();
      state.failures.pop_front();
      return answer;
    }
    if (state.doc_passes > 0) {
      --state.doc_passes;
    } else if (!state.doc_failures.empty()) {
      FakeResponse answer = state.doc_failures.front();
      state.doc_failures.pop_front();
      return answer;
    }
    return std::nullopt;
  };
  // A child as Notion lists it: no nested children, has_children, its parent.
  auto listed = [](const State& state, const std::string& child) {
    const State::DocBlock& stored = state.doc_blocks.at(child);
    nlohmann::json block = stored.block;
    block["has_children"] = !stored.children.empty();
    const bool under_page = state.doc_blocks.at(stored.parent).block.value("object", "") == "page";
    block["parent"] = under_page ? nlohmann::json{{"type", "page_id"}, {"page_id", stored.parent}}
                                 : nlohmann::json{{"type", "block_id"}, {"block_id", stored.parent}};
    return block;
  };
  server_.on("GET", path, [gate, listed, state = state_, plain](const FakeRequest& r) {
    std::lock_guard lock(state->mutex);
    if (auto refused = gate(r, *state)) return *refused;
    const auto& children = state->doc_blocks.at(plain).children;
    size_t size = 100;
    if (auto asked = r.param("page_size")) size = std::clamp<size_t>(std::stoul(*asked), 1, 100);
    size_t start = 0;
    if (auto cursor = r.param("start_cursor")) {
      while (start < children.size() && children[start] != notion_fake_plain(*cursor)) ++start;
      if (start == children.size()) return notion_fake_error(400, "validation_error", "start_cursor is invalid.");
    }
    const size_t end = std::min(children.size(), start + size);
    nlohmann::json results = nlohmann::json::array();
    for (size_t i = start; i < end; ++i) results.push_back(listed(*state, children[i]));
    const bool more = end < children.size();
    return notion_fake_ok(
        {{"object", "list"},
         {"results", std::move(results)},
         {"has_more", more},
         {"next_cursor", more ? nlohmann::json(state->doc_blocks.at(children[end]).block["id"]) : nlohmann::json(nullptr)}});
  });
  server_.on("PATCH", path, [this, gate, listed, state = state_, plain](const FakeRequest& r) {
    std::vector<std::string> added;
    FakeResponse answer;
    {
      std::lock_guard lock(state->mutex);
      if (auto refused = gate(r, *state)) return *refused;
      if (!state->append_failures.empty()) {
        FakeResponse refused = state->append_failures.front();
        state->append_failures.pop_front();
        return refused;
      }
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("children")) {
        return notion_fake_error(400, "validation_error", "body.children should be defined.");
      }
      if (auto fault = notion_fake_blocks_fault(body["children"])) return notion_fake_error(400, "validation_error", *fault);
      auto& siblings = state->doc_blocks.at(plain).children;
      size_t at = siblings.size();
      if (body.contains("after")) {
        const std::string after = body["after"].is_string() ? notion_fake_plain(body["after"].get<std::string>()) : "";
        const auto found = std::find(siblings.begin(), siblings.end(), after);
        if (found == siblings.end()) {
          return notion_fake_error(400, "validation_error",
                                   "Could not find block to insert after among the children of " + plain + ".");
        }
        at = static_cast<size_t>(found - siblings.begin()) + 1;
      }
      nlohmann::json created = nlohmann::json::array();
      for (auto& child : body["children"]) {
        const std::string id = store_document_block(*state, std::move(child), plain, added);
        state->doc_blocks.at(plain).children.insert(state->doc_blocks.at(plain).children.begin() + at++,
                                                    notion_fake_plain(id));
        created.push_back(listed(*state, notion_fake_plain(id)));
      }
      answer = notion_fake_ok({{"object", "list"}, {"results", std::move(created)}});
      answer.delay = state->append_delay;
      state->append_delay = std::chrono::milliseconds(0);
    }
    for (const auto& id : added) route_document_block(id);
    return answer;
  });
}

}  // namespace quil::testing
