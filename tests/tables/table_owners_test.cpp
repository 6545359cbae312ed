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
  std::string path;   // a file, or a folder ending in '/'
  std::string table;  // or "*"
  bool used = false;
};

// The report: one line per offence; empty when the tree keeps to its owners.
std::vector<std::string> check_table_owners(const fs::path& src) {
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
      std::string reason;
      if (!(words >> e.path)) continue;
      words >> e.table;
      std::getline(words, reason);
      if (e.table.empty() || reason.find_first_not_of(" \t") == std::string::npos) {
        report.push_back("src/table-owners-allowed.txt:" + std::to_string(n) + ": an entry is <path> <table or *> <reason>");
        continue;
      }
      allowed.push_back(e);
    }
  }
  auto allow = [&](const std::string& rel, const std::string& table) {
    for (auto& e : allowed) {
      const bool path_ok = e.path.ends_with('/') ? rel.starts_with(e.path) : rel == e.path;
      if (path_ok && (e.table == "*" || e.table == table)) {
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

  const std::regex names_table(
      R"(\b(?:table_info\s*\(\s*|(?:from|join|into|update(?:\s+or\s+\w+)?|table(?:\s+if\s+(?:not\s+)?exists)?|on)\s+)['"`\[]?([A-Za-z_][A-Za-z0-9_]*))",
      std::regex::icase);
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
  for (const fs::path& file : owners_sources(src)) {
    const std::string rel = fs::relative(file, src).generic_string();
    files.emplace_back(rel, owners_literals(owners_read_file(file)));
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
  for (const auto& [rel, literals] : files) {
    const std::string folder = owners_folder_of(rel);
    for (const Literal& lit : literals) {
      for (std::sregex_iterator it(lit.text.begin(), lit.text.end(), names_table), end; it != end; ++it) {
        const std::string table = (*it)[1].str();
        std::string lower = table;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (views.contains(lower)) continue;
        const std::string owner = owner_of(table);
        if (owner.empty() || owner == folder || allow(rel, table)) continue;
        report.push_back("src/" + rel + ":" + std::to_string(owners_line_of(lit, it->position(1))) + ": names table " +
                         table + ", which module " + owner + " owns; call " + owner + "'s functions instead");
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
      {"c/x.cpp", "auto q = \"SELECT fromage FROM gamma WHERE x ON(beta)\";\n", ""},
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
               "# path  table  reason\nc/reads.cpp beta  a read-only report\nd/ *  the other process reads the store\n");
  EXPECT_EQ(owners_joined(check_table_owners(src)), "");

  // An entry without its reason is refused, and one that allows nothing
  // any more is reported.
  owners_write(src / "table-owners-allowed.txt", "c/reads.cpp beta\nd/ * reads\ne/ alpha gone\n");
  const std::string report = owners_joined(check_table_owners(src));
  EXPECT_NE(report.find("src/table-owners-allowed.txt:1: an entry is <path> <table or *> <reason>"), std::string::npos) << report;
  EXPECT_NE(report.find("src/c/reads.cpp:1: names table beta, which module b owns"), std::string::npos) << report;
  EXPECT_NE(report.find("the entry for e/ alpha is no longer needed"), std::string::npos) << report;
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
