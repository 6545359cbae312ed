// The CSV import from files written byte for byte: the reader's quoting,
// byte-order mark, line ends and uneven records; each record's checks and
// their error lines; the figures; and imports repeated or run at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "benchmark/commands.hpp"
#include "benchmark/csv_import.hpp"
#include "benchmark/startup.hpp"
#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "pal/chosen_paths.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::benchmark {
namespace {

using fixture::kCsvHeader;

// One well-formed record with the given title, link and figure.
std::string csv_record(const std::string& title, const std::string& url = "https://x.example/1",
                       const std::string& metric = "", const std::string& ip = "frieren_s1",
                       const std::string& layer = "action") {
  return "2024-03-01," + ip + ",pv_release," + layer + "," + title + ",desc,US,en," + url + ",1,views," + metric +
         ",+5%,A1\n";
}

class CsvImport : public fixture::BenchmarkStoreTest {
 protected:
  ParsedCsv parse(const std::string& bytes) {
    auto parsed = parse_csv(write_file("in.csv", bytes));
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(ParsedCsv{});
  }
  ImportReport import(const std::string& bytes, const std::string& name = "in.csv") {
    auto report = import_csv_to_db(write_file(name, bytes), db_path());
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(ImportReport{});
  }
};

TEST_F(CsvImport, TheReadersFileForms) {
  struct Form {
    const char* name;
    std::string bytes;
    size_t events;
    std::vector<std::string> errors;
    std::string first_title;
  };
  const std::string h = kCsvHeader;
  const Form forms[] = {
      {"a byte-order mark before the header", "\xEF\xBB\xBF" + h + csv_record("PV"), 1, {}, "PV"},
      {"a quoted field with a comma, a line feed and a doubled quote",
       h + "2024-03-01,frieren_s1,pv,action,\"第1話, \"\"特別\"\"\n先行\",d,US,en,https://x,1,,,,A1\n" + csv_record("next"), 2,
       {}, "第1話, \"特別\"\n先行"},
      {"CRLF line ends", "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,"
                         "metric_value,metric_change,related_action_id\r\n2024-03-01,frieren_s1,pv,action,T,d,US,en,https://x,"
                         "0,,,,A1\r\n",
       1, {}, "T"},
      {"blank lines are no records", h + "\n" + csv_record("PV") + "\n\n", 1, {}, "PV"},
      {"columns in another order with an extra one",
       "extra,title,ip_id,date,event_type,layer,description,country,language,source_url,is_official,metric_type,"
       "metric_value,metric_change,related_action_id\nz,Reordered,frieren_s1,2024-03-01,pv,action,d,US,en,https://x,0,,,,A1\n",
       1, {}, "Reordered"},
      {"one field too many, then a good record", h + csv_record("PV").insert(0, "x,") + csv_record("after"), 1,
       {"2 行目: CSV として読み取れません: 値が 15 個あります（見出し行は 14 列です）"}, "after"},
      {"one field too few", h + "2024-03-01,frieren_s1\n" + csv_record("after"), 1,
       {"2 行目: CSV として読み取れません: 値が 2 個あります（見出し行は 14 列です）"}, "after"},
      {"text that is not UTF-8", h + csv_record("bad \xff byte") + csv_record("fine"), 1,
       {"2 行目: CSV として読み取れません: 5 列目の文字が UTF-8 ではありません"}, "fine"},
      {"a quote left open to the end", h + csv_record("PV") + "2024-03-02,frieren_s1,pv,action,\"open", 1,
       {"3 行目: CSV として読み取れません: 引用符で始まった値がファイルの終わりまで閉じられていません"}, "PV"},
  };
  for (const Form& f : forms) {
    const ParsedCsv parsed = parse(f.bytes);
    EXPECT_EQ(parsed.events.size(), f.events) << f.name;
    EXPECT_EQ(parsed.report.errors, f.errors) << f.name;
    EXPECT_EQ(parsed.report.total, f.events + f.errors.size()) << f.name;
    if (!parsed.events.empty()) {
      EXPECT_EQ(parsed.events.front().title, f.first_title) << f.name;
    }
  }
}

// The reader takes the file in pieces of 64 KiB: a record across the end of
// one piece reads as it does anywhere else, whichever of its bytes is the
// last of the piece (either half of a doubled quote, a quote that closes,
// a CR before its LF, a comma).
TEST_F(CsvImport, ARecordAcrossTheEndOfAReadReadsWhole) {
  constexpr size_t kPiece = 1 << 16;
  const std::string target =
      "2024-03-01,frieren_s1,pv,action,\"x\"\"y, z\",\"a\r\nb\"\"\"tail,US,en,https://x/t,1,,,,A1\r\n";
  const std::string head = std::string(kCsvHeader) + "2024-03-01,frieren_s1,pv,action,pad,";
  const std::string tail = ",US,en,https://x/p,1,,,,A1\n";
  for (size_t back = 1; back <= target.size(); ++back) {
    // The first record is padded so that the target starts back bytes before the piece ends.
    const std::string bytes = head + std::string(kPiece - back - head.size() - tail.size(), 'p') + tail + target +
                              csv_record("after");
    ASSERT_EQ(bytes.find(target), kPiece - back);
    const ParsedCsv parsed = parse(bytes);
    EXPECT_TRUE(parsed.report.errors.empty()) << back;
    ASSERT_EQ(parsed.events.size(), 3u) << back;
    EXPECT_EQ(parsed.events[1].title, "x\"y, z") << back;
    EXPECT_EQ(parsed.events[1].description, "a\r\nb\"tail") << back;
    EXPECT_EQ(parsed.events[1].related_action_id, "A1") << back;
    EXPECT_EQ(parsed.events[2].title, "after") << back;
  }
}

TEST_F(CsvImport, AHeaderWithoutAColumnFailsEveryRecordButNotTheImport) {
  std::string header = kCsvHeader;
  header.replace(header.find("country,"), 8, "");
  const ImportReport report = import(header + "2024-03-01,frieren_s1,pv,action,T,d,en,https://x,0,,,,A1\n" +
                                     "2024-03-02,frieren_s1,pv,action,T2,d,en,https://y,0,,,,A1\n");
  EXPECT_EQ(report.total, 2u);
  EXPECT_EQ(report.inserted, 0u);
  EXPECT_EQ(report.errors, (std::vector<std::string>{"2 行目: CSV として読み取れません: 列 `country` がありません",
                                                      "3 行目: CSV として読み取れません: 列 `country` がありません"}));
  const ImportReport twice = import("date,date" + std::string(kCsvHeader).substr(4) + csv_record("T").insert(0, "x,"));
  EXPECT_EQ(twice.errors, (std::vector<std::string>{"2 行目: CSV として読み取れません: 列 `date` が 2 回あります"}));
}

TEST_F(CsvImport, EachRecordsChecksInTheirOrder) {
  const std::string h = kCsvHeader;
  const ParsedCsv parsed = parse(h + csv_record("no link", " \t") + csv_record("both", "", "", "nobody_s1") +
                                 csv_record("spaced", "https://x", "", "frieren_s1 ") + csv_record("upper", "https://x", "", "FRIEREN_S1") +
                                 csv_record("capital", "https://x", "", "frieren_s1", "Action") +
                                 csv_record("thousands", "https://x", "1,200") + csv_record("percent", "https://x", "12%") +
                                 csv_record("kept", "https://x", " 42 "));
  EXPECT_EQ(parsed.report.errors,
            (std::vector<std::string>{
                "2 行目: source_url が空です", "3 行目: source_url が空です",
                R"(4 行目: ip_id が正しくありません（使える値: ["bocchi_the_rock_s1", "chainsaw_man_s1", "frieren_s1", "jujutsu_kaisen_s2", "oshi_no_ko_s1", "spy_family_s1"]）)",
                R"(5 行目: ip_id が正しくありません（使える値: ["bocchi_the_rock_s1", "chainsaw_man_s1", "frieren_s1", "jujutsu_kaisen_s2", "oshi_no_ko_s1", "spy_family_s1"]）)",
                "6 行目: layer が正しくありません（action・reaction・metric のいずれか）",
                // "1,200" unquoted is two fields: the record is uneven.
                "7 行目: CSV として読み取れません: 値が 15 個あります（見出し行は 14 列です）",
                "8 行目: metric_value が数値ではありません"}));
  ASSERT_EQ(parsed.events.size(), 1u);
  EXPECT_EQ(parsed.events[0].metric_value, 42.0);
  const ParsedCsv quoted = parse(h + "2024-03-01,frieren_s1,pv,action,T,d,US,en,https://x,1,views,\"1,200\",,A1\n");
  EXPECT_EQ(quoted.report.errors, (std::vector<std::string>{"2 行目: metric_value が数値ではありません"}));
}

// The error lines reach the page and the start-up log: they say where a
// record failed and why, never what its fields hold.
TEST_F(CsvImport, ErrorLinesNeverRepeatTheFieldsOfTheFile) {
  const std::string secret = "sk-live-SECRET-1234";
  const ParsedCsv parsed = parse(std::string(kCsvHeader) + csv_record("a", "https://x", "", secret) +
                                 csv_record("b", "https://x", "", "frieren_s1", secret) + csv_record("c", "https://x", secret) +
                                 csv_record("d", "https://x", "\xff" + secret));
  ASSERT_EQ(parsed.report.errors.size(), 4u);
  for (const std::string& line : parsed.report.errors) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(CsvImport, TheFlagAndTheOptionalColumns) {
  const std::string h = kCsvHeader;
  auto with_flag = [](const std::string& flag, const std::string& type, const std::string& value, const std::string& change) {
    return "2024-03-01,frieren_s1,pv,action,T" + flag + ",d,US,en,https://x," + flag + "," + type + "," + value + "," +
           change + ",A1\n";
  };
  const ParsedCsv parsed = parse(h + with_flag("yes", "", "", "") + with_flag(" TRUE ", " ", " ", " ") + with_flag("True", "v", "1e3", "+5%") +
                                 with_flag("0", " views ", "-2.5", " x "));
  ASSERT_EQ(parsed.events.size(), 4u);
  EXPECT_FALSE(parsed.events[0].is_official);
  EXPECT_FALSE(parsed.events[0].metric_type.has_value());
  EXPECT_TRUE(parsed.events[1].is_official);
  EXPECT_FALSE(parsed.events[1].metric_type.has_value());
  EXPECT_FALSE(parsed.events[1].metric_value.has_value());
  EXPECT_FALSE(parsed.events[1].metric_change.has_value());
  EXPECT_TRUE(parsed.events[2].is_official);
  EXPECT_EQ(parsed.events[2].metric_value, 1000.0);
  EXPECT_EQ(parsed.events[3].metric_type, " views ");  // stored untrimmed
  EXPECT_EQ(parsed.events[3].metric_value, -2.5);
  EXPECT_EQ(parsed.events[3].metric_change, " x ");
}

TEST(CsvMetricValue, TheNumberGrammar) {
  struct Text {
    const char* text;
    std::optional<double> value;
  };
  const Text texts[] = {{"42", 42},         {"-0.5", -0.5},     {"+3", 3},          {".5", 0.5},   {"5.", 5},
                        {"1e3", 1000},      {"2.5E-1", 0.25},   {"1e400", INFINITY}, {"-1e400", -INFINITY},
                        {"1e-400", 0},      {"inf", INFINITY},  {"-Infinity", -INFINITY},         {"1,200", {}},
                        {"12%", {}},        {"10 yen", {}},     {"0x10", {}},       {"e5", {}},    {"1e", {}},
                        {".", {}},          {"nan(1)", {}},     {"--1", {}},        {"", {}}};
  for (const Text& t : texts) EXPECT_EQ(parse_metric_value(t.text), t.value) << t.text;
  for (const char* nan : {"NaN", "nan", "-NAN"}) {
    auto value = parse_metric_value(nan);
    ASSERT_TRUE(value.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*value)) << nan;
  }
}

// The not-a-number and infinity words are figures, as the standard reader
// takes them: an infinity is stored as one; the store has no NaN and keeps
// no figure for it. The page sees both as null.
TEST_F(CsvImport, InfinityAndNotANumberArePinned) {
  const ImportReport report = import(kCsvHeader + csv_record("inf", "https://x", "inf") + csv_record("nan", "https://y", "NaN"));
  EXPECT_EQ(report.inserted, 2u);
  EXPECT_TRUE(report.errors.empty());
  auto events = list_events(db_path(), {});
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].metric_value, INFINITY);
  EXPECT_FALSE((*events)[1].metric_value.has_value());
  EXPECT_NE(to_json((*events)[0]).dump().find("\"metric_value\":null"), std::string::npos);
}

TEST_F(CsvImport, RowsKeepTheirNumbersAndOnlyTheHeaderLeavesTheStoreUntouched) {
  const ImportReport header_only = import(kCsvHeader);
  EXPECT_EQ(header_only.total, 0u);
  EXPECT_TRUE(header_only.errors.empty());
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  const ImportReport rejected = import(std::string(kCsvHeader) + csv_record("a", "") + csv_record("b", ""));
  EXPECT_EQ(rejected.errors, (std::vector<std::string>{"2 行目: source_url が空です", "3 行目: source_url が空です"}));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(CsvImport, TheSameFileTwiceAndTwinRecordsAreOneEventEach) {
  const std::string file = kCsvHeader + csv_record("PV") + csv_record("PV", "https://x.example/1", "7") + csv_record("other");
  const ImportReport first = import(file);
  EXPECT_EQ(first.total, 3u);
  EXPECT_EQ(first.inserted, 2u);
  EXPECT_EQ(first.skipped, 1u);
  const ImportReport second = import(file);
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.skipped, 3u);
}

TEST_F(CsvImport, TheStartUpImportAndTheCommandAtOnceStoreEachEventOnce) {
  std::string file = kCsvHeader;
  for (int i = 0; i < 2000; ++i) file += csv_record("event " + std::to_string(i));
  quil::testing::ScopedEnv env;
  env.set("HOME", dir_.path().string());
  std::filesystem::create_directories(dir_.path() / "Downloads");
  const std::string path = write_file("Downloads/quil_benchmark_phase2_all.csv", file);
  std::thread startup([&] { auto_import_if_needed(db_path()); });
  auto report = cmd::import_benchmark_csv(db_path(), std::nullopt, pal::ChosenPaths{});
  startup.join();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->inserted + report->skipped, 2000u);
  EXPECT_EQ(count_events(db_path()).value_or(-1), 2000);
  // Once anything is stored, the start-up import only says so.
  quil::testing::LogCapture log("quil::benchmark");
  auto_import_if_needed(db_path());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info benchmark auto_import: skip (already 2000 rows in benchmark_timeline_events)"}));
  EXPECT_EQ(count_events(db_path()).value_or(-1), 2000);
}

TEST_F(CsvImport, TheStartUpImportLogsAtMostFiveRejectedRecords) {
  std::string file = kCsvHeader + csv_record("good");
  for (int i = 0; i < 8; ++i) file += csv_record("bad", "");
  quil::testing::ScopedEnv env;
  env.set("HOME", dir_.path().string());
  std::filesystem::create_directories(dir_.path() / "Downloads");
  const std::string path = write_file("Downloads/quil_benchmark_phase2_all.csv", file);
  quil::testing::LogCapture log("quil::benchmark");
  auto_import_if_needed(db_path());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u) << log.text();
  EXPECT_EQ(lines[0], "info benchmark auto_import: importing from \"" + path + "\"");
  EXPECT_EQ(lines[1], "info benchmark auto_import: total=9 inserted=1 skipped=0 errors=8");
  EXPECT_EQ(lines[2], "warning benchmark auto_import error: 3 行目: source_url が空です");
  EXPECT_EQ(lines[6], "warning benchmark auto_import error: 7 行目: source_url が空です");
}

TEST_F(CsvImport, TheCommandWithoutAFileOrAHome) {
  quil::testing::ScopedEnv env;
  env.unset("HOME");
  pal::ChosenPaths chosen;
  EXPECT_EQ(cmd::import_benchmark_csv(db_path(), std::nullopt, chosen).error().text(), "import_benchmark_csv: HOME env not set");
  const std::string missing = (dir_.path() / "nowhere.csv").string();
  chosen.chose_to_open({missing});
  EXPECT_EQ(cmd::import_benchmark_csv(db_path(), missing, chosen).error().text(), "CSV not found: \"" + missing + "\"");
  quil::testing::LogCapture log("quil::benchmark");
  auto_import_if_needed(db_path());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info benchmark auto_import: HOME env not set, skip"}));
}

// A page names the file only through the open dialog, and only a regular
// file within the cap is read: anything else is refused, in Japanese, with
// nothing stored and without waiting on a pipe or a device.
TEST_F(CsvImport, TheCommandReadsOnlyARegularFileTheDialogReturnedWithinTheCap) {
  const std::string good = write_file("good.csv", std::string(kCsvHeader) + csv_record("picked"));
  const auto fifo = dir_.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir_.path() / "huge.csv";
  const auto at_cap = dir_.path() / "at_cap.csv";
  std::ofstream(huge).close();
  std::ofstream(at_cap).close();
  std::filesystem::resize_file(huge, kMaxCsvBytes + 1);
  std::filesystem::resize_file(at_cap, kMaxCsvBytes);
  const std::string refused_path = "このファイルは読み込めません: ファイル選択ダイアログで選んだファイルだけを取り込めます";
  const std::string not_regular = "通常のファイルではないため読み込めません（フォルダ・デバイス・名前付きパイプは取り込めません）";
  struct Case {
    std::string path;
    bool picked;
    ErrorKind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", false, ErrorKind::NotPermitted, refused_path},  // typed by hand
      {good, false, ErrorKind::NotPermitted, refused_path},           // a real CSV, but not from the dialog
      {"good.csv", true, ErrorKind::NotPermitted, refused_path},      // not absolute
      {"/dev/zero", true, ErrorKind::InvalidInput, not_regular},
      {fifo.string(), true, ErrorKind::InvalidInput, not_regular},
      {dir_.path().string(), true, ErrorKind::InvalidInput, not_regular},
      {huge.string(), true, ErrorKind::InvalidInput, "ファイルサイズが上限（32MB）を超えています (32.0MB)"},
  };
  for (const Case& c : cases) {
    pal::ChosenPaths chosen;
    if (c.picked) chosen.chose_to_open({c.path});
    auto report = cmd::import_benchmark_csv(db_path(), c.path, chosen);
    ASSERT_FALSE(report.has_value()) << c.path;
    EXPECT_EQ(report.error().kind, c.kind) << c.path;
    EXPECT_EQ(report.error().text(), c.error) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(db_path())) << "nothing was stored";

  pal::ChosenPaths chosen;
  chosen.chose_to_open({good, at_cap.string()});
  auto report = cmd::import_benchmark_csv(db_path(), good, chosen);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->inserted, 1u);
  // A file of exactly the cap is read (its zeros are one header and no record).
  auto full = cmd::import_benchmark_csv(db_path(), at_cap.string(), chosen);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->total, 0u);
}

}  // namespace
}  // namespace quil::benchmark
