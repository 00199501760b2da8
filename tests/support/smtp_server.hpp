#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace pernu::testing {

// The SMTP server of smtp_server.py on 127.0.0.1: with TLS it offers and requires STARTTLS with a
// throwaway certificate for 127.0.0.1 (trust it through SSL_CERT_FILE = certificate()); it asks for
// AUTH with the credentials ("user:password"), or offers none when they are "-". Stopped when the
// value goes.
class SmtpServer {
 public:
  SmtpServer(const std::string& dir, const std::string& credentials, bool tls);
  int port() const { return port_; }
  std::string certificate() const { return dir_ + "/smtp-cert.pem"; }
  // The messages taken ({from, to, content, tls}) and the AUTH attempts ({mechanism, login,
  // password, ok, tls}), oldest first.
  std::vector<nlohmann::json> messages() const { return lines("messages"); }
  std::vector<nlohmann::json> authAttempts() const { return lines("auth"); }

 private:
  std::vector<nlohmann::json> lines(const std::string& name) const;

  std::string dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace pernu::testing
