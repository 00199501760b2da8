/*
 * Supplies the server's HTTPS certificate and private key, either from two PEM files in the home
 * directory or newly made and self-signed. A new pair is generated, written to both files and then
 * read back through loadCertificate(), so it passes the same checks as an existing one. The result
 * holds the DER bytes of both parts, not OpenSSL objects. Most steps return their errors with
 * context added, and mustGetAPICertificate() hands a failure to fatal().
 */
#include "server/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "core/openssl_error.hpp"
#include "core/pem.hpp"

namespace pernu {
namespace {

// 2049-12-31 23:59:59 UTC.
constexpr std::time_t kNotAfter = 2524607999;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// OpenSSL encodes in two calls: with a null target it only returns the length, then it writes the
// bytes. The second call moves the pointer it is given past the output, which is why p is a
// separate variable.
std::string toDer(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::string der(size_t(std::max(n, 0)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// The PEM block of a private key: SEC 1 for elliptic-curve keys, the only kind made here.
Result<PemBlock> pemBlockForKey(EVP_PKEY* key) {
  // The block label below names the SEC 1 format, which fits only elliptic-curve keys, so other
  // kinds are rejected first.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return Error::make("unknown key type");
  int n = i2d_PrivateKey(key, nullptr);
  if (n <= 0) return openSSLError("encoding private key");
  std::string der(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PrivateKey(key, &p);
  return PemBlock{"EC PRIVATE KEY", "", std::move(der)};
}

Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return openSSLError("extension");
  // The position -1 appends the extension. The certificate takes a copy, so ours is freed whether
  // or not the call succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : openSSLError("extension");
}

Result<CertPtr> buildCertificate(EVP_PKEY* key, const std::string& hostName) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return openSSLError("certificate");

  uint64_t serial = randInt63();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  unsigned char serialBytes[8];
  // Most significant byte first, as BN_bin2bn reads it: the shift runs from 56 down to 0, so a
  // serial of 0x0102 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) serialBytes[i] = static_cast<unsigned char>(serial >> (56 - 8 * i));
  BN_bin2bn(serialBytes, sizeof serialBytes, bn.get());
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return openSSLError("serial number");

  // This name belongs to the certificate and must not be freed. It has to be filled before it is
  // copied as the issuer; equal names mark the certificate as self-signed. OpenSSL limits a common
  // name to 64 characters, and a longer host name ends in the "subject" error.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return openSSLError("subject");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::time(nullptr)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), kNotAfter)) {
    return openSSLError("validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return openSSLError("public key");
  if (Error e = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")) return e;
  if (Error e = addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return e;
  if (Error e = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return e;
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's length, so 0 or less means failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return openSSLError("signing");
  return cert;
}

std::string hostNameOr(const std::string& fallback) {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text if the
  // name was cut.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  return buf;
}

}  // namespace

// Returns a number from 0 to 2^63 - 1. Without randomness it aborts the process, so callers have
// no error to check.
uint64_t randInt63() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("randomness failure\n", stderr);
    std::abort();
  }
  // Clears the top bit, so 0xff becomes 0x7f. As a certificate serial, the value then stays
  // positive and fits into eight bytes.
  bytes[0] &= 0x7f;
  uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

Result<TlsCertificate> loadCertificate(const std::string& certPath, const std::string& keyPath) {
  auto certText = readFile(certPath);
  if (!certText) return certText.error();
  auto keyText = readFile(keyPath);
  if (!keyText) return keyText.error();

  auto certBlocks = decodePem(*certText);
  if (!certBlocks) return Error::wrap(certBlocks.error(), "certificate input");
  const PemBlock* certBlock = nullptr;
  // The first CERTIFICATE block is used and later ones are ignored. certBlock points into
  // certBlocks, which must therefore live until the return.
  for (const auto& b : *certBlocks) {
    if (b.type == "CERTIFICATE") {
      certBlock = &b;
      break;
    }
  }
  if (!certBlock) return Error::make("failed to find any CERTIFICATE PEM block in certificate input");

  auto keyBlocks = decodePem(*keyText);
  if (!keyBlocks) return Error::wrap(keyBlocks.error(), "key input");
  const PemBlock* keyBlock = nullptr;
  for (const auto& b : *keyBlocks) {
    // Accepts the plain label as well as those with a prefix, such as "EC PRIVATE KEY". Other
    // blocks before the key are skipped.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) return Error::make("failed to find any PRIVATE KEY PEM block in key input");

  const auto* p = reinterpret_cast<const unsigned char*>(certBlock->bytes.data());
  CertPtr cert(d2i_X509(nullptr, &p, long(certBlock->bytes.size())), X509_free);
  if (!cert) return openSSLError("parsing certificate");
  // Parsing moved p to the end of the certificate, so it is set anew for the key.
  p = reinterpret_cast<const unsigned char*>(keyBlock->bytes.data());
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, long(keyBlock->bytes.size())), EVP_PKEY_free);
  if (!key) return openSSLError("parsing private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error::make("private key does not match public key");
  }
  // The parsed objects served only to check the pair; the caller gets the bytes as they stood in
  // the files.
  return TlsCertificate{certBlock->bytes, keyBlock->bytes};
}

Result<TlsCertificate> newCertificate(const std::string& certPath, const std::string& keyPath,
                                      const std::string& hostName) {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error::wrap(openSSLError("P-256"), "generate key");

  auto cert = buildCertificate(key.get(), hostName);
  if (!cert) return Error::wrap(cert.error(), "create cert");

  std::string headers = "Creator: Pernu " + std::string(kVersion) + "\nHostname: " + hostName + "\n";
  // The certificate is saved before the key. If the key then never reaches its file, the next
  // start finds one file without the other and makes a new pair.
  if (Error e = writeFile(certPath, encodePem({"CERTIFICATE", headers, toDer(cert->get())}), 0666)) {
    return Error::wrap(e, "save cert");
  }
  auto keyBlock = pemBlockForKey(key.get());
  if (!keyBlock) return Error::wrap(keyBlock.error(), "save key");
  if (Error e = writeFile(keyPath, encodePem(*keyBlock), 0600)) return Error::wrap(e, "save key");
  return loadCertificate(certPath, keyPath);
}

TlsCertificate mustGetAPICertificate(const std::string& home, const std::string& fallbackHostName) {
  const std::string certPath = home + "/https-cert.pem";
  const std::string keyPath = home + "/https-key.pem";
  // Both files must exist; if either is missing, a new pair is written to both paths. A pair that
  // exists but cannot be loaded is not replaced: it goes to fatal(), so files an administrator put
  // there are kept.
  if (fileExists(certPath) && fileExists(keyPath)) {
    auto loaded = loadCertificate(certPath, keyPath);
    // The value is taken right after this line without another check, so the code relies on
    // fatal() not returning.
    if (!loaded) fatal("Loading HTTPS certificate: " + loaded.error().text());
    return std::move(loaded).value();
  }
  logLine("Creating a new HTTPS certificate");
  auto made = newCertificate(certPath, keyPath, hostNameOr(fallbackHostName));
  if (!made) fatal("Creating HTTPS certificate: " + made.error().text());
  return std::move(made).value();
}

}  // namespace pernu
