#include "signals/language.hpp"

#include <cstdio>  // before CLD2's header, which uses FILE without it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <utility>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::signals {
namespace {

// CLD2's two-letter codes (and its two tagged ones) with their ISO 639-3
// codes. Macrolanguages keep their macro code, but Chinese, which CLD2
// reads from Mandarin text, is "cmn"; CLD2's "no" is Bokmål.
constexpr std::array<std::pair<std::string_view, std::string_view>, 153> kCld2ToIso6393 = {{
    {"aa", "aar"}, {"ab", "abk"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"ar", "ara"}, {"as", "asm"},
    {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"}, {"bg", "bul"}, {"bh", "bih"}, {"bi", "bis"},
    {"bn", "ben"}, {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"co", "cos"}, {"cs", "ces"},
    {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"}, {"el", "ell"},
    {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"},
    {"fj", "fij"}, {"fo", "fao"}, {"fr", "fra"}, {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"},
    {"gn", "grn"}, {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"}, {"hi", "hin"}, {"hr", "hrv"}, {"ht", "hat"},
    {"hu", "hun"}, {"hy", "hye"}, {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"}, {"ig", "ibo"}, {"ik", "ipk"},
    {"is", "isl"}, {"it", "ita"}, {"iu", "iku"}, {"iw", "heb"}, {"ja", "jpn"}, {"jw", "jav"}, {"ka", "kat"},
    {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"ks", "kas"}, {"ku", "kur"},
    {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"}, {"lg", "lug"}, {"ln", "lin"}, {"lo", "lao"}, {"lt", "lit"},
    {"lv", "lav"}, {"mg", "mlg"}, {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"},
    {"ms", "msa"}, {"mt", "mlt"}, {"my", "mya"}, {"na", "nau"}, {"ne", "nep"}, {"nl", "nld"}, {"nn", "nno"},
    {"no", "nob"}, {"nr", "nbl"}, {"ny", "nya"}, {"oc", "oci"}, {"om", "orm"}, {"or", "ori"}, {"os", "oss"},
    {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"rm", "roh"}, {"rn", "run"},
    {"ro", "ron"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sd", "snd"}, {"sg", "sag"}, {"si", "sin"},
    {"sk", "slk"}, {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"}, {"so", "som"}, {"sq", "sqi"}, {"sr", "srp"},
    {"sr-ME", "cnr"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"},
    {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"}, {"tl", "tgl"}, {"tn", "tsn"},
    {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"}, {"tw", "twi"}, {"ug", "uig"}, {"uk", "ukr"},
    {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"}, {"vi", "vie"}, {"vo", "vol"}, {"wo", "wol"}, {"xh", "xho"},
    {"yi", "yid"}, {"yo", "yor"}, {"za", "zha"}, {"zh", "cmn"}, {"zh-Hant", "cmn"}, {"zu", "zul"},
}};

// The six languages the records name by their short codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kShortCodes = {{
    {"eng", "en"}, {"jpn", "ja"}, {"spa", "es"}, {"por", "pt"}, {"kor", "ko"}, {"cmn", "zh"},
}};

bool lower_ascii_word(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::optional<std::string> iso639_3_of_cld2(std::string_view code) {
  for (const auto& [cld2, iso] : kCld2ToIso6393) {
    if (cld2 == code) return std::string(iso);
  }
  // CLD2's other languages carry their three-letter codes already ("ceb",
  // "haw", "hmn"); "un" and the script guesses ("xx-Latn") name none.
  if (code.size() == 3 && lower_ascii_word(code)) return std::string(code);
  return std::nullopt;
}

std::optional<std::string> detect_language(std::string_view text) {
  const std::string trimmed = util::utf8_sanitize(util::trim_white_space(text));
  if (util::utf8_length(trimmed) <= 7) return std::nullopt;
  // The extended call tells how many letters it read: the plain ones
  // answer English even for digits and punctuation alone.
  const CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language language3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::Language language = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      trimmed.data(), static_cast<int>(trimmed.size()), true, &hints, 0, language3, percent3, scores3, nullptr,
      &text_bytes, &reliable, &valid_prefix);
  // No letters, or letters that read as no language ("zzzzzzzz qqqqqqq"):
  // no guess. Calling those English would put them in the English lists.
  if (text_bytes == 0 || language == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  auto iso = iso639_3_of_cld2(CLD2::LanguageCode(language));
  if (!iso) return std::nullopt;
  for (const auto& [long_code, short_code] : kShortCodes) {
    if (*iso == long_code) return std::string(short_code);
  }
  return iso;
}

}  // namespace quil::signals
