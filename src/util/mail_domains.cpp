#include "util/mail_domains.hpp"

#include <algorithm>
#include <array>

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

}  // namespace quil::util
