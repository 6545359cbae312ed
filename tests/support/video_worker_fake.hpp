// A loopback stand-in of the video signing service and the object store
// behind its signed URLs, for the video cloud tests.
//
//   POST   /presign-put {"meeting_id","size"}  -> {"url": <signed PUT URL>, "r2_key"}
//   GET    /presign-get?meeting_id=<id>         -> {"url": <signed GET URL>}, 404 without an object
//   DELETE /object {"meeting_id"}               -> 204, or 404 without an object
//   PUT    /store/<key>?expires=..&sig=..       -> 200 once the whole body is read
//   GET    /store/<key>?expires=..&sig=..       -> the object; Range answers 206 with the slice
//
// The signing service's routes take only "Authorization: Bearer <token>"
// with a token the identity fake holds valid (else 401). Signed URLs
// expire after the URL lifetime (403 afterwards) and a wrong signature is
// refused with 403. Upload bodies are read as they arrive, so a large one
// costs no memory here: an object above keep_bytes keeps only its size and
// a checksum of its bytes. Every route counts its requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/identity_fake.hpp"

namespace quil::testing {

class VideoWorkerFake {
 public:
  struct StoredObject {
    uint64_t size = 0;
    uint64_t checksum = 0;  // FNV-1a 64 of every byte
    std::optional<std::string> bytes;  // only while size <= keep_bytes
    std::string content_type;
  };

  explicit VideoWorkerFake(const IdentityFake& identity, uint64_t keep_bytes = 1 << 20);
  ~VideoWorkerFake();
  VideoWorkerFake(const VideoWorkerFake&) = delete;
  VideoWorkerFake& operator=(const VideoWorkerFake&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // How long signed URLs stay valid (default 10 minutes).
  void set_url_lifetime(std::chrono::milliseconds lifetime);
  // The next n signed URLs are issued already expired.
  void expire_next_urls(int n);
  // Every signed URL from now on carries a wrong signature.
  void spoil_signatures(bool spoiled);
  // Upload bodies are read at most this fast (0: as fast as they come).
  void throttle_uploads(uint64_t bytes_per_sec);
  // Uploads are never read nor answered (until the fake stops).
  void stall_uploads(bool stalled);
  // presign-put answers with this URL instead of a signed one (empty: signed).
  void answer_put_url(std::string url);

  // The key the fake gives a meeting's object.
  static std::string key_of(const std::string& meeting_id);
  std::optional<StoredObject> object(const std::string& meeting_id) const;
  void put_object(const std::string& meeting_id, std::string bytes);
  // The object vanishes on the service's side (an expiry, a removal there).
  void remove_object(const std::string& meeting_id);

  // Requests received on "METHOD /route" ("PUT /store", "GET /store", ...).
  size_t count(const std::string& route) const;
  // Tokens seen in Authorization headers of the store's URLs (should be none).
  size_t store_requests_with_authorization() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The checksum the fake keeps of an object's bytes.
uint64_t video_checksum(std::string_view bytes);

}  // namespace quil::testing
