#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/reset_mail.hpp"
#include "storage/db.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// POST /api/v1/forgot {"username": name or e-mail address}: always 201 {"sent":"maybe"}. The
// user is looked up, a reset token made and mailed in the background, so that neither the answer
// nor its timing tells whether the user exists; the outcome is only logged and counted. The mail
// goes out from a thread of its own, at most 32 requests waiting (more are dropped), so that a
// slow or silent mail server holds up nothing else; a user is mailed once in 5 minutes at most,
// and requests from one client address (or for one name) in quick succession are answered later
// and later, as failed logins are.
Handler forgot(std::shared_ptr<auther> users, emailConfig email);

// The background part: lookup by name then by e-mail address, then, when mayMail allows it for
// the user's name, token, mail, log line. Returns the outcome as counted.
std::string mailResetToken(auther& users, const emailConfig& email, const std::string& name,
                           const std::function<bool(const std::string& username)>& mayMail);

}  // namespace pernu::web
