#include "screen_recorder/sidecars.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::screen_recorder {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;

JsonRead<int64_t> read_sidecar_millis(JsonReader& in) {
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_number_integer() &&
      (!value->is_number_unsigned() || value->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
    return value->get<int64_t>();
  }
  return std::unexpected(in.error_here("invalid type, expected i64"));
}

JsonRead<float> read_sidecar_float(JsonReader& in) {
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (!value->is_number()) return std::unexpected(in.error_here("invalid type, expected f32"));
  return value->get<float>();
}

JsonRead<OcrItem> read_ocr_item(JsonReader& in) {
  static const std::array<JsonField<OcrItem>, 2> fields = {{
      {"t", "", true, util::read_member<&OcrItem::t>},
      {"hl", "", false, [](JsonReader& r, OcrItem& i) { return assign(i.hl, read_sidecar_float(r)); }},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct OcrItem", ""});
}

JsonRead<OcrNamesRow> read_ocr_names_row(JsonReader& in) {
  static const std::array<JsonField<OcrNamesRow>, 2> fields = {{
      {"t_ms", "", true, [](JsonReader& r, OcrNamesRow& row) { return assign(row.t_ms, read_sidecar_millis(r)); }},
      {"items", "", true,
       [](JsonReader& r, OcrNamesRow& row) { return assign(row.items, util::read_list<OcrItem>(r, read_ocr_item)); }},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct OcrNamesRow", "struct OcrNamesRow with 2 elements"});
}

JsonRead<ScreenTextRow> read_screen_text_row(JsonReader& in) {
  static const std::array<JsonField<ScreenTextRow>, 3> fields = {{
      {"t_ms", "", true, [](JsonReader& r, ScreenTextRow& row) { return assign(row.t_ms, read_sidecar_millis(r)); }},
      {"text", "", true, util::read_member<&ScreenTextRow::text>},
      {"conf", "", false, [](JsonReader& r, ScreenTextRow& row) { return assign(row.conf, read_sidecar_float(r)); }},
  }};
  return util::read_record(in, fields,
                           util::JsonRecordForm{"struct ScreenTextRow", "struct ScreenTextRow with 3 elements"});
}

// The rows of <recording's folder>/video/<stem><suffix>, read line by line
// with read_row; none when the file is absent or holds no valid line.
template <class Row, class ReadRow>
std::optional<std::vector<Row>> load_sidecar_rows(const std::filesystem::path& recording, std::string_view suffix,
                                                  ReadRow read_row) {
  const std::string stem = recording.stem().string();
  if (stem.empty() || !util::is_valid_utf8(stem) || !recording.has_parent_path()) return std::nullopt;
  std::ifstream in(recording.parent_path() / "video" / (stem + std::string(suffix)), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  std::vector<Row> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (util::trim_white_space(line).empty()) continue;
    if (auto row = util::read_whole(line, read_row)) rows.push_back(std::move(*row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace

std::optional<std::vector<OcrNamesRow>> load_ocr_names_sidecar(const std::filesystem::path& recording) {
  return load_sidecar_rows<OcrNamesRow>(recording, ".ocr-names.jsonl", read_ocr_names_row);
}

std::optional<std::vector<ScreenTextRow>> load_screen_text_sidecar(const std::filesystem::path& recording) {
  return load_sidecar_rows<ScreenTextRow>(recording, ".screen-text.jsonl", read_screen_text_row);
}

std::string screen_time_stamp(int64_t t_ms) {
  const int64_t ms = t_ms < 0 ? 0 : t_ms;
  return fmt::format("[{:02}:{:02}]", ms / 60'000, (ms / 1'000) % 60);
}

}  // namespace quil::screen_recorder
