#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/result.hpp"

namespace pernu::api {

// What a client trusts when it verifies a server: the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and, optionally, certificates of a file. Holds
// the TLS client context made for it: TLS 1.2 at least, peers always verified.
class TlsTrust {
 public:
  // The system's store alone; one for the process.
  static std::shared_ptr<const TlsTrust> system();
  // The system's store and every certificate of a PEM file, read by the project's PEM reader so
  // that a file with header lines (as the server writes https-cert.pem) is accepted.
  static Result<std::shared_ptr<const TlsTrust>> withCertificateFile(const std::string& path);

  SSL_CTX* context() const { return ctx_.get(); }

 private:
  explicit TlsTrust(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  static Result<std::shared_ptr<SSL_CTX>> newContext();
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace pernu::api
