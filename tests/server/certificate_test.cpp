#include "server/certificate.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/pem.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

using testing::readText;
using testing::runProcess;
using testing::TempDir;
using testing::writeText;

// openssl reads the certificate's DER: its PEM reader refuses headers other than encryption ones.
std::string opensslText(const std::string& certPath) {
  auto blocks = decodePem(readText(certPath));
  EXPECT_TRUE(blocks.ok() && !blocks->empty());
  std::string der = certPath + ".der";
  writeText(der, blocks->front().bytes);
  auto r = runProcess({"openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-text"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Certificate, NewCertificateMatchesTheTable) {
  TempDir dir;
  auto cert = newCertificate(dir / "cert.pem", dir / "key.pem", "build-host");
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  EXPECT_FALSE(cert->certificateDer.empty());

  std::string text = opensslText(dir / "cert.pem");
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = build-host",
                           "Subject: CN = build-host", "Not After : Dec 31 23:59:59 2049 GMT", "ASN1 OID: prime256v1",
                           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
                           "Authentication",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);

  std::string pem = readText(dir / "cert.pem");
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\nCreator: Pernu 1.0.2\nHostname: build-host\n\n")) << pem;
  std::string key = readText(dir / "key.pem");
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  auto ec = runProcess({"openssl", "ec", "-in", dir / "key.pem", "-noout", "-check"});
  EXPECT_EQ(ec.status, 0) << ec.err;

  struct stat st;
  ASSERT_EQ(stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Certificate, SerialIsA63BitNumber) {
  for (int i = 0; i < 64; ++i) EXPECT_LT(randInt63(), uint64_t(1) << 63);
}

TEST(Certificate, LoadRejectsGarbageAndMismatchedKeys) {
  TempDir dir;
  ASSERT_TRUE(newCertificate(dir / "a.pem", dir / "a.key", "a").ok());
  ASSERT_TRUE(newCertificate(dir / "b.pem", dir / "b.key", "b").ok());
  writeText(dir / "garbage.pem", "this is not a certificate\n");
  writeText(dir / "bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"garbage.pem", "a.key", "failed to find any CERTIFICATE PEM block in certificate input"},
      {"a.pem", "a.pem", "failed to find any PRIVATE KEY PEM block in key input"},
      {"a.pem", "b.key", "private key does not match public key"},
      {"bad-der.pem", "a.key", "parsing certificate: "},
      {"missing.pem", "a.key", "open " + (dir / "missing.pem") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = loadCertificate(dir / c.cert, dir / c.key);
    ASSERT_FALSE(r.ok()) << c.cert;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  EXPECT_TRUE(loadCertificate(dir / "a.pem", dir / "a.key").ok());
}

TEST(Certificate, MustGetMakesMissingFilesAndReusesPresentOnes) {
  TempDir home;
  auto first = mustGetAPICertificate(home.path(), "fallback");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(opensslText(home / "https-cert.pem").find(std::string("Subject: CN = ") + host), std::string::npos);

  std::string certText = readText(home / "https-cert.pem");
  auto second = mustGetAPICertificate(home.path(), "fallback");
  EXPECT_EQ(second.certificateDer, first.certificateDer);
  EXPECT_EQ(readText(home / "https-cert.pem"), certText);

  // Without the key file both are made anew.
  unlink((home / "https-key.pem").c_str());
  auto third = mustGetAPICertificate(home.path(), "fallback");
  EXPECT_NE(third.certificateDer, first.certificateDer);
  EXPECT_NE(readText(home / "https-cert.pem"), certText);
}

}  // namespace
}  // namespace pernu
