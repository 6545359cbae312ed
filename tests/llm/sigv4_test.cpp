#include "llm/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::llm {
namespace {

// AWS's published Signature Version 4 test suite: example.amazonaws.com,
// region us-east-1, service "service", 2015-08-30T12:36:00Z.
constexpr std::string_view kSuiteDate = "20150830T123600Z";
const AwsCredentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr SigV4Scope kSuiteScope{"us-east-1", "service"};

struct VectorCase {
  const char* name;
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::vector<http::Header> extra_headers;
  std::string_view body;
  std::string_view signed_headers;
  std::string_view signature;
};

TEST(SigV4, PublishedTestVectors) {
  const VectorCase cases[] = {
      {"get-vanilla", "GET", "/", "", {}, "", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "/", "", {}, "", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "/", "Param2=value2&Param1=value1", {}, "", "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-utf8", "GET", "/\xE1\x88\xB4", "", {}, "", "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-header-value-trim", "GET", "/", "", {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "",
       "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded", "POST", "/", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1", "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const auto& c : cases) {
    SigV4Request request{.method = c.method, .host = "example.amazonaws.com", .path = c.path, .query = c.query,
                         .headers = c.extra_headers, .body = c.body};
    request.headers.push_back({"Host", "example.amazonaws.com"});
    request.headers.push_back({"X-Amz-Date", std::string(kSuiteDate)});
    EXPECT_EQ(authorization_value(request, kSuiteCredentials, kSuiteScope, kSuiteDate),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.signed_headers, c.signature))
        << c.name;
  }
}

TEST(SigV4, StepsOfTheVanillaRequestAndTheDerivedKey) {
  SigV4Request request{.method = "GET", .host = "example.amazonaws.com", .path = "/", .query = "", .headers = {}, .body = ""};
  request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", std::string(kSuiteDate)}};
  std::string canonical = canonical_request(request);
  EXPECT_EQ(canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(string_to_sign(kSuiteDate, kSuiteScope, canonical),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  // The signing-key example of the AWS documentation (IAM, us-east-1).
  EXPECT_EQ(signing_key_hex(kSuiteCredentials.secret_access_key, "20150830", {"us-east-1", "iam"}),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4, AnEncodedPathSegmentIsEncodedAgainAndTheTokenIsSigned) {
  AwsCredentials with_token = kSuiteCredentials;
  with_token.session_token = "token-1";
  SigV4Request request{.method = "POST", .host = "127.0.0.1:8080", .path = "/model/a.b-v1%3A0/converse",
                       .query = "", .headers = {{"content-type", "application/json"}}, .body = "{}"};
  auto at = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) + std::chrono::minutes(36);
  auto added = sign_v4(request, with_token, {"ap-northeast-1", "bedrock"}, at);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].name, "x-amz-date");
  EXPECT_EQ(added[0].value, "20150830T123600Z");
  EXPECT_EQ(added[1].value, "token-1");
  EXPECT_NE(added[2].value.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"), std::string::npos)
      << added[2].value;
  SigV4Request as_received = request;
  as_received.headers.push_back({"Host", "127.0.0.1:8080"});
  as_received.headers.push_back(added[0]);
  as_received.headers.push_back(added[1]);
  EXPECT_NE(canonical_request(as_received).find("\n/model/a.b-v1%253A0/converse\n"), std::string::npos);
  EXPECT_EQ(authorization_value(as_received, with_token, {"ap-northeast-1", "bedrock"}, "20150830T123600Z"),
            added[2].value);
}

class AwsCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"}) {
      env_.unset(name);
    }
    env_.set("HOME", home_.path().string());
    env_.set("AWS_SHARED_CREDENTIALS_FILE", (home_.path() / "credentials").string());
    std::ofstream(home_.path() / "credentials") << "# comment\n[default]\naws_access_key_id = FILEID\n"
                                                   "aws_secret_access_key = filesecret\n\n[work]\n"
                                                   "aws_access_key_id=WORKID\naws_secret_access_key=worksecret\n"
                                                   "aws_session_token = worktoken\n";
  }
  testing::ScopedEnv env_;
  testing::TempDir home_;
};

TEST_F(AwsCredentialsTest, EnvironmentFirstThenTheFilesProfile) {
  auto from_file = load_aws_credentials();
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->access_key_id, "FILEID");
  EXPECT_EQ(from_file->secret_access_key, "filesecret");
  EXPECT_EQ(from_file->session_token, std::nullopt);

  env_.set("AWS_PROFILE", "work");
  auto work = load_aws_credentials();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->access_key_id, "WORKID");
  EXPECT_EQ(work->session_token, "worktoken");

  env_.set("AWS_ACCESS_KEY_ID", "ENVID");
  env_.set("AWS_SECRET_ACCESS_KEY", "envsecret");
  auto from_env = load_aws_credentials();
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->access_key_id, "ENVID");
  EXPECT_EQ(from_env->session_token, std::nullopt);

  env_.unset("AWS_ACCESS_KEY_ID");
  env_.set("AWS_PROFILE", "missing");
  auto none = load_aws_credentials();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("\"missing\""), std::string::npos) << none.error();
  EXPECT_EQ(none.error().find("envsecret"), std::string::npos);
}

}  // namespace
}  // namespace quil::llm
