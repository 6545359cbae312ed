#include "screen_recorder/screen_ocr.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <tesseract/capi.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "pal/lazy_library.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::screen_recorder {
namespace {

constexpr size_t kMaxNameLines = 30;
constexpr size_t kMaxScreenTextLines = 80;
constexpr size_t kMaxNameChars = 40;

double three_decimals(double value) { return std::round(value * 1000) / 1000; }

// A letter or combining mark: any non-ASCII character counts (kana, kanji,
// accented Latin), as do ASCII letters; digits and punctuation do not.
bool has_letter(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x80 || std::isalpha(ch)) return true;
  }
  return false;
}

// Tesseract (and the image libraries beneath it) is opened by the first
// frame read; its C interface, so the calls go through plain pointers.
#define QUIL_TESS_CALLS(X)                                                                          \
  X(TessBaseAPICreate) X(TessBaseAPIDelete) X(TessBaseAPIInit2) X(TessBaseAPIEnd) X(TessBaseAPIClear) \
  X(TessBaseAPISetPageSegMode) X(TessBaseAPISetImage) X(TessBaseAPIRecognize) X(TessBaseAPIGetIterator) \
  X(TessResultIteratorDelete) X(TessResultIteratorNext) X(TessResultIteratorGetUTF8Text)              \
  X(TessResultIteratorConfidence) X(TessResultIteratorGetPageIteratorConst) X(TessPageIteratorBoundingBox) \
  X(TessDeleteText)
QUIL_LAZY_LIBRARY(TessCalls, QUIL_TESS_CALLS, "libtesseract.so.5")

struct TessDeleter {
  const TessCalls* calls;
  void operator()(TessBaseAPI* api) const {
    calls->TessBaseAPIEnd(api);
    calls->TessBaseAPIDelete(api);
  }
};
using TessHandle = std::unique_ptr<TessBaseAPI, TessDeleter>;

struct TessIteratorDeleter {
  const TessCalls* calls;
  void operator()(TessResultIterator* it) const { calls->TessResultIteratorDelete(it); }
};

struct TessTextDeleter {
  const TessCalls* calls;
  void operator()(char* text) const { calls->TessDeleteText(text); }
};

const TessCalls* tess_calls() {
  const auto& lib = TessCalls_load();
  if (!lib) {
    static std::once_flag told;
    std::call_once(told, [&] { util::logger("quil::screen_recorder")->warn("on-screen text is unavailable: {}", lib.error()); });
    return nullptr;
  }
  return &*lib;
}

TessBaseAPI* thread_recogniser(const TessCalls& t) {
  thread_local TessHandle api{nullptr, TessDeleter{&t}};
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    TessHandle made(t.TessBaseAPICreate(), TessDeleter{&t});
    if (made && t.TessBaseAPIInit2(made.get(), nullptr, "jpn+eng", tesseract::OEM_LSTM_ONLY) == 0) api = std::move(made);
  }
  return api.get();
}

}  // namespace

std::vector<OcrObservation> recognise_text(const BgraFrame& frame) {
  std::vector<OcrObservation> lines;
  const TessCalls* t = tess_calls();
  if (t == nullptr) return lines;
  TessBaseAPI* api = thread_recogniser(*t);
  if (api == nullptr || frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0) return lines;
  t->TessBaseAPISetPageSegMode(api, tesseract::PSM_AUTO);
  // The recogniser reads grey levels: handing it one byte a pixel spares it
  // a copy and a conversion of the 4-byte frame. The buffer is kept for
  // the thread's next frame.
  thread_local std::vector<uint8_t> grey;
  grey.resize(static_cast<size_t>(frame.width) * frame.height);
  for (int row = 0; row < frame.height; ++row) {
    const uint8_t* in = frame.pixels + static_cast<size_t>(row) * frame.stride;
    uint8_t* out = grey.data() + static_cast<size_t>(row) * frame.width;
    for (int col = 0; col < frame.width; ++col, in += 4) {
      out[col] = static_cast<uint8_t>((in[0] * 29u + in[1] * 150u + in[2] * 77u) >> 8);  // B, G, R
    }
  }
  t->TessBaseAPISetImage(api, grey.data(), frame.width, frame.height, 1, frame.width);
  if (t->TessBaseAPIRecognize(api, nullptr) != 0) {
    t->TessBaseAPIClear(api);
    return lines;
  }
  std::unique_ptr<TessResultIterator, TessIteratorDeleter> it(t->TessBaseAPIGetIterator(api), TessIteratorDeleter{t});
  if (!it) return lines;
  do {
    std::unique_ptr<char, TessTextDeleter> text(t->TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE), TessTextDeleter{t});
    if (!text) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    const TessPageIterator* page = t->TessResultIteratorGetPageIteratorConst(it.get());
    if (!t->TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
    OcrObservation line;
    line.text = std::string(util::trim_white_space(util::utf8_sanitize(text.get())));
    line.confidence = t->TessResultIteratorConfidence(it.get(), tesseract::RIL_TEXTLINE) / 100.0f;
    line.x = double(left) / frame.width;
    line.w = double(right - left) / frame.width;
    line.h = double(bottom - top) / frame.height;
    line.y = 1.0 - double(bottom) / frame.height;
    lines.push_back(std::move(line));
  } while (t->TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
  it.reset();
  t->TessBaseAPIClear(api);
  // A recognition allocates and frees some tens of megabytes; without this
  // the freed pages stay with the process and a long recording's resident
  // memory keeps what its largest page needed.
  malloc_trim(0);
  return lines;
}

double highlight_ratio(const BgraFrame& frame, const OcrObservation& box) {
  if (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0) return 0;
  const double cx = box.x + box.w / 2;
  const double cy = 1 - (box.y + box.h / 2);
  const double half_w = std::min(2.5 * box.w, 1.0) / 2;
  const double half_h = std::min(6 * box.h, 1.0) / 2;
  const double x0 = std::max(cx - half_w, 0.0), x1 = std::min(cx + half_w, 1.0);
  const double y0 = std::max(cy - half_h, 0.0), y1 = std::min(cy + half_h, 1.0);
  int samples = 0, hits = 0;
  auto sample = [&](double x, double y) {
    const int col = std::clamp(static_cast<int>(frame.width * x), 0, frame.width - 1);
    const int row = std::clamp(static_cast<int>(frame.height * y), 0, frame.height - 1);
    const uint8_t* p = frame.pixels + static_cast<size_t>(row) * frame.stride + static_cast<size_t>(col) * 4;
    const double b = p[0], g = p[1], r = p[2];
    ++samples;
    const double high = std::max({b, g, r}), low = std::min({b, g, r});
    const bool blue = b > g && b > 1.4 * r;
    const bool green = g > 1.4 * r && g > 1.1 * b;
    if (high > 90 && high - low > 60 && (blue || green)) ++hits;
  };
  for (int i = 0; i <= 40; ++i) {
    const double f = i / 40.0;
    sample(x0 + f * (x1 - x0), y0);
    sample(x0 + f * (x1 - x0), y1);
    sample(x0, y0 + f * (y1 - y0));
    sample(x1, y0 + f * (y1 - y0));
  }
  return samples == 0 ? 0 : three_decimals(double(hits) / samples);
}

std::optional<std::string> ocr_names_line(const BgraFrame& frame, std::span<const OcrObservation> lines,
                                          int64_t t_ms) {
  nlohmann::json items = nlohmann::json::array();
  for (size_t i = 0; i < lines.size() && i < kMaxNameLines; ++i) {
    const OcrObservation& line = lines[i];
    const size_t chars = util::utf8_length(line.text);
    if (chars < 1 || chars > kMaxNameChars || !has_letter(line.text)) continue;
    items.push_back({{"t", line.text},
                     {"x", three_decimals(line.x)},
                     {"y", three_decimals(line.y)},
                     {"w", three_decimals(line.w)},
                     {"h", three_decimals(line.h)},
                     {"hl", highlight_ratio(frame, line)}});
  }
  if (items.empty()) return std::nullopt;
  return nlohmann::json{{"t_ms", t_ms}, {"items", std::move(items)}}.dump();
}

std::optional<std::string> screen_text_line(std::span<const OcrObservation> lines, int64_t t_ms) {
  std::string text;
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < lines.size() && i < kMaxScreenTextLines; ++i) {
    if (lines[i].text.empty()) continue;
    if (count > 0) text += '\n';
    text += lines[i].text;
    sum += lines[i].confidence;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return nlohmann::json{{"t_ms", t_ms}, {"text", text}, {"conf", three_decimals(sum / count)}}.dump();
}

void append_sidecar_line(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)util::write_all(fd, line + "\n");
  ::close(fd);
}

}  // namespace quil::screen_recorder
