#pragma once

#include <string>

#include "core/result.hpp"

namespace pernu {

// A certificate with its private key, as DER, ready for a TLS context.
struct TlsCertificate {
  std::string certificateDer;
  std::string privateKeyDer;
};

// Loads the certificate (the first CERTIFICATE block of its file) and the private key (the first
// "... PRIVATE KEY" block of its file) and checks that they belong together.
Result<TlsCertificate> loadCertificate(const std::string& certPath, const std::string& keyPath);

// Makes a self-signed P-256 certificate for the host name valid until the end of 2049, writes the
// certificate file (with "Creator" and "Hostname" headers) and the key file (mode 0600), and loads
// them back.
Result<TlsCertificate> newCertificate(const std::string& certPath, const std::string& keyPath,
                                      const std::string& hostName);

// The HTTPS certificate of the home directory, made when either file is missing; ends the process
// on any other failure.
TlsCertificate mustGetAPICertificate(const std::string& home, const std::string& fallbackHostName);

// A random non-negative 63-bit number; a failing random source is a fault that ends the process.
uint64_t randInt63();

}  // namespace pernu
