#pragma once

#include <string>

#include "notify/rounds.hpp"

namespace pernu {

// At most this many devices are named in a message; the rest are counted ("and 12 more").
inline constexpr size_t kMailSubjects = 20;
inline constexpr size_t kWebhookSubjects = 100;

// The webhook's JSON body: "rule" ({id, label, condition}), "state" ("firing" or "resolved"),
// "devices" (each with deviceID, label and, while firing, since; at most 100, "more" counts the
// rest; none for a server rule, whose "problems" say what is wrong), "at", "reminder", "test".
std::string webhookBody(const Notification& n);

// The webhook's signature header value: "sha256=" and the HMAC-SHA256 of the body under the
// rule's secret, in hex.
std::string webhookSignature(const std::string& secret, const std::string& body);

// The mail to one recipient, headers and text with line feeds (sendEmail turns them into CR LF):
// From the SMTP sender, a subject saying what fires or resolved, the devices (at most 20, then "and
// N more") and a link to the console. Labels come from operators and devices: control characters
// become spaces, so that none starts a header or a line of its own; a non-ASCII subject is
// encoded (RFC 2047).
std::string mailMessage(const std::string& from, const std::string& to, const std::string& consoleURL,
                        const Notification& n);

}  // namespace pernu
