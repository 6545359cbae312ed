// docs/commands.md, the page commands' reference, is the command table the
// application assembles from its module list, written out: each module's
// commands with their lane and what they touch. The checked-in file must be
// what the table gives now; the same test writes it anew when asked
// (kRegenerate says how).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/modules.hpp"
#include "command/command.hpp"
#include "support/source_tree.hpp"

namespace quil::app::reference_test {
namespace {

constexpr std::string_view kReferencePath = "docs/commands.md";
constexpr std::string_view kRegenerate =
    "QUIL_WRITE_COMMAND_REFERENCE=1 build/tests/test_app --gtest_filter='CommandReference.*'";

std::string reference_touches(Touches touches) {
  static constexpr std::pair<Touches, std::string_view> kBits[] = {
      {kWindows, "windows"}, {kStore, "store"}, {kSecrets, "secrets"}, {kFiles, "files"},
      {kAudit, "audit"},     {kSearch, "search"}, {kLive, "live"}};
  if (touches == kNothing) return "nothing";
  std::string out;
  Touches named = 0;
  for (const auto& [bit, name] : kBits) {
    named |= bit;
    if ((touches & bit) != 0) out += fmt::format("{}{}", out.empty() ? "" : ", ", name);
  }
  // A bit added to the contract and not yet named here still shows.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const Touches mask = Touches{1} << bit;
    if ((touches & mask) != 0 && (named & mask) == 0) out += fmt::format("{}bit {}", out.empty() ? "" : ", ", bit);
  }
  return out;
}

std::string_view reference_lane(const Command& command) {
  if (command.kind == CommandKind::WhenDone) return "waiting";
  if (command.runs_on_main()) return "main thread";
  return command.touches == kNothing ? "at once" : "in order";
}

// A name as a code span that a table cell can hold ("plugin:dialog|open").
std::string reference_cell(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out + "`";
}

std::string reference_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

std::string render_command_reference() {
  size_t commands = 0;
  size_t modules = 0;
  std::string index;
  std::string body;
  for (const module::Module& feature : all_modules()) {
    CommandTable own;
    for (auto register_commands : feature.commands) register_commands(own);
    if (own.size() == 0) continue;
    ++modules;
    commands += own.size();
    index += fmt::format("{}[{}](#{})", index.empty() ? "" : ", ", feature.name, feature.name);
    body += fmt::format("\n## {}\n\n", feature.name);
    if (!feature.tables.empty()) body += fmt::format("Tables: {}.\n", reference_list(feature.tables));
    if (!feature.settings.empty()) body += fmt::format("Settings: {}.\n", reference_list(feature.settings));
    if (!feature.tables.empty() || !feature.settings.empty()) body += "\n";
    body += "| command | lane | touches |\n|---|---|---|\n";
    std::vector<std::string> names = own.names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const Command& command = *own.find(name);
      body += fmt::format("| {} | {} | {} |\n", reference_cell(name), reference_lane(command),
                          reference_touches(command.touches));
    }
  }
  std::string head = fmt::format(
      "# Page commands\n"
      "\n"
      "Generated from the command table the application assembles from its module list\n"
      "(src/app/modules.cpp); do not edit by hand. A test fails while this file differs\n"
      "from the table; after changing a command, regenerate it with\n"
      "\n"
      "    {}\n"
      "\n"
      "{} commands in {} modules, each under the module that registers it. A module's\n"
      "tables are those whose SQL it holds, its settings the preference keys it owns; the\n"
      "arguments, answers and error texts of its commands are described in its headers\n"
      "(src/<module>/).\n"
      "\n"
      "Lane, where a call runs and what it waits for (src/command/command.hpp):\n"
      "\n"
      "- main thread: answered at once on the windows' main thread, in call order with the\n"
      "  other window commands;\n"
      "- in order: answered at once on the task runtime, once every earlier command answered\n"
      "  at once that shares something it touches has finished;\n"
      "- at once: answered at once on the task runtime, beside every other call (it touches\n"
      "  nothing);\n"
      "- waiting: answered when done, by itself on the lane of calls that wait (a few calls\n"
      "  of one name at a time, the rest in call order).\n"
      "\n"
      "Touches: windows (the windows and the desktop the user sees), store (the store),\n"
      "secrets (the secret store and the field key), files (files under the data folders and\n"
      "the user's settings folders), audit (the audit log's rows), search (the transcript\n"
      "searches' connection), live (state held in memory only), or nothing.\n"
      "\n"
      "Modules: {}.\n",
      kRegenerate, commands, modules, index);
  return head + body;
}

std::string reference_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where the two texts part, for the failure message.
std::string reference_first_difference(const std::string& checked_in, const std::string& generated) {
  std::istringstream a(checked_in);
  std::istringstream b(generated);
  std::string left;
  std::string right;
  for (size_t line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, left));
    const bool more_b = static_cast<bool>(std::getline(b, right));
    if (!more_a && !more_b) return "only in line endings";
    if (!more_a || !more_b || left != right) {
      return fmt::format("line {}: the file has \"{}\", the table gives \"{}\"", line, more_a ? left : "<end>",
                         more_b ? right : "<end>");
    }
  }
}

TEST(CommandReference, TheCheckedInFileIsWhatTheTableGives) {
  const std::string generated = render_command_reference();
  const std::filesystem::path path = quil::testing::source_tree() / kReferencePath;
  if (const char* write = std::getenv("QUIL_WRITE_COMMAND_REFERENCE"); write != nullptr && std::string_view(write) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << generated;
    ASSERT_EQ(reference_read(path), generated) << "could not write " << path;
    return;
  }
  const std::string checked_in = reference_read(path);
  ASSERT_FALSE(checked_in.empty()) << path << " is missing; write it with:\n  " << kRegenerate;
  EXPECT_TRUE(checked_in == generated) << kReferencePath << " differs from the command table ("
                                       << reference_first_difference(checked_in, generated)
                                       << "); regenerate it with:\n  " << kRegenerate;
}

// Every lane and every touch the table can hold has words of its own, so
// no command's entry reads the same as another kind of command's.
TEST(CommandReference, LanesAndTouchesAreNamedApart) {
  struct Case {
    CommandKind kind;
    Touches touches;
    std::string_view lane;
    std::string_view touched;
  };
  const Case cases[] = {
      {CommandKind::AtOnce, kWindows, "main thread", "windows"},
      {CommandKind::AtOnce, kNothing, "at once", "nothing"},
      {CommandKind::AtOnce, kStore | kAudit, "in order", "store, audit"},
      {CommandKind::WhenDone, kWindows | kSecrets, "waiting", "windows, secrets"},
      {CommandKind::WhenDone, kLive | kSearch | kFiles, "waiting", "files, search, live"},
      {CommandKind::AtOnce, Touches{1} << 9, "in order", "bit 9"},
  };
  for (const Case& c : cases) {
    const Command command{c.kind, c.touches, nullptr};
    EXPECT_EQ(reference_lane(command), c.lane) << c.touched;
    EXPECT_EQ(reference_touches(c.touches), c.touched);
  }
  EXPECT_EQ(reference_cell("plugin:dialog|open"), "`plugin:dialog\\|open`");
}

// Window work belongs to the window shell and the tray's pop-up: a command
// of any other module that ran on the main thread would hold up every
// window while it works.
TEST(CommandReference, OnlyTheShellAndTheTrayRunCommandsOnTheMainThread) {
  size_t on_main = 0;
  for (const module::Module& feature : all_modules()) {
    CommandTable own;
    for (auto register_commands : feature.commands) register_commands(own);
    for (const std::string& name : own.names()) {
      if (!own.find(name)->runs_on_main()) continue;
      ++on_main;
      EXPECT_TRUE(feature.name == "shell" || feature.name == "tray") << feature.name << ": " << name;
    }
  }
  EXPECT_GT(on_main, 0u);
}

}  // namespace
}  // namespace quil::app::reference_test
