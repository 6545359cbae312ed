// A fresh store per test, raw access to preference rows, and a capture of
// the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::preferences::testing {

using quil::testing::LogCapture;

class PrefsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }

  // Stores a row's text as is, bypassing every check.
  void put(std::string_view key, std::string_view value) {
    auto done = conn_.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES (?1, ?2)", key, value);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::optional<std::string> row(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM preferences WHERE key = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto step = stmt->step();
    if (!step || !*step) return std::nullopt;
    return stmt->column_text(0);
  }
  std::optional<std::string> row(std::string_view key) { return row(conn_, key); }

  quil::testing::TempDir dir_;
  db::Connection conn_;
};

using quil::testing::break_lock;

}  // namespace quil::preferences::testing
