/*
 * Builds the OpenSSL client contexts used for HTTPS. Both factories start from newContext and so
 * share its settings, but they differ on failure: system keeps a null context, which dial later
 * reports, while withCertificateFile returns the error at once.
 */
#include "client/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/files.hpp"
#include "core/openssl_error.hpp"
#include "core/pem.hpp"

namespace pernu::api {

Result<std::shared_ptr<SSL_CTX>> TlsTrust::newContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return openSSLError("creating TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A missing default store is no error here: the handshake then fails verification.
  SSL_CTX_set_default_verify_paths(ctx.get());
  // The error queue outlives the call, so a leftover entry could be mistaken for the cause of a
  // later failure.
  ERR_clear_error();
  return ctx;
}

std::shared_ptr<const TlsTrust> TlsTrust::system() {
  // Built once, on first use; a failure is kept too and not retried.
  static const std::shared_ptr<const TlsTrust> trust = [] {
    auto ctx = newContext();
    return std::shared_ptr<const TlsTrust>(new TlsTrust(ctx ? *ctx : nullptr));
  }();
  return trust;
}

Result<std::shared_ptr<const TlsTrust>> TlsTrust::withCertificateFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  auto blocks = decodePem(*text);
  if (!blocks) return Error::wrap(blocks.error(), path);
  auto ctx = newContext();
  if (!ctx) return ctx.error();
  // The context owns the store, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  int added = 0;
  for (const auto& block : *blocks) {
    if (block.type != "CERTIFICATE") continue;
    const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &der, long(block.bytes.size())), X509_free);
    if (!cert) return openSSLError(path + ": parsing certificate");
    // The store takes its own reference, so cert can release its one after each round.
    if (X509_STORE_add_cert(store, cert.get()) != 1) return openSSLError(path + ": adding certificate");
    ++added;
  }
  // A file holding just a key ends here, as other block types are skipped.
  if (added == 0) return Error::make(path + ": no certificate found");
  return std::shared_ptr<const TlsTrust>(new TlsTrust(*ctx));
}

}  // namespace pernu::api
