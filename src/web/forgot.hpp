#pragma once

#include <memory>

#include "auth/reset_mail.hpp"
#include "storage/db.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// POST /api/v1/forgot {"username": name or e-mail address}: always 201 {"sent":"maybe"} at once.
// The user is looked up, a reset token made and mailed in the background, so that neither the
// answer nor its timing tells whether the user exists; the outcome is only logged.
Handler forgot(std::shared_ptr<auther> users, emailConfig email);

// The background part: lookup by name then by e-mail address, token, mail, log line.
void mailResetToken(auther& users, const emailConfig& email, const std::string& name);

}  // namespace pernu::web
