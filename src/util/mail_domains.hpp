// Consumer web-mail domains: an address on one says nothing of the company
// its owner works for, so company and own-domain reads leave them out.
// Every feature asks this one list. Safe from any thread.
#pragma once

#include <string_view>

namespace quil::util {

// Whether domain (already lower-cased, compared whole and byte for byte)
// belongs to a consumer web-mail service: Gmail, Yahoo Mail (global and
// Japan), Outlook, Hotmail, Live, iCloud and its older me.com, AOL, Proton
// Mail (proton.me and protonmail.com), QQ Mail and NetEase 163.
bool is_personal_mail_domain(std::string_view domain);

}  // namespace quil::util
