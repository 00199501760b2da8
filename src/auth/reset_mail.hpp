#pragma once

#include <string>

#include "core/error.hpp"

namespace pernu {

// The e-mail settings of password resets, fixed at start.
struct emailConfig {
  std::string server;    // SMTP server, host:port
  std::string username;  // SMTP authentication
  std::string password;
  std::string from;      // envelope sender and From header
  std::string url;       // the server's external base URL, without a trailing slash
};

// The reset message for the recipient and token, header and body, lines ending in a line feed.
// Values go in as they are.
std::string renderForgottenMessage(const emailConfig& config, const std::string& to, const std::string& token);

// Mails the reset message: "token login email: ..." when sending fails.
Error sendForgottenPassword(const emailConfig& config, const std::string& to, const std::string& token);

// One SMTP transaction: the sender, the one recipient, the message (sent with CR LF line ends,
// leading dots doubled). STARTTLS when the server offers it, with the certificate checked against
// the server's host (system trust store, or SSL_CERT_FILE); to a server that is not on the local
// host ("localhost", "127.0.0.1", "::1") only over TLS, so that the password never goes in clear.
// The server must offer authentication, and the client authenticates with PLAIN. An address with a
// CR or LF is refused: it would add header lines. Blocks: run it on the blocking pool.
Error sendEmail(const emailConfig& config, const std::string& to, const std::string& message);

// Whether a host name names the local host, where the password may go without TLS.
bool isLocalMailHost(const std::string& host);

}  // namespace pernu
