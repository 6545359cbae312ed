// docs/commands.md, the page commands' reference, is the command table the
// application assembles from its module list, written out: each module's
// commands with their lane and what they touch, and what each did when the
// command table's test called it with its case (app/command_runs.hpp): the
// arguments it read, its answer's shape, the events it sent and the kinds
// of its refusals. The checked-in file must be what the table and the
// cases give now; the same test writes it anew when asked (kRegenerate
// says how).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command_runs.hpp"
#include "app/modules.hpp"
#include "command/command.hpp"
#include "support/source_tree.hpp"

namespace quil::app::reference_test {
namespace {

using quil::app::testing::command_run;
using quil::app::testing::CommandCall;
using quil::app::testing::CommandRun;
using quil::app::testing::ReadArgument;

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

// Text a table cell can hold: a '|' would end the cell.
std::string reference_cell_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// A name as a code span that a table cell can hold ("plugin:dialog|open").
std::string reference_cell(std::string_view name) { return "`" + reference_cell_text(name) + "`"; }

std::string reference_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

// The JSON type of an answer's value, as the reference names it.
std::string_view reference_json_type(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "boolean";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned: return "integer";
    case OrderedJson::value_t::number_float: return "number";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "value";
  }
}

// "—" stands for a command no case calls (the window shell's), "none" for
// what its calls did not do.
constexpr std::string_view kNotCalled = "—";

std::string reference_arguments(const CommandRun* run) {
  if (run == nullptr) return std::string(kNotCalled);
  if (run->arguments.empty()) return "none";
  std::string out;
  for (const ReadArgument& argument : run->arguments) {
    out += fmt::format("{}`{}` {}{}{}", out.empty() ? "" : "; ", argument.key, argument.required ? "" : "optional ",
                       argument.type, argument.own_decoder ? " (own decoder)" : "");
  }
  return reference_cell_text(out);
}

std::string reference_answer(const CommandRun* run) {
  if (run == nullptr || !run->call.reply) return std::string(kNotCalled);
  const Reply& reply = *run->call.reply;
  if (!reply) return "refused to its case";
  std::string out(reference_json_type(*reply));
  if (!reply->is_object() || reply->empty()) return out;
  std::string keys;
  for (const auto& [key, value] : reply->items()) {
    keys += fmt::format("{}`{}` {}", keys.empty() ? "" : ", ", key, reference_json_type(value));
  }
  return reference_cell_text(out + ": " + keys);
}

std::string reference_events(const CommandRun* run) {
  if (run == nullptr) return std::string(kNotCalled);
  if (run->events.empty()) return "none";
  std::string out;
  for (const std::string& event : run->events) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", event);
  return reference_cell_text(out);
}

std::string reference_error_kinds(const CommandRun* run) {
  if (run == nullptr) return std::string(kNotCalled);
  std::set<std::string_view> kinds;
  for (const auto* call : {&run->call, run->wrong_call ? &*run->wrong_call : nullptr}) {
    if (call != nullptr && call->reply && !call->reply->has_value()) {
      kinds.insert(error_kind_name(call->reply->error().kind));
    }
  }
  if (kinds.empty()) return "none";
  std::string out;
  for (std::string_view kind : kinds) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", kind);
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
    body += "| command | lane | touches | arguments | answer | events | error kinds |\n|---|---|---|---|---|---|---|\n";
    std::vector<std::string> names = own.names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const Command& command = *own.find(name);
      const CommandRun* run = command_run(name);
      body += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", reference_cell(name), reference_lane(command),
                          reference_touches(command.touches), reference_arguments(run), reference_answer(run),
                          reference_events(run), reference_error_kinds(run));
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
      "tables are those whose SQL it holds, its settings the preference keys it owns; what\n"
      "its commands mean is described in its headers (src/<module>/).\n"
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
      "Arguments, answer, events and error kinds are what the command did when the command\n"
      "table's test (tests/app/command_table_test.cpp) called it with its case, the one call\n"
      "its module's tests give it (tests/<module>/command_cases.cpp), against a seeded store\n"
      "with no outside service set up, and then once more with every argument that call read\n"
      "made wrong. They cover what those two calls reached, no more: an argument read, an\n"
      "event sent or a kind answered only on another path is missing, and a command refused\n"
      "before it read its arguments shows none. The window shell's commands and the tray's\n"
      "window commands have no case (their tests are under tests/shell and tests/tray), and\n"
      "these four columns show — for them.\n"
      "\n"
      "- arguments: each key the calls read, in the order read, with the C++ type it is\n"
      "  decoded into (string, bool, int64_t and the other integer types, double, vector<...>,\n"
      "  json for any JSON value, or a module's record); optional when the command can do\n"
      "  without it; own decoder when the command's own decoder reads it;\n"
      "- answer: the JSON type of the answer to its case, with an object's top-level keys and\n"
      "  the types of their values; refused to its case when it refused that call;\n"
      "- events: the events sent to the pages while the calls ran;\n"
      "- error kinds: the kinds (src/util/error_kind.hpp) of its refusals of the two calls: of\n"
      "  its case, when it refuses that, and of the call with wrong arguments (a required one\n"
      "  left out, an optional one given a list of lists no argument type takes).\n"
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

// What a call did reads the same for every command that did it: an
// optional key, a decoder's record, an object's keys in answer order, a
// refusal, two kinds of two calls, and a '|' that would end the cell.
TEST(CommandReference, WhatACallDidIsWrittenFromItsRun) {
  CommandRun reads;
  reads.arguments = {{"meetingId", "string", true, false},
                     {"limit", "int64_t", false, false},
                     {"rule", "insights::AutomationRule", true, true}};
  reads.call.reply = OrderedJson::parse(R"({"id":"m1","count":2,"share":0.5,"tags":[],"at":null,"ok":true,"more":{}})");
  reads.events = {"meetings://changed", "pipeline://a|b"};
  EXPECT_EQ(reference_arguments(&reads),
            "`meetingId` string; `limit` optional int64_t; `rule` insights::AutomationRule (own decoder)");
  EXPECT_EQ(reference_answer(&reads),
            "object: `id` string, `count` integer, `share` number, `tags` array, `at` null, `ok` boolean, "
            "`more` object");
  EXPECT_EQ(reference_events(&reads), "`meetings://changed`, `pipeline://a\\|b`");
  EXPECT_EQ(reference_error_kinds(&reads), "none");

  CommandRun refuses;
  refuses.call.reply = std::unexpected(CommandError{ErrorKind::NotConfigured, "no key"});
  refuses.wrong_call = CommandCall{.reply = std::unexpected(CommandError{ErrorKind::InvalidInput, "invalid args"})};
  refuses.arguments = {{"v", "vector<string>", true, false}};
  EXPECT_EQ(reference_answer(&refuses), "refused to its case");
  EXPECT_EQ(reference_error_kinds(&refuses), "`invalid_input`, `not_configured`");
  EXPECT_EQ(reference_events(&refuses), "none");

  CommandRun plain;
  plain.call.reply = OrderedJson::array({1});
  EXPECT_EQ(reference_answer(&plain), "array");
  EXPECT_EQ(reference_arguments(&plain), "none");
  plain.call.reply = OrderedJson::object();
  EXPECT_EQ(reference_answer(&plain), "object");

  for (auto cell : {reference_arguments(nullptr), reference_answer(nullptr), reference_events(nullptr),
                    reference_error_kinds(nullptr)}) {
    EXPECT_EQ(cell, "—");
  }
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
