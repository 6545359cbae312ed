// Mail addresses and consumer web-mail domains: whether a text can be an
// address the program writes to, and whether a domain says nothing of the
// company its owner works for, so company and own-domain reads leave it
// out. Every feature asks these. Safe from any thread.
#pragma once

#include <string_view>

namespace quil::util {

// Whether domain (already lower-cased, compared whole and byte for byte)
// belongs to a consumer web-mail service: Gmail, Yahoo Mail (global and
// Japan), Outlook, Hotmail, Live, iCloud and its older me.com, AOL, Proton
// Mail (proton.me and protonmail.com), QQ Mail and NetEase 163.
bool is_personal_mail_domain(std::string_view domain);

// Whether an address can be written to: after trimming surrounding white
// space, a non-empty part before its first "@", a "." in the domain after
// it, a domain not starting with "." and no trailing "."; no control
// character other than a tab anywhere (a line break would let an address
// start a header of its own in the mail built from it).
bool plausible_email(std::string_view address);

}  // namespace quil::util
