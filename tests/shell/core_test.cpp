#include "shell/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/gate.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::shell {
namespace {

using nlohmann::json;

// A record sent by a page as a JSON object, read with nlohmann's from_json.
struct Probe {
  std::string name;
  int n = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Probe, name, n)

// A caught failure records a crash entry under HOME and would show the
// restart alert on a display: keep both inside the test.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
  }

  // Calls a command and waits for its answer, wherever it runs.
  Reply call(std::string_view cmd, json args = json::object()) {
    std::mutex mutex;
    std::optional<Reply> got;
    bool served = app_.dispatch(cmd, std::move(args), [&](Reply reply) {
      std::lock_guard lock(mutex);
      got = std::move(reply);
    });
    app_.wait_idle();
    EXPECT_TRUE(served) << cmd;
    std::lock_guard lock(mutex);
    if (!got) return std::unexpected(std::string("<no reply>"));
    return *got;
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  App app_;
};

// ---------------------------------------------------------------------------
// Decoding

// What a read gave: the value as text, or the rejection text.
using Read = std::function<std::string(const CallContext&)>;

template <class T>
Read read_as() {
  return [](const CallContext& c) {
    T value = c.arg<T>("v");
    if constexpr (detail::is_optional<T>::value) {
      return value ? fmt::format("{}", *value) : std::string("<none>");
    } else if constexpr (std::is_same_v<T, Probe>) {
      return fmt::format("{}/{}", value.name, value.n);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      return fmt::format("{}", fmt::join(value, ","));
    } else {
      return fmt::format("{}", value);
    }
  };
}

struct DecodeCase {
  const char* what;
  json args;
  Read read;
  std::string expected;  // the value as text, or the full rejection
};

std::string rejected(std::string_view message) {
  return fmt::format("invalid args `v` for command `probe`: {}", message);
}

TEST_F(CoreTest, ArgumentsDecodeByTypeAndRejectWithTheKeyAndCommand) {
  const std::string missing = "invalid args `v` for command `probe`: command probe missing required key v";
  const DecodeCase cases[] = {
      {"text", {{"v", "会議"}}, read_as<std::string>(), "会議"},
      {"text from integer", {{"v", 5}}, read_as<std::string>(), rejected("invalid type: integer `5`, expected a string")},
      {"text from null", {{"v", nullptr}}, read_as<std::string>(), rejected("invalid type: null, expected a string")},
      {"text absent", json::object(), read_as<std::string>(), missing},
      {"absent among other keys", {{"w", "x"}}, read_as<std::string>(), missing},
      {"arguments not an object", json::array({"v"}), read_as<std::string>(), missing},
      {"boolean", {{"v", false}}, read_as<bool>(), "false"},
      {"boolean from text", {{"v", "true"}}, read_as<bool>(), rejected("invalid type: string \"true\", expected a boolean")},
      {"boolean from integer", {{"v", 1}}, read_as<bool>(), rejected("invalid type: integer `1`, expected a boolean")},
      {"int32 at its top", {{"v", 2147483647}}, read_as<int32_t>(), "2147483647"},
      {"int32 at its bottom", {{"v", -2147483648LL}}, read_as<int32_t>(), "-2147483648"},
      {"int32 overflow", {{"v", 2147483648LL}}, read_as<int32_t>(),
       rejected("invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647")},
      {"int32 underflow", {{"v", -2147483649LL}}, read_as<int32_t>(),
       rejected("invalid value: integer `-2147483649`, expected an integer from -2147483648 to 2147483647")},
      {"int64 beyond its top", {{"v", 9223372036854775808ULL}}, read_as<int64_t>(),
       rejected("invalid value: integer `9223372036854775808`, expected an integer from -9223372036854775808 to "
                "9223372036854775807")},
      {"integer from a fraction", {{"v", 1.5}}, read_as<int64_t>(),
       rejected("invalid type: floating point `1.5`, expected an integer")},
      {"integer from a whole float", {{"v", 2.0}}, read_as<int64_t>(),
       rejected("invalid type: floating point `2.0`, expected an integer")},
      {"integer from text", {{"v", "7"}}, read_as<int64_t>(), rejected("invalid type: string \"7\", expected an integer")},
      {"unsigned from negative", {{"v", -1}}, read_as<uint32_t>(),
       rejected("invalid value: integer `-1`, expected an integer from 0 to 4294967295")},
      {"uint8 overflow", {{"v", 256}}, read_as<uint8_t>(),
       rejected("invalid value: integer `256`, expected an integer from 0 to 255")},
      {"uint64 at its top", {{"v", 18446744073709551615ULL}}, read_as<uint64_t>(), "18446744073709551615"},
      {"number from integer", {{"v", 2}}, read_as<double>(), "2"},
      {"number from fraction", {{"v", 0.25}}, read_as<double>(), "0.25"},
      {"number from text", {{"v", "2"}}, read_as<double>(), rejected("invalid type: string \"2\", expected a number")},
      {"optional absent", json::object(), read_as<std::optional<int64_t>>(), "<none>"},
      {"optional null", {{"v", nullptr}}, read_as<std::optional<int64_t>>(), "<none>"},
      {"optional given", {{"v", 3}}, read_as<std::optional<int64_t>>(), "3"},
      {"optional of the wrong type", {{"v", "3"}}, read_as<std::optional<int64_t>>(),
       rejected("invalid type: string \"3\", expected an integer")},
      {"list of texts", {{"v", {"a", "b"}}}, read_as<std::vector<std::string>>(), "[\"a\", \"b\"]"},
      {"empty list", {{"v", json::array()}}, read_as<std::vector<std::string>>(), "[]"},
      {"list from text", {{"v", "a"}}, read_as<std::vector<std::string>>(),
       rejected("invalid type: string \"a\", expected a sequence")},
      {"list with a wrong element", {{"v", {"a", 1}}}, read_as<std::vector<std::string>>(),
       rejected("invalid type: integer `1`, expected a string")},
      {"bytes given as signed JSON integers", {{"v", {0, 255}}}, read_as<std::vector<uint8_t>>(), "0,255"},
      {"bytes out of range", {{"v", {0, 256}}}, read_as<std::vector<uint8_t>>(),
       rejected("invalid value: integer `256`, expected an integer from 0 to 255")},
      {"record", {{"v", {{"name", "a"}, {"n", 2}, {"extra", true}}}}, read_as<Probe>(), "a/2"},
      {"record missing a field", {{"v", {{"name", "a"}}}}, read_as<Probe>(), rejected("key 'n' not found")},
      {"record from text", {{"v", "a"}}, read_as<Probe>(), rejected("cannot use at() with string")},
      {"raw JSON", {{"v", {{"k", nullptr}}}}, [](const CallContext& c) { return c.arg<json>("v").dump(); },
       "{\"k\":null}"},
  };
  for (const auto& test : cases) {
    CallContext context(app_, "probe", test.args);
    std::string got;
    try {
      got = test.read(context);
    } catch (const ArgError& e) {
      got = e.text;
    }
    EXPECT_EQ(got, test.expected) << test.what;
  }
}

TEST_F(CoreTest, SeveralArgumentsReportTheFirstFailureInParameterOrder) {
  auto first_failure = [&](json args) -> std::string {
    CallContext c(app_, "pair", args);
    try {
      auto [a, b, n] = c.args<std::string, std::string, int64_t>("a", "b", "n");
      return a + b + std::to_string(n);
    } catch (const ArgError& e) {
      return e.text;
    }
  };
  EXPECT_EQ(first_failure(json::object()), "invalid args `a` for command `pair`: command pair missing required key a");
  EXPECT_EQ(first_failure({{"b", 1}, {"n", "x"}}),
            "invalid args `a` for command `pair`: command pair missing required key a");
  EXPECT_EQ(first_failure({{"a", "x"}, {"b", 1}}),
            "invalid args `b` for command `pair`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(first_failure({{"a", "x"}, {"b", "y"}, {"n", 4}}), "xy4");
}

TEST_F(CoreTest, ArgWithUsesTheDecodersOwnText) {
  auto decode = [](const json& value) -> std::expected<int, std::string> {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct Thing"));
    return 1;
  };
  const json sent = {{"t", json::object()}};
  CallContext good(app_, "thing", sent);
  EXPECT_EQ(good.arg_with("t", decode), 1);
  auto failure = [&](json args) {
    CallContext c(app_, "thing", args);
    try {
      c.arg_with("t", decode);
      return std::string("<decoded>");
    } catch (const ArgError& e) {
      return e.text;
    }
  };
  EXPECT_EQ(failure({{"t", nullptr}}), "invalid args `t` for command `thing`: invalid type: expected struct Thing");
  EXPECT_EQ(failure(json::object()), "invalid args `t` for command `thing`: command thing missing required key t");
}

// Each read as "<command> <key> <type>[ optional][ decoder]", in order.
class CoreTestReads : public ArgumentRecorder {
 public:
  void read(const quil::ArgumentRead& read) override {
    std::lock_guard lock(mutex_);
    reads_.push_back(fmt::format("{} {} {}{}{}", read.command, read.key, read.type, read.required ? "" : " optional",
                                 read.own_decoder ? " decoder" : ""));
  }
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reads_;
};

// A recording application hears of every argument a call reads, with the
// type it is decoded into, also the one whose decoding fails; one that
// stopped recording hears of none.
TEST_F(CoreTest, ARecordingHearsEveryArgumentReadWithItsType) {
  app_.commands().at_once("reads", kNothing, [](CallContext& c) -> CommandResult {
    c.arg<std::string>("a");
    c.arg<std::optional<int64_t>>("n");
    c.args<bool, std::vector<std::string>>("b", "list");
    c.arg<std::optional<std::vector<uint16_t>>>("ports");
    c.arg<Probe>("probe");
    c.arg_with("own", [](const json& value) -> std::expected<std::optional<double>, std::string> {
      return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
    });
    c.arg<json>("raw");
    return OrderedJson(nullptr);
  });
  CoreTestReads recorded;
  app_.record_arguments(&recorded);
  const json whole = {{"a", "x"}, {"b", true}, {"list", {"y"}}, {"probe", {{"name", "p"}, {"n", 1}}}, {"own", 2},
                      {"raw", nullptr}};
  ASSERT_TRUE(call("reads", whole).has_value());
  EXPECT_EQ(recorded.reads(), (std::vector<std::string>{
                                  "reads a string", "reads n int64_t optional", "reads b bool",
                                  "reads list vector<string>", "reads ports vector<uint16_t> optional",
                                  "reads probe shell::(anonymous namespace)::Probe", "reads own optional<double> decoder",
                                  "reads raw json"}));

  // The read that fails is heard before it fails; nothing after it is read.
  ASSERT_FALSE(call("reads", {{"a", 1}}).has_value());
  EXPECT_EQ(recorded.reads().size(), 9u);
  EXPECT_EQ(recorded.reads().back(), "reads a string");

  app_.record_arguments(nullptr);
  ASSERT_TRUE(call("reads", whole).has_value());
  EXPECT_EQ(recorded.reads().size(), 9u);
}

TEST_F(CoreTest, StateIsFoundByTypeOrNamedInTheRejection) {
  struct Counter {
    int value = 0;
  };
  const json none = json::object();
  CallContext c(app_, "count", none);
  try {
    c.state<Counter>("counter");
    FAIL() << "found a state that was never managed";
  } catch (const ArgError& e) {
    EXPECT_EQ(e.text,
              "state not managed for field `counter` on command `count`. You must call `.manage()` before using this "
              "command");
    // A state held only once the application is set up (the model runtime
    // with a model key): the page says what is not configured.
    EXPECT_EQ(e.kind, ErrorKind::NotConfigured);
  }
  app_.manage_new<Counter>(Counter{7});
  EXPECT_EQ(c.state<Counter>("counter").value, 7);
  c.state<Counter>().value = 8;
  EXPECT_EQ(app_.try_state<Counter>()->value, 8);
}

// ---------------------------------------------------------------------------
// The command table and dispatch

TEST_F(CoreTest, TableMatchesWholeNamesOnlyAndRefusesDuplicates) {
  CommandTable table;
  table.at_once("get_meeting", kWindows, [](CallContext&) -> CommandResult { return OrderedJson(1); });
  table.when_done("send_feedback", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(2); });
  EXPECT_THROW(table.at_once("get_meeting", kWindows, [](CallContext&) -> CommandResult { return OrderedJson(3); }),
               std::logic_error);
  EXPECT_THROW(table.when_done("get_meeting", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(3); }),
               std::logic_error);
  // Window work on the main thread may not also hold up the store or files there.
  EXPECT_THROW(table.at_once("mixed", kWindows | kStore, [](CallContext&) -> CommandResult { return OrderedJson(4); }),
               std::logic_error);
  EXPECT_EQ(table.find("mixed"), nullptr);
  ASSERT_NE(table.find("get_meeting"), nullptr);
  EXPECT_EQ(table.find("get_meeting")->kind, CommandKind::AtOnce);
  EXPECT_EQ(table.find("send_feedback")->kind, CommandKind::WhenDone);
  for (const char* near : {"Get_meeting", "get_meeting ", "get-meeting", "get_meet", "get_meetings", ""}) {
    EXPECT_EQ(table.find(near), nullptr) << near;
  }
  EXPECT_EQ(table.names(), (std::vector<std::string>{"get_meeting", "send_feedback"}));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(unknown_command_text("nope"), "Command nope not found");
}

TEST_F(CoreTest, AtOnceAnswersBeforeReturningAndWhenDoneAnswersFromTheRuntime) {
  std::thread::id ran_on;
  app_.commands().at_once("now", kWindows, [&](CallContext& c) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return OrderedJson(c.arg<std::string>("x"));
  });
  app_.commands().when_done("later", kNothing, [&](CallContext& c) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return OrderedJson(c.arg<int64_t>("n") + 1);
  });

  std::optional<Reply> now;
  EXPECT_TRUE(app_.dispatch("now", {{"x", "a"}}, [&](Reply r) { now = std::move(r); }));
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, Reply(OrderedJson("a")));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::mutex mutex;
  std::optional<Reply> later;
  std::thread::id replied_on;
  EXPECT_TRUE(app_.dispatch("later", {{"n", 1}}, [&](Reply r) {
    std::lock_guard lock(mutex);
    replied_on = std::this_thread::get_id();
    later = std::move(r);
  }));
  app_.wait_idle();
  std::lock_guard lock(mutex);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, Reply(OrderedJson(2)));
  EXPECT_NE(replied_on, std::this_thread::get_id());
  EXPECT_EQ(ran_on, replied_on);
}

TEST_F(CoreTest, UnknownNamesAreNotServedAndNeverAnswered) {
  app_.commands().at_once("known", kWindows, [](CallContext&) -> CommandResult { return OrderedJson(nullptr); });
  bool answered = false;
  EXPECT_FALSE(app_.dispatch("Known", json::object(), [&](Reply) { answered = true; }));
  EXPECT_FALSE(app_.dispatch("unknown", json::object(), [&](Reply) { answered = true; }));
  app_.wait_idle();
  EXPECT_FALSE(answered);
}

TEST(PagePermissions, EveryWindowHasTheWrittenPluginSetAndNothingMore) {
  const std::vector<std::string_view> allowed = {
      "plugin:dialog|message",          "plugin:dialog|open",
      "plugin:dialog|save",             "plugin:shell|open",
      "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
      "plugin:global-shortcut|unregister_all", "plugin:global-shortcut|is_registered",
      "plugin:updater|check",           "plugin:updater|download",
      "plugin:updater|install",         "plugin:updater|download_and_install",
  };
  const std::vector<std::string_view> refused = {
      "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
      "plugin:shell|execute",    "plugin:dialog|ask",        "plugin:dialog|message ",
      "plugin:Dialog|message",   "plugin:",                  "plugin:updater",
  };
  ASSERT_EQ(page_permissions().size(), window_table().size());
  for (const auto& entry : window_table()) {
    SCOPED_TRACE(entry.label);
    for (auto cmd : allowed) EXPECT_TRUE(page_may_call(entry.label, cmd)) << cmd;
    for (auto cmd : refused) EXPECT_FALSE(page_may_call(entry.label, cmd)) << cmd;
    EXPECT_TRUE(page_may_call(entry.label, "get_meetings"));  // the application's own commands
  }
  EXPECT_FALSE(page_may_call("", "plugin:shell|open"));  // the dispatcher maps a missing label to "main"
  EXPECT_FALSE(page_may_call("Main", "plugin:shell|open"));
  EXPECT_TRUE(page_may_call("Main", "get_meetings"));
}

TEST_F(CoreTest, DispatchRefusesAPluginCommandTheCallersWindowMayNotMake) {
  int runs = 0;
  app_.commands().at_once("plugin:autostart|enable", kWindows, [&](CallContext&) -> CommandResult {
    ++runs;
    return OrderedJson(nullptr);
  });
  app_.commands().when_done("plugin:dialog|open", kNothing, [&](CallContext&) -> CommandResult { return OrderedJson("ok"); });
  struct Case {
    std::string_view cmd;
    CallOrigin origin;
    bool runs;
  } cases[] = {
      {"plugin:autostart|enable", CallOrigin{}, false},
      {"plugin:autostart|enable", CallOrigin::page("main"), false},
      {"plugin:autostart|enable", CallOrigin::page("tray-popup"), false},
      {"plugin:autostart|enable", CallOrigin::from_application(), true},
      {"plugin:dialog|open", CallOrigin{}, true},
      {"plugin:dialog|open", CallOrigin::page("recording-panel"), true},
      {"plugin:dialog|open", CallOrigin::page("unknown-window"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.cmd, c.origin.application ? "the application" : c.origin.window));
    std::optional<Reply> got;
    std::mutex mutex;
    // A refusal is answered before dispatch returns, whatever the command's kind.
    EXPECT_TRUE(app_.dispatch(c.cmd, json::object(), [&](Reply r) {
      std::lock_guard lock(mutex);
      got = std::move(r);
    }, c.origin));
    if (!c.runs) {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Reply(std::unexpected(CommandError{ErrorKind::NotPermitted, fmt::format("Command {} not allowed", c.cmd)})));
    }
    app_.wait_idle();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), c.runs);
  }
  EXPECT_EQ(runs, 1);
  // An unknown name stays "not found", whichever window asks.
  EXPECT_FALSE(app_.dispatch("plugin:autostart|nope", json::object(), [](Reply) {}, CallOrigin::page("main")));
}

TEST_F(CoreTest, FailuresInsideHandlersAreAnsweredAndTheAppGoesOn) {
  auto kaput = [](CallContext&) -> CommandResult { throw std::runtime_error("kaput"); };
  app_.commands().at_once("throws", kWindows, kaput);
  app_.commands().when_done("throws_later", kNothing, kaput);
  app_.commands().at_once("throws_in_order", kStore, kaput);
  app_.commands().at_once("throws_odd", kWindows, [](CallContext&) -> CommandResult { throw 42; });
  app_.commands().at_once("fails", kWindows, [](CallContext&) -> CommandResult { return std::unexpected("Bad input"); });
  app_.commands().when_done("needs_key", kNothing,
                            [](CallContext& c) -> CommandResult { return OrderedJson(c.arg<bool>("k")); });
  app_.commands().at_once("ok", kWindows, [](CallContext&) -> CommandResult { return OrderedJson("fine"); });
  app_.commands().at_once("ok_in_order", kStore, [](CallContext&) -> CommandResult { return OrderedJson("fine"); });

  EXPECT_EQ(call("throws"), Reply(std::unexpected("command throws failed unexpectedly: kaput")));
  EXPECT_EQ(call("throws_later"), Reply(std::unexpected("command throws_later failed unexpectedly: kaput")));
  EXPECT_EQ(call("throws_in_order"), Reply(std::unexpected("command throws_in_order failed unexpectedly: kaput")));
  // The failed command does not hold up the next one on the same thing.
  EXPECT_EQ(call("ok_in_order"), Reply(OrderedJson("fine")));
  EXPECT_EQ(call("throws_odd"), Reply(std::unexpected("command throws_odd failed unexpectedly")));
  EXPECT_EQ(call("fails"), Reply(std::unexpected("Bad input")));
  EXPECT_EQ(call("needs_key"),
            Reply(std::unexpected(CommandError{ErrorKind::InvalidInput,
                                               "invalid args `k` for command `needs_key`: command needs_key missing required key k"})));
  EXPECT_EQ(call("ok"), Reply(OrderedJson("fine")));
  // The caught failures were recorded, not fatal.
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".quil" / "crash.log"));
}

// Arguments of any depth arrive from a host's parser (which builds values
// without recursion); a handler that copies or prints them recurses once
// per level, so values deeper than the limit never reach a handler.
TEST_F(CoreTest, ArgumentsNestedBeyondTheLimitAreRefusedBeforeTheHandler) {
  int copies = 0;
  auto copy_options = [&](CallContext& c) -> CommandResult {
    auto options = c.arg<std::optional<json>>("options");  // a deep copy
    ++copies;
    return OrderedJson(compact_json(options.value_or(json())).size());
  };
  app_.commands().at_once("open_now", kWindows, copy_options);
  app_.commands().when_done("open_later", kNothing, copy_options);
  auto nested = [](size_t depth) {
    return fmt::format(R"({{"options":{}{}}})", std::string(depth - 1, '['), std::string(depth - 1, ']'));
  };
  struct Case {
    const char* command;
    size_t depth;  // of the whole argument object
    bool served;
  };
  const Case cases[] = {
      {"open_now", util::kMaxJsonDepth, true},
      {"open_later", util::kMaxJsonDepth, true},
      {"open_now", util::kMaxJsonDepth + 1, false},
      {"open_later", util::kMaxJsonDepth + 1, false},
      {"open_now", 130'000, false},
      {"open_later", 130'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at depth {}", c.command, c.depth));
    // Built the way a host builds it: nlohmann's parser does not recurse.
    json args = json::parse(nested(c.depth));
    copies = 0;
    Reply reply = call(c.command, std::move(args));
    if (c.served) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(copies, 1);
    } else {
      EXPECT_EQ(reply, Reply(std::unexpected(CommandError{
                           ErrorKind::InvalidInput,
                           fmt::format("invalid args for command `{}`: nested deeper than 128 levels", c.command)})));
      EXPECT_EQ(copies, 0);
    }
  }
  EXPECT_EQ(call("open_now", {{"options", {{"title", "次の会議"}}}}), Reply(OrderedJson(24)));
}

TEST_F(CoreTest, AReplyChannelThatThrowsDoesNotEscapeDispatch) {
  app_.commands().at_once("ok", kWindows, [](CallContext&) -> CommandResult { return OrderedJson(1); });
  app_.commands().when_done("ok_later", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(1); });
  app_.commands().at_once("ok_in_order", kStore, [](CallContext&) -> CommandResult { return OrderedJson(1); });
  for (const char* cmd : {"ok", "ok_later", "ok_in_order"}) {
    EXPECT_TRUE(app_.dispatch(cmd, json::object(), [](Reply) { throw std::runtime_error("page gone"); }));
  }
  app_.wait_idle();
  EXPECT_EQ(call("ok"), Reply(OrderedJson(1)));
  EXPECT_EQ(call("ok_in_order"), Reply(OrderedJson(1)));
}

// ---------------------------------------------------------------------------
// Where commands run, with a main loop serving on its own thread

// One call's answer, awaited from any thread.
struct PendingAnswer {
  std::promise<Reply> promise;
  std::future<Reply> future = promise.get_future();
  ReplyFn fn() {
    return [this](Reply r) { promise.set_value(std::move(r)); };
  }
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::optional<Reply> get() {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

class PlacementTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    loop_ = std::thread([this] { run_main_loop(app_); });
    // Work posted before the loop installs itself runs in place; once a
    // post lands on the loop's thread, the loop is serving.
    for (;;) {
      std::promise<std::thread::id> ran;
      app_.post_main([&ran] { ran.set_value(std::this_thread::get_id()); });
      if (ran.get_future().get() == loop_.get_id()) break;
      std::this_thread::yield();
    }
  }
  void TearDown() override {
    app_.request_exit();
    loop_.join();
    app_.wait_idle();
  }
  // Runs f on the main thread and waits for it.
  void on_main(const std::function<void()>& f) { app_.run_on_main(f); }

  std::thread loop_;
};

TEST_F(PlacementTest, OnlyWindowWorkAnsweredAtOnceRunsOnTheMainThread) {
  struct Case {
    const char* cmd;
    CommandKind kind;
    Touches touches;
    bool on_main;
  };
  const Case cases[] = {
      {"window", CommandKind::AtOnce, kWindows, true},
      {"store", CommandKind::AtOnce, kStore, false},
      {"secrets_and_audit", CommandKind::AtOnce, kSecrets | kAudit, false},
      {"plain", CommandKind::AtOnce, kNothing, false},
      {"dialog", CommandKind::WhenDone, kWindows, false},  // waits on the user: never on the main thread
      {"long", CommandKind::WhenDone, kStore, false},
  };
  for (const auto& c : cases) {
    app_.commands().add(c.cmd, c.kind, c.touches,
                        [this](CallContext&) -> CommandResult { return OrderedJson(app_.on_main_thread()); });
  }
  for (const auto& c : cases) {
    // Called from the main thread, as the desktop host calls.
    PendingAnswer from_main;
    bool answered_in_place = false;
    on_main([&] {
      EXPECT_TRUE(app_.dispatch(c.cmd, json::object(), from_main.fn()));
      answered_in_place = from_main.ready();
    });
    EXPECT_EQ(from_main.get(), std::optional<Reply>(OrderedJson(c.on_main))) << c.cmd;
    if (c.on_main) {
      EXPECT_TRUE(answered_in_place) << c.cmd << " is answered before dispatch returns";
    }
    // Called from elsewhere, as the HTTP bridge's thread calls.
    PendingAnswer from_elsewhere;
    EXPECT_TRUE(app_.dispatch(c.cmd, json::object(), from_elsewhere.fn()));
    EXPECT_EQ(from_elsewhere.get(), std::optional<Reply>(OrderedJson(c.on_main))) << c.cmd;
  }
}

TEST_F(PlacementTest, CommandsAnsweredAtOnceTakeEffectInCallOrderOnWhatTheyShare) {
  testing::Gate door;
  std::mutex mutex;
  std::string title = "old";
  app_.commands().at_once("write", kStore, [&](CallContext& c) -> CommandResult {
    door.pass();
    std::lock_guard lock(mutex);
    title = c.arg<std::string>("title");
    return OrderedJson(nullptr);
  });
  app_.commands().at_once("read", kStore | kFiles, [&](CallContext&) -> CommandResult {
    std::lock_guard lock(mutex);
    return OrderedJson(title);
  });
  PendingAnswer wrote, read;
  on_main([&] {
    app_.dispatch("write", {{"title", "new"}}, wrote.fn());
    app_.dispatch("read", json::object(), read.fn());
  });
  // The main thread is free meanwhile, and the read has not overtaken the write.
  on_main([] {});
  EXPECT_FALSE(read.ready());
  door.open();
  EXPECT_EQ(wrote.get(), std::optional<Reply>(OrderedJson(nullptr)));
  EXPECT_EQ(read.get(), std::optional<Reply>(OrderedJson("new")));
}

TEST_F(PlacementTest, ALongCommandHoldsUpNoCallOnOtherThingsAndShutdownWaitsForIt) {
  testing::Gate door;
  std::promise<void> started;
  std::atomic<bool> long_done{false};
  app_.commands().at_once("set_secret", kSecrets | kAudit, [&](CallContext&) -> CommandResult {
    started.set_value();
    door.pass();
    long_done = true;
    return OrderedJson("stored");
  });
  app_.commands().at_once("read_store", kStore, [](CallContext&) -> CommandResult { return OrderedJson("rows"); });
  app_.commands().at_once("show", kWindows, [](CallContext&) -> CommandResult { return OrderedJson("shown"); });
  app_.commands().at_once("read_audit", kStore | kAudit, [&](CallContext&) -> CommandResult {
    return OrderedJson(long_done.load());
  });

  PendingAnswer slow, rows, shown, audit;
  on_main([&] {
    app_.dispatch("set_secret", json::object(), slow.fn());
    app_.dispatch("read_store", json::object(), rows.fn());
    app_.dispatch("show", json::object(), shown.fn());
    app_.dispatch("read_audit", json::object(), audit.fn());
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rows.get(), std::optional<Reply>(OrderedJson("rows")));
  EXPECT_EQ(shown.get(), std::optional<Reply>(OrderedJson("shown")));
  EXPECT_FALSE(slow.ready());
  EXPECT_FALSE(audit.ready());  // shares the audit log with the held one

  // Waiting for the runtime to fall idle waits for the held command and the one queued behind it.
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    app_.wait_idle();
    idle = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(idle);
  door.open();
  waiter.join();
  EXPECT_TRUE(slow.ready());
  EXPECT_TRUE(audit.ready());
  EXPECT_EQ(audit.get(), std::optional<Reply>(OrderedJson(true)));
}

// Background and long work on every thread they have, each held until the
// test lets it go (a service that never answers): page commands of both
// kinds are still answered.
TEST_F(PlacementTest, PageCommandsAreAnsweredWhileBackgroundAndLongWorkFillTheirThreads) {
  testing::Gate never;  // opened only at the end
  constexpr int kHeld = 64;  // more than either lane has threads
  std::atomic<int> ran{0};
  for (int i = 0; i < kHeld; ++i) {
    app_.spawn([&] {
      ran.fetch_add(1);
      never.pass();
    });
    app_.spawn_long([&] {
      ran.fetch_add(1);
      never.pass();
    });
  }
  ASSERT_TRUE(never.await_arrivals(4));
  app_.commands().at_once("get_meetings", kStore, [](CallContext&) -> CommandResult { return OrderedJson("rows"); });
  app_.commands().when_done("ask", kNothing, [](CallContext&) -> CommandResult { return OrderedJson("answer"); });
  PendingAnswer rows, answer;
  app_.dispatch("get_meetings", json::object(), rows.fn());
  app_.dispatch("ask", json::object(), answer.fn());
  EXPECT_EQ(rows.get(), std::optional<Reply>(OrderedJson("rows")));
  EXPECT_EQ(answer.get(), std::optional<Reply>(OrderedJson("answer")));
  EXPECT_LT(ran.load(), 2 * kHeld) << "the queued work is still waiting its turn";
  never.open();
  app_.wait_idle();
  EXPECT_EQ(ran.load(), 2 * kHeld);
}

// A page sends one slow call many times over (a cover look-up per title
// shown), each held by a service that never answers: a few of them run at
// a time, the rest wait their turn, and every other call is answered.
TEST_F(PlacementTest, CallsAnsweredWhenDoneHeldInAnyNumberLeaveEveryOtherCallAnswered) {
  testing::Gate service;  // opened only once the other calls are answered
  constexpr int kCalls = 64;  // more than any lane has threads
  std::atomic<int> started{0};
  app_.commands().when_done("lookup", kNothing, [&](CallContext&) -> CommandResult {
    started.fetch_add(1);
    service.pass();
    return OrderedJson("cover");
  });
  app_.commands().at_once("is_encryption_enabled", kSecrets, [](CallContext&) -> CommandResult { return OrderedJson(false); });
  app_.commands().when_done("post", kStore, [](CallContext&) -> CommandResult { return OrderedJson("posted"); });
  std::vector<std::unique_ptr<PendingAnswer>> lookups;
  for (int i = 0; i < kCalls; ++i) {
    lookups.push_back(std::make_unique<PendingAnswer>());
    app_.dispatch("lookup", json::object(), lookups.back()->fn());
  }
  ASSERT_TRUE(service.await_arrivals(1));
  PendingAnswer cheap, other;
  app_.dispatch("is_encryption_enabled", json::object(), cheap.fn());
  app_.dispatch("post", json::object(), other.fn());
  EXPECT_EQ(cheap.get(), std::optional<Reply>(OrderedJson(false)));
  EXPECT_EQ(other.get(), std::optional<Reply>(OrderedJson("posted")));
  // None of the held ones has ended, so no more than the first few started.
  EXPECT_LE(started.load(), 4);
  for (auto& lookup : lookups) EXPECT_FALSE(lookup->ready());
  service.open();
  for (auto& lookup : lookups) EXPECT_EQ(lookup->get(), std::optional<Reply>(OrderedJson("cover")));
  EXPECT_EQ(started.load(), kCalls);
}

// Work on threads of its own (a finished meeting's follow-up steps) starts
// at once however full the long-work lane is, each held one beside the
// others; quitting waits for it like for the lanes' work and refuses more.
TEST_F(CoreTest, WorkOnThreadsOfItsOwnStartsAtOnceBesideAFullLongLaneAndQuittingWaitsForIt) {
  testing::Gate lane_door;
  testing::Gate own_door;
  constexpr int kLong = 32;  // more than the long-work lane has threads
  constexpr int kOwn = 20;
  std::atomic<int> own_ran{0};
  for (int i = 0; i < kLong; ++i) app_.spawn_long([&] { lane_door.pass(); });
  ASSERT_TRUE(lane_door.await_arrivals(2));
  for (int i = 0; i < kOwn; ++i) {
    app_.spawn_thread("quil-test-own", [&] {
      own_ran.fetch_add(1);
      own_door.pass();
    });
  }
  ASSERT_TRUE(own_door.await_arrivals(kOwn)) << "every one runs at once, none waits for another";
  EXPECT_EQ(app_.pending_tasks(), static_cast<size_t>(kLong + kOwn));
  lane_door.open();
  EXPECT_FALSE(app_.quit_within(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
      << "the held ones are still running";
  app_.spawn_thread("quil-test-own", [&] { own_ran.fetch_add(100); });  // refused once quitting
  own_door.open();
  EXPECT_TRUE(app_.quit_within(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(own_ran.load(), kOwn);
  EXPECT_EQ(app_.pending_tasks(), 0u);
}

TEST_F(CoreTest, QuittingDropsQueuedBackgroundWorkAndWaitsForTheRunningOnlyUntilTheDeadline) {
  testing::Gate door;
  std::atomic<int> started{0};
  std::atomic<int> dropped_unrun{0};
  // A capture whose destruction without a run is counted.
  struct Marker {
    std::atomic<int>* dropped = nullptr;
    bool ran = false;
    ~Marker() {
      if (!ran) dropped->fetch_add(1);
    }
  };
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    auto marker = std::make_shared<Marker>();
    marker->dropped = &dropped_unrun;
    auto task = [&, marker] {
      marker->ran = true;
      started.fetch_add(1);
      door.pass();
    };
    if (i % 2 == 0) {
      app_.spawn(task);
    } else {
      app_.spawn_long(task);
    }
  }
  ASSERT_TRUE(door.await_arrivals(2));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(app_.quit_within(begun + std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  const int running = started.load();
  EXPECT_EQ(app_.pending_tasks(), static_cast<size_t>(running)) << "only what runs is still pending";
  EXPECT_EQ(dropped_unrun.load(), kTasks - running);
  app_.spawn([&] { started.fetch_add(100); });  // refused once quitting
  door.open();
  EXPECT_TRUE(app_.quit_within(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(started.load(), running);
  EXPECT_EQ(app_.pending_tasks(), 0u);
}

// ---------------------------------------------------------------------------
// Events

TEST_F(CoreTest, EventsReachListenersOfTheirNameAndEveryPageSink) {
  std::vector<std::string> heard;
  auto first = app_.listen("recording://started", [&](const json& p) { heard.push_back("first " + p.dump()); });
  app_.listen("recording://started", [&](const json&) { throw std::runtime_error("listener failed"); });
  app_.listen("recording://started", [&](const json& p) { heard.push_back("third " + p.dump()); });
  app_.listen("recording://stopped", [&](const json&) { heard.push_back("stopped"); });
  struct Sent {
    std::string target, event, payload;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent;
  auto sink = app_.add_page_sink([&](const std::string& target, const std::string& event, const std::string& payload) {
    sent.push_back({target, event, payload});
  });
  app_.add_page_sink([](const std::string&, const std::string&, const std::string&) { throw std::runtime_error("x"); });

  app_.emit("recording://started", {{"meeting_id", "m1"}, {"title", "会議"}});
  EXPECT_EQ(heard, (std::vector<std::string>{R"(first {"meeting_id":"m1","title":"会議"})",
                                             R"(third {"meeting_id":"m1","title":"会議"})"}));
  app_.emit_to("floating-bar", "recording://started", 5);
  EXPECT_EQ(sent, (std::vector<Sent>{{"", "recording://started", R"({"meeting_id":"m1","title":"会議"})"},
                                     {"floating-bar", "recording://started", "5"}}));

  heard.clear();
  sent.clear();
  app_.unlisten(first);
  app_.remove_page_sink(sink);
  app_.emit("recording://started", nullptr);
  EXPECT_EQ(heard, std::vector<std::string>{"third null"});
  EXPECT_TRUE(sent.empty());
}

TEST_F(CoreTest, AListenerMayEmitAndListenWhileBeingCalled) {
  std::vector<std::string> heard;
  app_.listen("a", [&](const json&) {
    heard.push_back("a");
    app_.listen("c", [&](const json&) { heard.push_back("c"); });
    app_.emit("b", nullptr);
  });
  app_.listen("b", [&](const json&) { heard.push_back("b"); });
  app_.emit("a", nullptr);
  app_.emit("c", nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b", "c"}));
}

// ---------------------------------------------------------------------------
// Task runtime and main loop

TEST_F(CoreTest, WaitIdleWaitsForEveryTaskIncludingOnesTasksSpawn) {
  std::atomic<int> done = 0;
  for (int i = 0; i < 50; ++i) {
    app_.spawn([&] {
      app_.spawn([&] { done.fetch_add(1); });
      done.fetch_add(1);
    });
  }
  app_.spawn([] { throw std::runtime_error("task failed"); });
  app_.wait_idle();
  EXPECT_EQ(done.load(), 100);
  // The runtime goes on after a failed task.
  app_.spawn([&] { done.fetch_add(1); });
  app_.wait_idle();
  EXPECT_EQ(done.load(), 101);
}

TEST_F(CoreTest, MainLoopRunsPostedWorkInOrderOnItsThreadUntilExit) {
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;  // touched on the main thread only
  std::thread::id ran_on;
  bool worker_saw_main = true;
  run_main_loop(app_, [&] {
    EXPECT_TRUE(app_.on_main_thread());
    app_.spawn([&] {
      worker_saw_main = app_.on_main_thread();
      app_.post_main([&] { order.push_back(1); });
      app_.post_main([&] { throw std::runtime_error("posted work failed"); });
      app_.post_main([&] { order.push_back(2); });
      app_.run_on_main([&] {
        ran_on = std::this_thread::get_id();
        order.push_back(3);
      });
      app_.request_exit();
    });
  });
  app_.wait_idle();
  EXPECT_FALSE(worker_saw_main);
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // With the loop gone, work runs where it is posted instead of waiting forever.
  std::thread::id late;
  app_.spawn([&] { app_.run_on_main([&] { late = std::this_thread::get_id(); }); });
  app_.wait_idle();
  EXPECT_NE(late, std::thread::id{});
  EXPECT_NE(late, main_id);
}

TEST_F(CoreTest, WithoutALoopMainThreadWorkRunsInPlace) {
  EXPECT_TRUE(app_.on_main_thread());
  int ran = 0;
  app_.post_main([&] { ++ran; });
  app_.run_on_main([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  app_.request_exit();  // no host: nothing to end
}

}  // namespace
}  // namespace quil::shell

namespace {

// A state registered early, and one registered after it whose thread keeps
// looking the first up until it is stopped, as the tray's does.
struct EarlyState {
  int value = 7;
};
template <int N>
struct Filler {};
template <int... N>
void manage_fillers(quil::StateRegistry& states, std::integer_sequence<int, N...>) {
  (states.manage(std::make_shared<Filler<N>>()), ...);
}
struct LookingState {
  explicit LookingState(quil::StateRegistry& states)
      : thread([this, &states] {
          while (!stop.load()) {
            EarlyState* early = states.find<EarlyState>();
            if (early == nullptr || early->value != 7) lost.store(true);
          }
        }) {}
  ~LookingState() {
    stop.store(true);
    thread.join();
  }
  std::atomic<bool> stop{false};
  inline static std::atomic<bool> lost{false};
  std::thread thread;
};

}  // namespace

// Ending the registry ends the newest state first: a state's thread that
// looks another up until it is stopped finds the older one still there, and
// never reads a registry that is being taken apart.
TEST(StateRegistry, TheNewestStateEndsFirstWhileTheOlderOnesStay) {
  for (int round = 0; round < 20; ++round) {
    auto states = std::make_unique<quil::StateRegistry>();
    states->manage(std::make_shared<EarlyState>());
    // Enough other states that the table's own order is not the order they came in.
    manage_fillers(*states, std::make_integer_sequence<int, 40>());
    states->manage(std::make_shared<LookingState>(*states));
    states.reset();
  }
  EXPECT_FALSE(LookingState::lost.load());
}
