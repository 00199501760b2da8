#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace pernu::testing {

// slapd on 127.0.0.1 (plain with StartTLS, and LDAPS) in a directory of its own, with the
// directory tests log in against: base dc=example,dc=org, the service account cn=admin with the
// password "admin-secret", the people of slapd.cpp, the group cn=pernu-admins,ou=groups.
// Its certificate is made for 127.0.0.1 by a throwaway CA (caFile()), or, when `trusted` is false,
// by a second CA that the tests never trust. Stopped when the value goes.
class Slapd {
 public:
  explicit Slapd(const std::string& dir, bool trusted = true);
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
  // The CA that signs the certificates of trusted directories, the same for every Slapd.
  static std::string caFile();
  // A port nothing listens on.
  static int closedPort();

  static constexpr const char* kBase = "dc=example,dc=org";
  static constexpr const char* kAdmin = "cn=admin,dc=example,dc=org";
  static constexpr const char* kAdminPassword = "admin-secret";
  static constexpr const char* kAdminGroup = "cn=pernu-admins,ou=groups,dc=example,dc=org";

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0, tlsPort_ = 0;
};

}  // namespace pernu::testing
