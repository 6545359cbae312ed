// The pages compiled into the program come back byte for byte with the
// right type, every file they load is among them, and the policy they are
// served with allows no evaluated script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "shell/assets.hpp"
#include "support/app_data.hpp"

namespace quil::shell {
namespace {

namespace fs = std::filesystem;

fs::path ui_dir() {
  const char* source = std::getenv("QUIL_TEST_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "ui";
}

// Every page file as its asset path ("/lib/dom.js").
std::map<std::string, fs::path> ui_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(ui_dir())) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    files["/" + entry.path().lexically_relative(ui_dir()).generic_string()] = entry.path();
  }
  return files;
}

std::string expected_mime(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "" : it->second;
}

TEST(EmbeddedAssets, EveryPageFileRoundTripsWithItsType) {
  auto assets = embedded_assets();
  auto files = ui_files();
  ASSERT_TRUE(files.contains("/index.html"));
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    auto asset = assets(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->body, testing::read_file(file));
    std::string mime = expected_mime(file);
    if (!mime.empty()) {
      EXPECT_EQ(asset->mime, mime);
    }
  }
}

TEST(EmbeddedAssets, RootIsTheMainPage) {
  auto assets = embedded_assets();
  auto root = assets("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->body, testing::read_file(ui_dir() / "index.html"));
  EXPECT_EQ(root->mime, "text/html; charset=utf-8");
}

TEST(EmbeddedAssets, UnknownPathsAreMissing) {
  auto assets = embedded_assets();
  for (const char* path : {"", "index.html", "/nope.html", "/index.htm", "/index.html/", "//index.html",
                           "/../ui/index.html", "/lib", "/INDEX.HTML", "/index.html?x=1"}) {
    EXPECT_FALSE(assets(path).has_value()) << path;
  }
}

// A page that names a file the build did not embed fails to load in the
// application, so every local reference must resolve.
TEST(EmbeddedAssets, EveryLocalReferenceOfThePagesIsEmbedded) {
  auto assets = embedded_assets();
  // src="/x" and href="/x" in pages; import ... from "./x" and import("./x") in scripts.
  const std::regex attribute(R"re((?:src|href)="(/[^"?#]*)")re");
  const std::regex import(R"re((?:from\s+|import\s*\(\s*)"(\.{1,2}/[^"]+)")re");
  size_t checked = 0;
  for (const auto& [path, file] : ui_files()) {
    const std::string text = testing::read_file(file);
    for (std::sregex_iterator it(text.begin(), text.end(), attribute), end; it != end; ++it) {
      std::string target = (*it)[1];
      EXPECT_TRUE(assets(target).has_value()) << path << " names " << target;
      ++checked;
    }
    for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it) {
      std::string target = (*it)[1];
      std::string resolved = (fs::path(path).parent_path() / target).lexically_normal().generic_string();
      EXPECT_TRUE(assets(resolved).has_value()) << path << " imports " << target;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);
}

TEST(ContentSecurityPolicy, AllowsOnlyOwnScriptsAndNoEval) {
  std::string csp(content_security_policy());
  EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos);
  EXPECT_NE(csp.find("default-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' quil-rec:"), std::string::npos);
  // Each directive once, so no later one silently loses.
  std::set<std::string> seen;
  const std::regex directive(R"((?:^|;\s*)([a-z-]+))");
  for (std::sregex_iterator it(csp.begin(), csp.end(), directive), end; it != end; ++it) {
    EXPECT_TRUE(seen.insert((*it)[1]).second) << (*it)[1];
  }
  EXPECT_TRUE(seen.contains("img-src") && seen.contains("connect-src") && seen.contains("font-src"));
}

}  // namespace
}  // namespace quil::shell
