// A store for the MCP server's suites: quil.db in a private folder, written
// through a connection of the application's kind (init_db), with the
// action-item tracker and the server switched on; and the server's view of
// it (a Store on the same path, with an in-memory secret store).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "action_items/tracker.hpp"
#include "db/db.hpp"
#include "mcp/store.hpp"
#include "mcp/tools.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::mcp {

using Json = nlohmann::json;

class McpStoreTest : public ::testing::Test {
 protected:
  McpStoreTest()
      : writer_(quil::testing::open_store(dir_.path())),
        secret_store_(std::make_shared<pal::FakeSecretStore>()),
        store_(path(), secret_store_) {
    if (auto made = action_items::create_action_items_table(writer_); !made) ADD_FAILURE() << made.error();
    set_opt_in("true");
  }

  std::string path() const { return (dir_.path() / "quil.db").string(); }
  db::Connection& writer() { return writer_; }
  void exec(std::string_view sql) { quil::testing::exec(writer_, sql); }

  // The stored JSON text of the preference, or no row at all.
  void set_opt_in(std::optional<std::string_view> value) {
    exec("DELETE FROM preferences WHERE key = 'mcp_enabled'");
    if (value) {
      auto done = writer_.execute("INSERT INTO preferences (key, value) VALUES ('mcp_enabled', ?1)", *value);
      if (!done) ADD_FAILURE() << done.error().message();
    }
  }

  void meeting(const quil::testing::MeetingRow& row) { quil::testing::insert_meeting_row(writer_, row); }
  void trash(std::string_view id) {
    auto done = writer_.execute("UPDATE meetings SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?1", id);
    if (!done) ADD_FAILURE() << done.error().message();
  }

  // A read-only connection as a request gets it.
  db::Connection reader() {
    auto conn = store_.open();
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
  }

  // The whole tools/call result.
  Json call(std::string_view tool, const Json& arguments = Json::object()) {
    return handle_tools_call(store_, {{"name", tool}, {"arguments", arguments}});
  }
  // The value a successful call answered (its text read back as JSON).
  Json value(std::string_view tool, const Json& arguments = Json::object()) {
    Json result = call(tool, arguments);
    if (result.contains("isError")) {
      ADD_FAILURE() << tool << " failed: " << result.dump();
      return nullptr;
    }
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }
  // The text of a failed call ("" when it succeeded).
  std::string error(std::string_view tool, const Json& arguments = Json::object()) {
    Json result = call(tool, arguments);
    if (!result.contains("isError")) {
      ADD_FAILURE() << tool << " succeeded: " << result.dump();
      return {};
    }
    return result["content"][0]["text"].get<std::string>();
  }

  quil::testing::TempDir dir_;
  db::Connection writer_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_;
  Store store_;
};

// The values of one key across a JSON array of objects, in order.
inline std::vector<std::string> ids_of(const Json& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

}  // namespace quil::mcp
