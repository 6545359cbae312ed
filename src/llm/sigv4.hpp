// AWS Signature Version 4 request signing, and the AWS credentials of the
// process, for the model-runtime calls made without an AWS SDK.
//
// Signing follows the published algorithm for services other than S3: the
// canonical path is the path as sent, percent-encoded once more segment by
// segment; query pairs are sorted by encoded name and value; header values
// are trimmed with inner runs of blanks folded to one; the payload is
// hashed with SHA-256. Everything here is a pure function of its inputs and
// thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace quil::llm {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The process's credentials: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY
// (and AWS_SESSION_TOKEN when set) from the environment; otherwise the
// profile AWS_PROFILE (or "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, or ~/.aws/credentials) with its
// aws_access_key_id, aws_secret_access_key and aws_session_token. The error
// names where it looked, never a value.
std::expected<AwsCredentials, std::string> load_aws_credentials();

// One request as it goes on the wire.
struct SigV4Request {
  std::string_view method;
  std::string_view host;   // as the Host header carries it (with a port when the address has one)
  std::string_view path;   // as sent, already percent-encoded; "" is "/"
  std::string_view query;  // as sent, without "?"
  std::vector<http::Header> headers;  // signed besides host and x-amz-date (and the session token)
  std::string_view body;
};

struct SigV4Scope {
  std::string_view region;
  std::string_view service;
};

// The headers to send with the request so the service accepts it:
// "x-amz-date", "x-amz-security-token" when the credentials carry a token,
// and "authorization".
std::vector<http::Header> sign_v4(const SigV4Request& request, const AwsCredentials& credentials, SigV4Scope scope,
                                  std::chrono::system_clock::time_point at);

// The steps, for checking against published vectors and for servers that
// verify a signature. amz_date is "YYYYMMDDTHHMMSSZ"; every header that is
// to be signed, host and x-amz-date included, is in request.headers.
std::string canonical_request(const SigV4Request& request);
std::string string_to_sign(std::string_view amz_date, SigV4Scope scope, std::string_view canonical);
std::string authorization_value(const SigV4Request& request, const AwsCredentials& credentials, SigV4Scope scope,
                                std::string_view amz_date);
// The derived signing key of a day's scope, as lower-case hex.
std::string signing_key_hex(std::string_view secret, std::string_view date, SigV4Scope scope);

// Lower-case hex of the SHA-256 of data.
std::string sha256_hex(std::string_view data);

}  // namespace quil::llm
