#include "util/mail_domains.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace quil::util {
namespace {

constexpr std::array<std::string_view, 13> kPersonalMailDomainList = {
    "gmail.com",  "yahoo.com", "yahoo.co.jp", "outlook.com",    "hotmail.com", "live.com", "icloud.com",
    "me.com",     "aol.com",   "proton.me",   "protonmail.com", "qq.com",      "163.com",
};

}  // namespace

bool is_personal_mail_domain(std::string_view domain) {
  return std::ranges::find(kPersonalMailDomainList, domain) != kPersonalMailDomainList.end();
}

bool plausible_email(std::string_view raw) {
  for (unsigned char c : raw) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  std::string_view address = trim_ascii(raw);
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !address.ends_with('.');
}

}  // namespace quil::util
