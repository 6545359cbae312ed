// A loopback stand-in for the Notion REST API (base url() + "/v1"), on one
// FakeHttpServer. It keeps databases, pages and their blocks, and refuses
// what Notion refuses, with Notion's JSON error object: a missing or wrong
// Notion-Version (400), a wrong bearer (401 unauthorized), an unknown
// parent (404 object_not_found), and as 400 validation_error a property
// the database does not have, a value of another type than the property's,
// a status option the property does not offer, a date start that is not
// an ISO date, a rich-text content over 2,000 characters, a rich-text array
// of more than 100 elements and more than 100 child blocks in one request;
// a request body over 500 KB is refused with 413.
//
//   GET   /v1/users/me
//   POST  /v1/search                  databases, then documents (filter
//                                     object=page|database, query), in the
//                                     order added, at most page_size
//   GET   /v1/databases/{id}          the schema given to add_database
//   POST  /v1/databases/{id}/query    its pages, newest first, at most page_size;
//                                     the filter may combine ("and", "or")
//                                     a title or rich_text "equals" and a
//                                     created_time "on_or_after"; never
//                                     answers what fail_next set
//   POST  /v1/pages                   {"id", "url"}
//   GET   /v1/blocks/{id}/children    paged: start_cursor, page_size (<= 100),
//                                     has_more, next_cursor
//   PATCH /v1/blocks/{id}/children    appends in order
//
// Documents (add_document) are pages whose blocks nest: every block of
// one answers GET and PATCH /v1/blocks/{id}/children, listing its own
// children with has_children and the rich text's plain_text as Notion
// does; an append takes "after" (refused unless it names a direct child of
// the block) and answers the blocks it created. The search lists documents
// as pages and databases as databases, filtered by object and by a query
// contained in the title.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class NotionFake {
 public:
  struct Property {
    std::string type;                  // "title", "rich_text", "date", "status", "select", "number", ...
    std::vector<std::string> options;  // the options of a status property
  };
  using Schema = std::map<std::string, Property>;

  struct Page {
    std::string id;
    std::string database_id;
    nlohmann::json properties;
    std::vector<nlohmann::json> blocks;  // as received, in order
    std::string created_time;            // to the minute, as Notion keeps it
  };

  explicit NotionFake(std::string token = "secret_notion_test_token");
  ~NotionFake();
  NotionFake(const NotionFake&) = delete;
  NotionFake& operator=(const NotionFake&) = delete;

  std::string base_url() const { return server_.url() + "/v1"; }
  const std::string& token() const { return token_; }
  FakeHttpServer& server() { return server_; }

  // A new database with this schema; its id (hyphenated). The search
  // lists it under title (a database without one has an empty title array).
  std::string add_database(Schema schema, std::string title = "");
  // The next `times` API requests answer this instead (after the header
  // checks), e.g. a 429 with Retry-After.
  void fail_next(FakeResponse answer, int times = 1);
  // The next `times` pages are made and then answered this instead (a
  // proxy's 502 after Notion made the page).
  void answer_after_create(FakeResponse answer, int times = 1);
  // A page whose title holds this text is refused (400 validation_error).
  void refuse_title_containing(std::string text);

  // A document page holding these blocks (block objects; a block's
  // "children" array becomes its child blocks, at any depth). Every block
  // gets an id; its id.
  std::string add_document(const nlohmann::json& blocks, std::string title = "");
  // The blocks under a document page or block as stored now, each with its
  // "id" and its children nested as "children".
  nlohmann::json document_tree(const std::string& id) const;
  // The id of the first block of the document (depth first) whose text
  // equals text; empty when none.
  std::string find_block(const std::string& document_id, const std::string& text) const;
  // Requests to document blocks: after the next `passes` of them, `times`
  // answer this instead (a reply in the middle of a scan).
  void fail_document_requests_after(size_t passes, FakeResponse answer, int times = 1);
  // The next `times` appends to document blocks answer this instead
  // (reads of their children still answer).
  void fail_next_appends(FakeResponse answer, int times = 1);
  // The next append to a document block is made, then answered only after
  // delay (at most two seconds), so a client that gives up sooner never
  // hears that it went through.
  void delay_next_append_answer(std::chrono::milliseconds delay);

  std::vector<Page> pages() const;
  // Requests of this method whose path starts with prefix.
  size_t count(const std::string& method, const std::string& prefix) const;

 private:
  struct State;
  FakeHttpServer server_;
  std::string token_;
  std::shared_ptr<State> state_;

  void route_page(const std::string& page_id);
  void route_document_block(const std::string& block_id);
  // Stores block and its "children" under parent (plain ids); its id. The
  // ids of every block stored go to added, for routing.
  static std::string store_document_block(State& state, nlohmann::json block, const std::string& parent,
                                          std::vector<std::string>& added);
};

}  // namespace quil::testing
