// Handing a meeting to the user's own tools: the mailto address for the
// mail program, and the clipboard of a private X server, read back by
// another client as a pasting program would.
#include "share/handoff.hpp"

#include <gtest/gtest.h>

#include "pal/x11_keys.hpp"
#include "share/commands.hpp"
#include "shell/core.hpp"
#include "support/refusal_kinds.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace quil::share {
namespace {

TEST(ShareViaEmail, SubjectBodyAndRecipientAreEncodedSoNothingCanAddAHeader) {
  const struct {
    const char* to;
    const char* subject;
    const char* body;
    const char* expected;
  } cases[] = {
      {"a@example.com", "週次 定例", "1行目\n2行目\r\n", "mailto:a@example.com?subject=%E9%80%B1%E6%AC%A1%20%E5%AE%9A%E4%BE%8B&body=1%E8%A1%8C%E7%9B%AE%0A2%E8%A1%8C%E7%9B%AE%0D%0A"},
      {"", "", "", "mailto:?subject=&body="},
      {"a@example.com", "a-b.c_d~e", "/?@&", "mailto:a@example.com?subject=a-b.c_d~e&body=%2F%3F%40%26"},
      // A recipient cannot smuggle in a header, a second recipient or a body.
      {"a@example.com?bcc=spy@example.com&body=x", "s", "b",
       "mailto:a@example.com%3Fbcc%3Dspy@example.com%26body%3Dx?subject=s&body=b"},
      {"a@example.com,b@example.com", "s", "b", "mailto:a@example.com%2Cb@example.com?subject=s&body=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_via_email(c.to, c.subject, c.body), c.expected) << c.to;
}

// First of the clipboard's tests: the program keeps the clipboard it opened
// once, and this one must find none open yet.
TEST(CopyToClipboard, ADesktopWithoutAClipboardIsAPartThisStartHasNot) {
  quil::testing::ScopedEnv env;
  env.unset("DISPLAY");
  shell::App app;
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {{"no X11 session", "copy_to_clipboard", {{"text", "https://quil.app/s/x"}}, ErrorKind::NotConfigured, "unavailable"}});
}

TEST(CopyToClipboard, TheTextIsOnTheClipboardForAnotherProgramToPaste) {
  if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "no Xvfb";
  quil::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  quil::testing::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());
  // Xvfb resets whenever its last client leaves: this one stays, and reads.
  auto reader = pal::open_x11_clipboard();
  ASSERT_TRUE(reader.has_value()) << reader.error();

  shell::App app;
  register_commands(app.commands());
  for (const std::string text : {"https://quil.app/s/0123456789abcdef0123456789abcdef", "", "二行の\n文字"}) {
    std::optional<shell::Reply> reply;
    ASSERT_TRUE(app.dispatch("copy_to_clipboard", {{"text", text}}, [&](shell::Reply r) { reply = std::move(r); }));
    app.wait_idle();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error();
    EXPECT_EQ(**reply, nullptr);
    auto pasted = (*reader)->read_text();
    ASSERT_TRUE(pasted.has_value()) << pasted.error();
    // An empty text leaves the clipboard without an owner, as nothing copied.
    EXPECT_EQ(pasted->value_or(""), text);
  }
  std::optional<shell::Reply> refused;
  ASSERT_TRUE(app.dispatch("copy_to_clipboard", nlohmann::json::object(), [&](shell::Reply r) { refused = std::move(r); }));
  app.wait_idle();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error().text(),
            "invalid args `text` for command `copy_to_clipboard`: command copy_to_clipboard missing required key text");
}

}  // namespace
}  // namespace quil::share
