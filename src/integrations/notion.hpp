// The Notion client: the one way this program talks to the Notion REST API.
//
// A NotionClient is a plain value: the integration token, the chosen
// database and the transport (base address, HTTP client, sleeper). It keeps
// nothing between calls; from_keychain_or_env reads the token and the
// database again each time, so a change takes effect at the next operation.
//
// Requests carry "Authorization: Bearer <token>" and "Notion-Version:
// 2022-06-28". A reply of 429 is tried again after the reply's Retry-After
// (at most kNotionMaxTries tries, each wait at most kNotionMaxRetryWait),
// since Notion asks clients to slow down rather than give up; so is a 5xx
// to a request that changes nothing (a read, an append sent again only by
// its caller). A new page is made once: after a 5xx or a lost reply the
// database is asked whether the page came about before it is tried again
// (create_page). A page is never refused for its size: its blocks are cut
// into requests the service takes (see block_runs). Errors (the token
// never appears in them):
//   "Notion integration token not configured"      (nothing sent)
//   "Notion GET|POST|PATCH failed: <transport>"
//   "Failed to parse Notion response: <reader>"    (a 2xx body that is not JSON)
//   "Notion API error (<status> <reason>): <body>" (any other status)
// Each carries its kind (CommandError): no token or database NotConfigured,
// no answer Network (which also tells a lost reply of create_page), a
// failure status by its status (status_error: its kind, and the code
// "http_<status>" the pages tell a refused page from a missing database
// by), an unreadable reply ServiceFailed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "http/client.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/notes_rows.hpp"
#include "util/error_kind.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::integrations {

inline constexpr std::string_view kNotionDefaultBaseUrl = "https://api.notion.com/v1";
inline constexpr std::string_view kNotionBaseUrlEnv = "QUIL_NOTION_BASE_URL";
inline constexpr std::string_view kNotionVersion = "2022-06-28";
inline constexpr std::string_view kNotionSiteUrl = "https://www.notion.so";
inline constexpr std::string_view kNotionTokenSecret = "notion_integration_token";
inline constexpr std::string_view kNotionDatabasePreference = "notion_database_id";
inline constexpr std::string_view kNotionDatabaseNamePreference = "notion_database_name";
inline constexpr std::string_view kNotionAutoPostPreference = "notion_auto_post_action_items";
inline constexpr std::string_view kNotionNotConfigured = "Notion is not configured. Please connect in Settings.";
inline constexpr std::string_view kNotionNoDatabase = "Notion database ID not configured";
inline constexpr uint64_t kNotionTimeoutSecs = 30;
// The service refuses a rich-text content longer than this many characters,
// a rich-text array of more than kNotionMaxRichText elements, a request with
// more child blocks than kNotionMaxBlocks and a body over 500 KB. Our bodies
// stay under kNotionMaxBodyBytes, and one block under kNotionMaxBlockBytes,
// so that any block fits into a request of its own.
inline constexpr size_t kNotionTextLimit = 2000;
inline constexpr size_t kNotionMaxRichText = 100;
inline constexpr size_t kNotionMaxBlocks = 100;
inline constexpr size_t kNotionMaxBodyBytes = 450'000;
inline constexpr size_t kNotionMaxBlockBytes = 100'000;
inline constexpr int kNotionMaxTries = 3;
inline constexpr std::chrono::seconds kNotionMaxRetryWait{30};

using NotionSleeper = std::function<void(std::chrono::milliseconds)>;

// Where requests go and how they wait. Production: the address from
// QUIL_NOTION_BASE_URL (else the public API), the shared 30-second client,
// a real sleep. base_error is set when the variable is unusable; every
// request then fails with it.
struct NotionTransport {
  std::string base_url;
  std::optional<std::string> base_error;
  http::Client http;
  NotionSleeper sleep;

  static NotionTransport from_env();
};

// The text split into pieces of at most max characters (Unicode scalar
// values; a UTF-8 sequence is never cut). An empty text gives no piece.
std::vector<std::string> chunk_text(std::string_view text, size_t max);

// A rich-text array for text: one element per piece of at most
// kNotionTextLimit characters, so a long text is never refused; an empty
// text gives one empty element. with_type adds "type": "text" to each
// element (the block form); page properties go without it.
nlohmann::json rich_text(std::string_view text, bool with_type);

// Block objects ("object": "block", "type": K, K: {"rich_text": ...}).
nlohmann::json paragraph(std::string_view text);
nlohmann::json heading2(std::string_view text);
nlohmann::json bullet(std::string_view text);
nlohmann::json todo(std::string_view text, bool checked);

// The blocks of a new page cut into the requests that carry them: the
// first run goes with the create request, whose other members take
// `reserved` bytes of JSON, each further run with one append. A run holds
// at most kNotionMaxBlocks blocks and its request body stays under
// kNotionMaxBodyBytes; a block whose rich text has more elements or bytes
// than one block may carry becomes several blocks of its kind, its text in
// order. Always at least one run (maybe empty); the order is kept.
std::vector<std::vector<nlohmann::json>> block_runs(std::vector<nlohmann::json> blocks, size_t reserved);

// True for an ISO 8601 date the service takes: "YYYY-MM-DD", alone or
// followed by a time "THH:MM[:SS[.fraction]]" with an optional "Z" or
// "+HH:MM" / "-HH:MM" offset.
bool is_iso_date(std::string_view text);
// Today on the local clock, "%Y-%m-%d".
std::string local_today();

// The notes reader's failure as the Slack and Drive sections word it:
// "Notes not found: <db error>", "No AI notes for this meeting", "Failed to
// parse notes: <reader's error>", with its kind.
CommandError notes_error_in_own_words(const meetings::NotesLoadError& error);

// True for a Notion id: 32 hexadecimal digits, hyphens anywhere between.
bool is_notion_id(std::string_view id);

// The header data of a meeting page.
struct MeetingMeta {
  std::string title;
  std::string date;
  std::vector<std::string> participants;
  std::optional<std::string> project;
  int64_t duration_min = 0;
};

// One database the integration can see; title "Untitled" when it has none.
struct NotionDatabase {
  std::string id;
  std::string title;
};

// One tracked action item on its way to a database row.
struct ActionItemForPost {
  std::string id;
  std::string task;
  std::optional<std::string> assignee;
  std::optional<std::string> deadline;
  bool done = false;
};

// One decision on its way to a database row.
struct DecisionForPost {
  std::string content;
  std::optional<std::string> owner;
  std::optional<std::string> date;
};

// What a row post did: the rows created and, for each refused row, its
// title and the error.
struct RowFailure {
  std::string title;
  CommandError error;
};
struct RowsPosted {
  size_t created = 0;
  std::vector<RowFailure> failed;
};

class NotionClient {
 public:
  std::optional<std::string> token;
  std::optional<std::string> database_id;
  NotionTransport transport;

  // The token from the secret store ("notion_integration_token", else the
  // variable NOTION_INTEGRATION_TOKEN; keys may be null), the database from
  // the preference "notion_database_id" with its surrounding double quotes
  // removed. Never fails: what cannot be read is absent.
  static NotionClient from_keychain_or_env(db::Connection& conn, const security::KeyManager* keys);
  // A client for a given token, without database (to try a token first).
  static NotionClient from_token(std::string token, NotionTransport transport = NotionTransport::from_env());

  bool configured() const { return token.has_value() && database_id.has_value(); }
  // The base address followed by path.
  std::string url(std::string_view path) const;

  std::expected<nlohmann::json, CommandError> get_json(const std::string& url) const;
  std::expected<nlohmann::json, CommandError> post_json(const std::string& url, const nlohmann::json& body) const;
  std::expected<nlohmann::json, CommandError> patch_json(const std::string& url, const nlohmann::json& body) const;
  // GET /users/me.
  std::expected<void, CommandError> test_connection() const;
  // One request with the client's headers, tried again on 429 and (unless
  // retry_server_errors is false) 5xx as above; the final reply whatever
  // its status. Fails only without a token ("Notion integration token not
  // configured"), with an unusable base address, or with "Notion <method>
  // failed: <transport>".
  std::expected<http::Response, CommandError> exchange(http::Request request, std::string_view method,
                                                      bool retry_server_errors = true) const;
  // Appends runs[from..] under the block (a page) one PATCH each, in
  // order, each waiting for the reply before the next; the first failure
  // ends it. A page id that is no Notion id is refused before any request.
  std::expected<void, CommandError> append_runs(std::string_view block_id,
                                               std::vector<std::vector<nlohmann::json>>& runs, size_t from) const;
  // The databases shared with the integration: one POST /search for
  // databases (page_size 50, no further pages), in the service's order;
  // results without an id are left out. A reply without a "results" array
  // fails with "Notion search response missing 'results'".
  std::expected<std::vector<NotionDatabase>, CommandError> list_databases() const;

  // A new page in the chosen database, made once (create_page): the
  // meeting's header in the properties the database has (read first; see
  // meeting_page_properties), the fixed sections and the transcript; the
  // blocks the create request cannot carry are appended (block_runs).
  // Returns the page's address.
  std::expected<std::string, CommandError> create_meeting_page(const MeetingMeta& meta, const meetings::MeetingNotes& notes,
                                                              std::string_view transcript) const;

  // One row per item in the chosen database, one request each, shaped to
  // the database's own properties (read once per call). A refused row is
  // logged, listed in the result and the rest still go; the call fails
  // only when no database is chosen or its schema cannot be read.
  std::expected<RowsPosted, CommandError> post_action_items(std::string_view meeting_title,
                                                           const std::vector<ActionItemForPost>& rows) const;
  std::expected<RowsPosted, CommandError> post_decisions(std::string_view meeting_title,
                                                        const std::vector<DecisionForPost>& rows) const;

  // POST /pages with body, never making two pages of it: a 429 is waited
  // out as above (nothing was made); after a 5xx or a lost reply the page's
  // database (body's parent) is asked for a page titled `title` in its
  // title property `title_property` made since just before the first try,
  // and that page is the answer when there is one. Only when there is none
  // is a 5xx tried again (within kNotionMaxTries); a lost reply, or a
  // database that cannot be asked, ends with the failure. The reply's JSON
  // (the page), or post_json's errors.
  std::expected<nlohmann::json, CommandError> create_page(const nlohmann::json& body, std::string_view title_property,
                                                         std::string_view title) const;
  // The same, answering the final reply whatever its status (a page found
  // after a failed reply answers as a 200 with that page).
  std::expected<http::Response, CommandError> create_page_reply(const nlohmann::json& body,
                                                               std::string_view title_property,
                                                               std::string_view title) const;

  // A PATCH that is never sent twice once the service may have applied
  // it: a 429 (refused before any work) is waited out as above, but a 5xx
  // or a transport failure is answered at once, so the caller can look at
  // what landed before it tries again. Errors as patch_json's.
  std::expected<nlohmann::json, CommandError> patch_json_once(const std::string& url, const nlohmann::json& body) const;

 private:
  std::expected<nlohmann::json, CommandError> send(http::Request request, std::string_view method) const;
  std::expected<nlohmann::json, CommandError> database_schema() const;
  // The newest page of database titled `title` made at or after `since`;
  // nullopt when there is none.
  std::expected<std::optional<nlohmann::json>, CommandError> find_page(std::string_view database, std::string_view title_property,
                                                                      std::string_view title, std::string_view since) const;
};

// The properties of a meeting's page, shaped to a database's schema (its
// "properties" object): the title goes to the title property whatever it
// is called; the date, the participants, the duration and the project go to
// the property of a type that can hold them named for them in English (any
// case) or Japanese ("Date"/"日付", "Participants"/"参加者",
// "Duration"/"所要時間", "Project"/"プロジェクト", ...). What the database
// has no column for is left out, and so is a value its column's type
// cannot take (a date that is no ISO date in a date column).
nlohmann::json meeting_page_properties(const nlohmann::json& schema, const MeetingMeta& meta);
// The name of the schema's title property ("Name" when it has none).
std::string title_property_of(const nlohmann::json& schema);

// The page body of a meeting's notes (the sections 要約 to 文字起こし,
// without the transcript paragraphs), and the transcript paragraphs.
std::vector<nlohmann::json> meeting_section_blocks(const meetings::MeetingNotes& notes);

}  // namespace quil::integrations
