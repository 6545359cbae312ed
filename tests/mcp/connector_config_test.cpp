// The connector configuration the settings page shows: the path of quil-mcp
// beside the program and the entry a user pastes into their assistant.
#include <gtest/gtest.h>

#include "mcp/commands.hpp"
#include "mcp/connector_config.hpp"
#include "shell/core.hpp"

namespace quil::mcp {
namespace {

TEST(ConnectorConfig, PointsAtQuilMcpBesideTheProgram) {
  auto config = connector_config_for("/opt/Quil/bin/quil");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->binary_path, "/opt/Quil/bin/quil-mcp");
  EXPECT_EQ(config->config_json,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quil\": {\n"
            "      \"command\": \"/opt/Quil/bin/quil-mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(compact_json(to_json(*config)).substr(0, 40), R"({"binary_path":"/opt/Quil/bin/quil-mcp",)");
}

TEST(ConnectorConfig, EscapesOnlyInsideTheJsonText) {
  auto quoted = connector_config_for("/home/a/\"Quil\" 会議\\bin/quil");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->binary_path, "/home/a/\"Quil\" 会議\\bin/quil-mcp");
  EXPECT_NE(quoted->config_json.find(R"("command": "/home/a/\"Quil\" 会議\\bin/quil-mcp")"), std::string::npos);

  auto raw = connector_config_for("/home/a/\xFF\xFE/quil");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->binary_path, "/home/a/\xEF\xBF\xBD\xEF\xBF\xBD/quil-mcp");
  EXPECT_NE(raw->config_json.find("/home/a/\xEF\xBF\xBD\xEF\xBF\xBD/quil-mcp"), std::string::npos);

  auto bare = connector_config_for("quil");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "current_exe has no parent directory");
}

TEST(ConnectorConfig, TheCommandAnswersForTheRunningProgram) {
  shell::CommandTable table;
  register_commands(table);
  const shell::Command* command = table.find("get_mcp_connector_config");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->kind, shell::CommandKind::AtOnce);
  shell::App app;
  const nlohmann::json no_args = nlohmann::json::object();
  shell::CallContext context(app, "get_mcp_connector_config", no_args);
  auto answer = command->handler(context);
  ASSERT_TRUE(answer) << answer.error();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  EXPECT_EQ((*answer)["binary_path"], (self.parent_path() / "quil-mcp").string());
  EXPECT_EQ(*answer, to_json(*get_mcp_connector_config()));
}

}  // namespace
}  // namespace quil::mcp
