// Table ownership: each table has one module that holds its SQL. The owners
// come from the modules' descriptors (`.tables` in src/<module>/module.cpp);
// a statement in a string literal of another folder that names an owned
// table is refused unless src/table-owners-allowed.txt allows it, with its
// reason. Every table the sources create must be owned by exactly one module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quil::table_owners_check {
namespace {

namespace fs = std::filesystem;

fs::path owners_source_dir() {
  const char* dir = std::getenv("QUIL_TEST_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

std::string owners_read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One string literal: its text (escapes kept as written) and the line it
// starts on. Adjacent literals are joined, as the compiler joins them, so a
// statement split over lines reads whole.
struct Literal {
  int line = 1;
  std::string text;
  std::vector<std::pair<size_t, int>> line_at;  // (offset in text, line) where each piece starts
};

bool owners_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::vector<Literal> owners_literals(const std::string& src) {
  std::vector<Literal> out;
  size_t i = 0;
  int line = 1;
  bool joinable = false;  // only whitespace and comments since the last literal
  auto add = [&](int at_line, std::string piece, int lines_inside) {
    if (joinable && !out.empty()) {
      out.back().line_at.emplace_back(out.back().text.size(), at_line);
      out.back().text += piece;
    } else {
      out.push_back({at_line, std::move(piece), {{0, at_line}}});
    }
    line += lines_inside;
    joinable = true;
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (src.compare(i, 2, "//") == 0) {
      const size_t end = src.find('\n', i);
      i = end == std::string::npos ? src.size() : end;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      end = end == std::string::npos ? src.size() : end + 2;
      line += static_cast<int>(std::count(src.begin() + i, src.begin() + end, '\n'));
      i = end;
      continue;
    }
    // Raw strings: R"delim( ... )delim", with an optional encoding prefix.
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
        (i == 0 || !owners_ident_char(src[i - 1]) || src.compare(i - 1, 1, "L") == 0 || src.compare(i - 1, 1, "u") == 0 ||
         src.compare(i - 1, 1, "U") == 0 || (i >= 2 && src.compare(i - 2, 2, "u8") == 0))) {
      const size_t open = src.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
        size_t end = src.find(close, open + 1);
        if (end == std::string::npos) end = src.size();
        std::string piece = src.substr(open + 1, end - open - 1);
        const int inside = static_cast<int>(std::count(src.begin() + i, src.begin() + std::min(end, src.size()), '\n'));
        add(line, std::move(piece), inside);
        i = std::min(src.size(), end + close.size());
        continue;
      }
    }
    if (c == '"') {
      size_t j = i + 1;
      std::string piece;
      while (j < src.size() && src[j] != '"' && src[j] != '\n') {
        if (src[j] == '\\' && j + 1 < src.size()) {
          piece += src.substr(j, 2);
          j += 2;
        } else {
          piece += src[j++];
        }
      }
      add(line, std::move(piece), 0);
      i = j + 1;
      continue;
    }
    // A character literal ('"', '\''), not a digit separator (1'000).
    if (c == '\'' && (i == 0 || !owners_ident_char(src[i - 1]))) {
      size_t j = i + 1;
      while (j < src.size() && src[j] != '\'' && src[j] != '\n') j += src[j] == '\\' ? 2 : 1;
      i = j + 1;
      joinable = false;
      continue;
    }
    joinable = false;
    ++i;
  }
  return out;
}

int owners_line_of(const Literal& lit, size_t offset) {
  int line = lit.line;
  size_t from = 0;
  for (const auto& [start, at] : lit.line_at) {
    if (start > offset) break;
    line = at;
    from = start;
  }
  return line + static_cast<int>(std::count(lit.text.begin() + from, lit.text.begin() + offset, '\n'));
}

bool owners_source_file(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c";
}

std::vector<fs::path> owners_sources(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file() && owners_source_file(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string owners_folder_of(const std::string& rel) { return rel.substr(0, rel.find('/')); }

struct AllowEntry {
  std::string path;    // a file, or a folder ending in '/'
  std::string table;   // or "*", or "{}" for a name built at run time
  bool writes = false;  // "writes" allows writes too; "reads" only reads
  bool used = false;
};

// The report: one line per offence; empty when the tree keeps to its owners.
// planted: files checked as if they were in the tree (path under src ->
// text), each in place of a file of that path.
std::vector<std::string> check_table_owners(const fs::path& src, const std::map<std::string, std::string>& planted = {}) {
  std::vector<std::string> report;

  // Owners, from the descriptors.
  std::map<std::string, std::vector<std::string>> owners;  // table -> modules listing it
  const std::regex tables_list(R"(\.tables\s*=\s*\{([^}]*)\})");
  const std::regex quoted(R"("([A-Za-z0-9_]+)\")");
  for (const auto& entry : fs::directory_iterator(src)) {
    const fs::path descriptor = entry.path() / "module.cpp";
    if (!entry.is_directory() || !fs::exists(descriptor)) continue;
    const std::string text = owners_read_file(descriptor);
    std::smatch list;
    if (!std::regex_search(text, list, tables_list)) continue;
    const std::string names = list[1].str();
    for (std::sregex_iterator it(names.begin(), names.end(), quoted), end; it != end; ++it) {
      owners[(*it)[1].str()].push_back(entry.path().filename().string());
    }
  }
  for (auto& [table, modules] : owners) {
    std::sort(modules.begin(), modules.end());
    if (modules.size() > 1) {
      std::string all;
      for (const auto& m : modules) all += (all.empty() ? "" : " and ") + m;
      report.push_back("table " + table + " is listed by " + all + "; one module owns a table");
    }
  }

  // The allowed exceptions, each with its reason.
  std::vector<AllowEntry> allowed;
  const fs::path allow_file = src / "table-owners-allowed.txt";
  if (fs::exists(allow_file)) {
    std::istringstream in(owners_read_file(allow_file));
    std::string raw;
    for (int n = 1; std::getline(in, raw); ++n) {
      const std::string line = raw.substr(0, raw.find('#'));
      std::istringstream words(line);
      AllowEntry e;
      std::string access, reason;
      if (!(words >> e.path)) continue;
      words >> e.table >> access;
      std::getline(words, reason);
      if (e.table.empty() || (access != "reads" && access != "writes") ||
          reason.find_first_not_of(" \t") == std::string::npos) {
        report.push_back("src/table-owners-allowed.txt:" + std::to_string(n) +
                         ": an entry is <path> <table, * or {}> <reads or writes> <reason>");
        continue;
      }
      e.writes = access == "writes";
      // Tables joined by "," are one entry each.
      std::istringstream tables(e.table);
      bool named_all = true;
      std::vector<AllowEntry> each;
      for (std::string table; std::getline(tables, table, ',');) {
        named_all = named_all && !table.empty();
        each.push_back(e);
        each.back().table = table;
      }
      if (!named_all || e.table.ends_with(',')) {
        report.push_back("src/table-owners-allowed.txt:" + std::to_string(n) + ": tables joined by \",\" leave no name empty");
        continue;
      }
      allowed.insert(allowed.end(), each.begin(), each.end());
    }
  }
  auto allow = [&](const std::string& rel, const std::string& table, bool write, bool owned = true) {
    for (auto& e : allowed) {
      const bool path_ok = e.path.ends_with('/') ? rel.starts_with(e.path) : rel == e.path;
      const bool table_ok = e.table == table || (e.table == "*" && owned && table != "{}");
      if (path_ok && table_ok && (e.writes || !write)) {
        e.used = true;
        return true;
      }
    }
    return false;
  };

  // The owner of a name: the table itself, or the full-text table whose
  // shadow table it is (x_fts_data, x_fts_idx, ...).
  // SQL names are case-insensitive.
  auto owner_of = [&](std::string name) -> std::string {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto it = owners.find(name); it != owners.end()) return it->second.front();
    for (const char* shadow : {"_data", "_idx", "_content", "_docsize", "_config"}) {
      const std::string suffix = shadow;
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        if (auto it = owners.find(name.substr(0, name.size() - suffix.size())); it != owners.end()) return it->second.front();
      }
    }
    return {};
  };

  // The word before a table's name, and the name. A trigger's event is
  // written "UPDATE ON t" or "UPDATE OF a, b ON t": there "ON" names the
  // table. A name may be built at run time ({} in a format string).
  const std::regex names_table(
      R"(\b(table_info\s*\(\s*|(?:from|join|into|update(?:\s+or\s+\w+)?(?!\s+(?:on|of)\b)|table(?:\s+if\s+(?:not\s+)?exists)?|on)\s+)['"`\[]?([A-Za-z_][A-Za-z0-9_]*|\{[^}]*\}))",
      std::regex::icase);
  const std::regex deletes(R"(\bdelete\s+$)", std::regex::icase);
  const std::regex makes_schema(R"(\b(?:create|drop|alter)\s+(?:unique\s+|virtual\s+|temp\s+|temporary\s+)?(?:index|trigger|table|view)\b)",
                                std::regex::icase);
  // A statement, not prose: a literal that starts with an SQL verb.
  const std::regex statement_start(
      R"(^\s*(?:SELECT|INSERT|UPDATE|DELETE|REPLACE|WITH|CREATE|DROP|ALTER|PRAGMA)\b|^\s*(?:select|insert|update|delete)\b[\s\S]*\b(?:from|into|set)\b)");
  const std::regex names_cte(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:\([^)]*\)\s*)?as\s*(?:not\s+)?(?:materialized\s*)?\()",
                             std::regex::icase);
  // Words that stand where a name would (ON CONFLICT, UPDATE SET, ...),
  // and what SQLite itself provides.
  const std::set<std::string> not_tables = {
      "conflict", "set", "delete", "update", "insert", "select", "values", "default", "nothing", "null", "not",
      "exists", "if", "each", "row", "begin", "end", "as", "where", "and", "or", "in", "is", "using", "cascade",
      "restrict", "action", "no", "temp", "main", "json_each", "json_tree", "sqlite_master", "sqlite_schema",
      "sqlite_sequence", "sqlite_stat1", "sqlite_temp_master", "pragma_table_info", "pragma_index_list",
      "generate_series", "excluded", "new", "old", "the", "a", "an", "to", "of"};
  // A table in a connection's temp schema belongs to that connection, not
  // to the store.
  const std::regex creates_table(R"(\bcreate\s+(?:virtual\s+)?table\s+(?:if\s+not\s+exists\s+)?(?!temp\.|if\s)([A-Za-z_][A-Za-z0-9_]*))",
                                 std::regex::icase);
  // A view is its owner's published read shape: any module may read it
  // (SQLite writes into no view without a trigger, which only its owner
  // would make). It is owned like a table, so only its owner defines it.
  const std::regex creates_view(R"(\bcreate\s+view\s+(?:if\s+not\s+exists\s+)?([A-Za-z_][A-Za-z0-9_]*))",
                                std::regex::icase);
  std::map<std::string, std::string> created;  // table or view -> where first created
  std::set<std::string> views;
  std::vector<std::pair<std::string, std::vector<Literal>>> files;
  std::vector<std::pair<std::string, std::string>> texts;  // path under src, text
  for (const fs::path& file : owners_sources(src)) {
    const std::string rel = fs::relative(file, src).generic_string();
    if (!planted.contains(rel)) texts.emplace_back(rel, owners_read_file(file));
  }
  texts.insert(texts.end(), planted.begin(), planted.end());
  for (const auto& [rel, text] : texts) {
    files.emplace_back(rel, owners_literals(text));
    for (const Literal& lit : files.back().second) {
      for (const std::regex* creates : {&creates_table, &creates_view}) {
        for (std::sregex_iterator it(lit.text.begin(), lit.text.end(), *creates), end; it != end; ++it) {
          created.emplace((*it)[1].str(), "src/" + rel + ":" + std::to_string(owners_line_of(lit, it->position(1))));
          if (creates == &creates_view) {
            std::string name = (*it)[1].str();
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            views.insert(name);
          }
        }
      }
    }
  }
  std::set<std::string> known;  // every table, view and temp table the sources create, lower case
  for (const auto& [table, where] : created) {
    std::string lower = table;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    known.insert(lower);
  }
  const std::regex creates_temp(R"(\bcreate\s+(?:temp|temporary)\s+(?:virtual\s+)?table\s+(?:if\s+not\s+exists\s+)?([A-Za-z_][A-Za-z0-9_]*))",
                                std::regex::icase);
  for (const auto& [rel, literals] : files) {
    for (const Literal& lit : literals) {
      for (std::sregex_iterator it(lit.text.begin(), lit.text.end(), creates_temp), end; it != end; ++it) {
        std::string name = (*it)[1].str();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        known.insert(name);
      }
    }
  }
  for (const auto& [rel, literals] : files) {
    const std::string folder = owners_folder_of(rel);
    for (const Literal& lit : literals) {
      const bool statement = std::regex_search(lit.text, statement_start);
      std::set<std::string> ctes;
      if (statement) {
        for (std::sregex_iterator it(lit.text.begin(), lit.text.end(), names_cte), end; it != end; ++it) {
          std::string name = (*it)[1].str();
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          ctes.insert(name);
        }
      }
      for (std::sregex_iterator it(lit.text.begin(), lit.text.end(), names_table), end; it != end; ++it) {
        const std::string word = (*it)[1].str();
        const std::string table = (*it)[2].str();
        const std::string where = "src/" + rel + ":" + std::to_string(owners_line_of(lit, it->position(2)));
        // A name in a connection's temp schema is that connection's own.
        const size_t at = static_cast<size_t>(it->position(2));
        if (at >= 5 && lit.text.compare(at - 5, 5, "temp.") == 0) continue;
        std::string lower = table;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string before = lit.text.substr(0, static_cast<size_t>(it->position(0)));
        std::string verb = word.substr(0, word.find_first_of(" \t\n\r("));
        std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
        // Writes: INSERT/REPLACE INTO, UPDATE, DELETE FROM, and the schema's
        // own statements (CREATE/DROP/ALTER TABLE, an index or trigger ON it).
        const bool write = verb == "into" || verb == "update" || verb == "table" ||
                           (verb == "from" && std::regex_search(before, deletes)) ||
                           (verb == "on" && std::regex_search(before, makes_schema));
        if (table.starts_with('{')) {
          if (!statement || allow(rel, "{}", write)) continue;
          report.push_back(where + ": builds a table's name at run time; name the table in the statement, or allow it "
                           "with its reason as {}");
          continue;
        }
        if (views.contains(lower) && !write) continue;
        const std::string owner = owner_of(table);
        if (owner.empty()) {
          if (statement && !known.contains(lower) && !allow(rel, table, write, false) && !ctes.contains(lower) && !not_tables.contains(lower) &&
              !lower.starts_with("pragma_") && verb != "on") {
            report.push_back(where + ": names table " + table + ", which nothing creates");
          }
          continue;
        }
        if (owner == folder || allow(rel, table, write)) continue;
        report.push_back(where + ": names table " + table + ", which module " + owner + " owns; call " + owner +
                         "'s functions instead" + (write ? " (this statement writes it)" : ""));
      }
    }
  }

  for (const auto& [table, where] : created) {
    if (owner_of(table).empty()) report.push_back(std::string(views.contains(table) ? "view " : "table ") + table + " (created at " + where + ") is owned by no module; list it in its module's .tables");
  }
  for (const auto& [table, modules] : owners) {
    if (!created.contains(table)) report.push_back("module " + modules.front() + " lists table " + table + ", which nothing creates");
  }
  for (const auto& e : allowed) {
    if (!e.used) report.push_back("src/table-owners-allowed.txt: the entry for " + e.path + " " + e.table + " is no longer needed");
  }
  return report;
}

std::string owners_joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

void owners_write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(TableOwners, TheSourceTreeKeepsToItsOwners) {
  ASSERT_FALSE(owners_source_dir().empty()) << "QUIL_TEST_SOURCE_DIR is not set";
  const auto report = check_table_owners(owners_source_dir() / "src");
  EXPECT_TRUE(report.empty()) << owners_joined(report);
}

// A tiny tree: module a owns alpha (and its full-text table alpha_fts, and
// the view alpha_rows it publishes), module b owns beta; c owns nothing.
void owners_fixture(const fs::path& src) {
  owners_write(src / "a/module.cpp", "Module descriptor() {\n  return {.name = \"a\",\n          .tables = {\"alpha\", \"alpha_fts\", \"alpha_rows\"},\n          .create_tables = make};\n}\n");
  owners_write(src / "a/store.cpp",
               "const char* k = \"CREATE TABLE IF NOT EXISTS alpha (id TEXT)\";\n"
               "const char* f = R\"(CREATE VIRTUAL TABLE alpha_fts USING fts5(text))\";\n"
               "const char* v = \"CREATE VIEW IF NOT EXISTS alpha_rows AS SELECT id FROM alpha\";\n");
  owners_write(src / "b/module.cpp", "Module descriptor() { return {.name = \"b\", .tables = {\"beta\"}}; }\n");
  owners_write(src / "b/store.cpp", "auto s = \"create table beta (id INTEGER)\";\n");
}

struct OwnersCase {
  const char* file;
  const char* text;
  const char* says;  // empty when allowed; else a part of the report
};

TEST(TableOwners, RefusesAStatementOnAnotherModulesTable) {
  const OwnersCase cases[] = {
      {"a/reads.cpp", "auto q = \"SELECT id FROM alpha JOIN alpha_fts ON alpha_fts.rowid = alpha.rowid\";\n", ""},
      {"b/reads.cpp", "int x;\nauto q = \"SELECT id FROM alpha WHERE id = ?1\";\n",
       "src/b/reads.cpp:2: names table alpha, which module a owns"},
      {"c/x.cpp", "auto q = conn.prepare(\n    \"SELECT b.id \"\n    \"FROM beta b \"\n    \"left join Alpha a ON a.id = b.id\");\n",
       "src/c/x.cpp:4: names table Alpha, which module a owns"},
      {"c/x.cpp", "auto q = \"DELETE FROM beta WHERE id = ?1\";\n", "src/c/x.cpp:1: names table beta, which module b owns"},
      {"c/x.cpp", "auto q = \"insert or replace into beta (id) VALUES (1)\";\n", "names table beta"},
      {"c/x.cpp", "auto q = \"UPDATE beta SET id = 2\";\n", "names table beta"},
      {"c/x.cpp", "auto q = \"SELECT * FROM alpha_fts_data\";\n", "names table alpha_fts_data, which module a owns"},
      {"c/x.cpp", "auto q = R\"sql(\nSELECT 1\n  FROM \"beta\")sql\";\n", "src/c/x.cpp:3: names table beta"},
      {"c/x.cpp", "auto q = \"PRAGMA table_info(beta)\";\n", "names table beta"},
      // A published view is read by anyone; the table under it is not.
      {"c/x.cpp", "auto q = \"SELECT b.id FROM beta b\"\n  \" LEFT JOIN ALPHA_ROWS r ON r.id = b.id\";\n", "names table beta"},
      {"b/x.cpp", "auto q = \"SELECT id FROM alpha_rows WHERE id IN (SELECT id FROM beta)\";\n", ""},
      {"b/x.cpp", "auto q = \"SELECT r.id FROM alpha_rows r JOIN alpha a ON a.id = r.id\";\n", "names table alpha, which module a owns"},
      // Names in comments, identifiers and prose are no statements.
      {"c/x.cpp", "// SELECT * FROM beta\nint from_beta = 0; /* UPDATE alpha */\n", ""},
      {"c/x.cpp", "auto m = \"copied from notes\";\n", ""},
      {"c/x.cpp", "auto q = \"SELECT fromage FROM alpha_rows WHERE x ON(beta)\";\n", ""},
      // A trigger's event names its table after ON, with or without columns.
      {"c/x.cpp", "auto t = \"CREATE TRIGGER t AFTER UPDATE ON beta BEGIN SELECT 1; END\";\n", "src/c/x.cpp:1: names table beta, which module b owns"},
      {"c/x.cpp", "auto t = \"CREATE TRIGGER t AFTER UPDATE OF id, name ON beta BEGIN SELECT 1; END\";\n", "names table beta, which module b owns"},
      {"b/x.cpp", "auto t = \"CREATE TRIGGER t AFTER UPDATE OF id ON beta BEGIN SELECT 1; END\";\n", ""},
      // A table's name put in at run time cannot be checked: refused unless allowed.
      {"c/x.cpp", "auto q = fmt::format(\"UPDATE {} SET id = ?1\", table);\n", "src/c/x.cpp:1: builds a table's name at run time"},
      {"b/x.cpp", "auto q = fmt::format(\"SELECT {} FROM beta\", columns);\n", ""},
      {"b/x.cpp", "auto q = fmt::format(\"PRAGMA table_info({})\", table);\n", "builds a table's name at run time"},
      // A statement on a table nobody creates; names a statement makes itself are no tables.
      {"b/x.cpp", "auto q = \"SELECT id FROM ghost WHERE id = ?1\";\n", "src/b/x.cpp:1: names table ghost, which nothing creates"},
      {"b/x.cpp", "auto q = \"WITH recent(id) AS (SELECT id FROM beta) SELECT r.id FROM recent r JOIN json_each(?1) j ON j.value = r.id\";\n", ""},
      {"b/x.cpp", "auto q = \"INSERT INTO beta (id) VALUES (?1) ON CONFLICT(id) DO UPDATE SET id = excluded.id\";\n", ""},
      {"b/x.cpp", "auto m = \"nothing to read from ghost\";\n", ""},
      {"c/x.cpp", "char q = '\"'; int n = 1'000; auto s = \"FROM gamma\";\n", ""},
  };
  for (const OwnersCase& c : cases) {
    testing::TempDir dir;
    const fs::path src = dir.path() / "src";
    owners_fixture(src);
    owners_write(src / c.file, c.text);
    const std::string report = owners_joined(check_table_owners(src));
    if (*c.says == '\0') {
      EXPECT_EQ(report, "") << c.file << ": " << c.text;
    } else {
      EXPECT_NE(report.find(c.says), std::string::npos) << c.text << "\n" << report;
    }
  }
}

TEST(TableOwners, AnAllowedStatementPassesWithItsReason) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  owners_fixture(src);
  owners_write(src / "c/reads.cpp", "auto q = \"SELECT id FROM beta\";\n");
  owners_write(src / "d/reads.cpp", "auto q = \"SELECT id FROM alpha\";\n");
  owners_write(src / "table-owners-allowed.txt",
               "# path  table  access  reason\nc/reads.cpp beta reads a read-only report\nd/ * reads the other process reads the store\n");
  EXPECT_EQ(owners_joined(check_table_owners(src)), "");

  // An entry that allows reads lets no write through.
  for (const char* write : {"INSERT INTO alpha (id) VALUES (1)", "DELETE FROM alpha", "UPDATE alpha SET id = 2",
                            "CREATE INDEX i ON alpha(id)", "DROP TABLE alpha"}) {
    owners_write(src / "d/writes.cpp", std::string("auto q = \"") + write + "\";\n");
    EXPECT_NE(owners_joined(check_table_owners(src)).find("src/d/writes.cpp:1: names table alpha, which module a owns; call a's functions instead (this statement writes it)"),
              std::string::npos) << write;
  }
  owners_write(src / "table-owners-allowed.txt",
               "c/reads.cpp beta reads a read-only report\nd/ * writes the floor below every module\n");
  EXPECT_EQ(owners_joined(check_table_owners(src)), "");
  fs::remove(src / "d/writes.cpp");

  // Tables joined by "," are an entry each: each is let through, no other
  // is, and one that is no longer needed is reported by its name.
  const std::string readers = "c/reads.cpp beta reads a read-only report\nd/reads.cpp alpha reads a reader\n";
  owners_write(src / "d/writes.cpp", "auto q = \"DELETE FROM alpha\";\nauto r = \"DELETE FROM beta\";\n");
  owners_write(src / "table-owners-allowed.txt", readers + "d/writes.cpp beta,alpha writes a clean-up of both\n");
  EXPECT_EQ(owners_joined(check_table_owners(src)), "");
  owners_write(src / "table-owners-allowed.txt", readers + "d/writes.cpp alpha,gamma writes a clean-up of both\n");
  std::string listed = owners_joined(check_table_owners(src));
  EXPECT_NE(listed.find("src/d/writes.cpp:2: names table beta, which module b owns"), std::string::npos) << listed;
  EXPECT_NE(listed.find("the entry for d/writes.cpp gamma is no longer needed"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("src/d/writes.cpp:1"), std::string::npos) << listed;
  owners_write(src / "table-owners-allowed.txt", readers + "d/writes.cpp alpha,,beta writes a clean-up of both\n");
  listed = owners_joined(check_table_owners(src));
  EXPECT_NE(listed.find("src/table-owners-allowed.txt:3: tables joined by \",\" leave no name empty"), std::string::npos) << listed;
  fs::remove(src / "d/writes.cpp");

  // An entry without its reason is refused, and one that allows nothing
  // any more is reported.
  owners_write(src / "table-owners-allowed.txt", "c/reads.cpp beta\nd/ * reads a reader\ne/ alpha reads gone\n");
  const std::string report = owners_joined(check_table_owners(src));
  EXPECT_NE(report.find("src/table-owners-allowed.txt:1: an entry is <path> <table, * or {}> <reads or writes> <reason>"), std::string::npos) << report;
  EXPECT_NE(report.find("src/c/reads.cpp:1: names table beta, which module b owns"), std::string::npos) << report;
  EXPECT_NE(report.find("the entry for e/ alpha is no longer needed"), std::string::npos) << report;
}

// The four misses the check exists for, planted together in the real tree
// (one file each) and checked against the real list: a table's name built at
// run time, a trigger on another module's table, a write from quil-mcp's
// folder (whose entry lets reads through and only the writes it names), and
// a statement on a table nothing creates. Each is refused where it stands,
// once, and nothing else is.
TEST(TableOwners, TheRealListRefusesEachPlantedMiss) {
  ASSERT_FALSE(owners_source_dir().empty()) << "QUIL_TEST_SOURCE_DIR is not set";
  const fs::path src = owners_source_dir() / "src";
  const std::string server_schema = owners_read_file(src / "mcp/schema.cpp");
  const int schema_lines = static_cast<int>(std::count(server_schema.begin(), server_schema.end(), '\n'));
  const std::string writes = "which module meetings owns; call meetings's functions instead (this statement writes it)";
  struct Planted {
    std::string file;
    std::string text;
    std::string says;  // empty when allowed; else the report's line
  };
  const Planted cases[] = {
      {"tags/name_at_run_time.cpp", "auto q = fmt::format(\"UPDATE {} SET name = ?1\", table);\n",
       "src/tags/name_at_run_time.cpp:1: builds a table's name at run time; name the table in the statement, or allow "
       "it with its reason as {}"},
      {"tags/trigger.cpp", "auto t = \"CREATE TRIGGER t AFTER UPDATE ON meetings BEGIN SELECT 1; END\";\n",
       "src/tags/trigger.cpp:1: names table meetings, " + writes},
      {"tags/column_trigger.cpp",
       "auto t = \"CREATE TRIGGER t AFTER UPDATE OF title, date ON meetings BEGIN SELECT 1; END\";\n",
       "src/tags/column_trigger.cpp:1: names table meetings, " + writes},
      {"mcp/read.cpp", "auto q = \"SELECT title FROM meetings WHERE id = ?1\";\n", ""},
      {"mcp/write.cpp", "auto q = \"UPDATE meetings SET title = ?1 WHERE id = ?2\";\n",
       "src/mcp/write.cpp:1: names table meetings, " + writes},
      // The server's triggers are allowed in the file they are named for only.
      {"mcp/trigger.cpp", "auto t = \"CREATE TRIGGER t AFTER INSERT ON meetings BEGIN SELECT 1; END\";\n",
       "src/mcp/trigger.cpp:1: names table meetings, " + writes},
      {"mcp/schema.cpp", server_schema + "auto q = \"DELETE FROM audit_log\";\n",
       "src/mcp/schema.cpp:" + std::to_string(schema_lines + 1) +
           ": names table audit_log, which module audit owns; call audit's functions instead (this statement writes it)"},
      {"tags/ghost.cpp", "auto q = \"SELECT id FROM ghost_rows WHERE id = ?1\";\n",
       "src/tags/ghost.cpp:1: names table ghost_rows, which nothing creates"},
      // Where every table may be read, a table nothing creates is still refused.
      {"mcp/ghost.cpp", "auto q = \"SELECT id FROM ghost_rows\";\n",
       "src/mcp/ghost.cpp:1: names table ghost_rows, which nothing creates"},
  };
  std::map<std::string, std::string> planted;
  std::map<std::string, std::string> says;  // the report's order: by path
  for (const Planted& c : cases) {
    planted.emplace(c.file, c.text);
    says.emplace(c.file, c.says);
  }
  std::string expected;
  for (const auto& [file, line] : says) expected += line.empty() ? "" : line + "\n";
  EXPECT_EQ(owners_joined(check_table_owners(src, planted)), expected);
}

TEST(TableOwners, EveryCreatedTableHasExactlyOneOwner) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  owners_fixture(src);
  EXPECT_EQ(owners_joined(check_table_owners(src)), "");
  owners_write(src / "db/schema.cpp", "auto s = R\"(\nCREATE TABLE IF NOT EXISTS gamma (id TEXT);\n)\";\n");
  owners_write(src / "c/module.cpp", "Module descriptor() { return {.tables = {\"beta\", \"delta\"}}; }\n");
  owners_write(src / "c/views.cpp", "auto v = \"CREATE VIEW gamma_rows AS SELECT id FROM beta\";\n");
  const std::string report = owners_joined(check_table_owners(src));
  EXPECT_NE(report.find("table gamma (created at src/db/schema.cpp:2) is owned by no module"), std::string::npos) << report;
  EXPECT_NE(report.find("table beta is listed by b and c"), std::string::npos) << report;
  EXPECT_NE(report.find("module c lists table delta, which nothing creates"), std::string::npos) << report;
  EXPECT_NE(report.find("view gamma_rows (created at src/c/views.cpp:1) is owned by no module"), std::string::npos) << report;
}

}  // namespace
}  // namespace quil::table_owners_check
