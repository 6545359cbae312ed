// What the benchmark's tests share: a private folder with a store file in
// it, events made from a few fields, and CSV files written byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "benchmark/types.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark::fixture {

inline BenchmarkEvent event_of(std::string ip_id, std::string date, std::string title, std::string url,
                               EventLayer layer = EventLayer::Action) {
  BenchmarkEvent e;
  e.ip_id = std::move(ip_id);
  e.event_date = std::move(date);
  e.title = std::move(title);
  e.source_url = std::move(url);
  e.layer = layer;
  e.event_type = "pv_release";
  e.description = "説明";
  e.country = "US";
  e.language = "en";
  e.related_action_id = "A1";
  return e;
}

class BenchmarkStoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "quil.db").string(); }
  std::string write_file(const std::string& name, const std::string& bytes) const {
    const auto path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path.string();
  }
  db::Connection open() const {
    auto conn = db::Connection::open(db_path());
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
  }

  quil::testing::TempDir dir_;
};

// The header every well-formed test file starts with.
inline constexpr const char* kCsvHeader =
    "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,"
    "metric_value,metric_change,related_action_id\n";

}  // namespace quil::benchmark::fixture
