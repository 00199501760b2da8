#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/running_server.hpp"
#include "support/slapd.hpp"

namespace pernu {
namespace {

using testing::bearerHeader;
using testing::curl;
using testing::RunningServer;
using testing::Slapd;
using testing::TempDir;

// With a directory configured, logins go to it, not to the store's accounts; directory users may
// read, and change things only as members of the admin group.
TEST(PernusrvLdap, AuthenticatesAgainstTheDirectory) {
  TempDir dir;
  Slapd slapd(dir.path());
  RunningServer server(dir,
                       {"--ldap-server", slapd.address(), "--ldap-use-starttls", "--ldap-bind-user", Slapd::kAdmin,
                        "--ldap-bind-password", Slapd::kAdminPassword, "--ldap-search-base", Slapd::kBase,
                        "--ldap-admin-group", Slapd::kAdminGroup},
                       {"LDAPTLS_CACERT=" + Slapd::caFile()});
  auto system = curl(dir, {server.url("/api/v1/system")});
  EXPECT_NE(system.body.find("\"externalAuth\": true"), std::string::npos) << system.body;

  EXPECT_EQ(bearerHeader(dir, server.url(""), "admin", "admin-password"), "") << "the store's accounts are not asked";
  std::string alice = bearerHeader(dir, server.url(""), "ALICE@example.org", "alice-pw");
  ASSERT_NE(alice, "");
  auto user = curl(dir, {"-H", alice, server.url("/api/v1/user")});
  EXPECT_EQ(user.status, 200);
  EXPECT_NE(user.body.find("\"username\": \"Alice\""), std::string::npos) << user.body;
  EXPECT_NE(user.body.find("\"name\": \"Alice in Wonderland\""), std::string::npos) << user.body;
  EXPECT_EQ(curl(dir, {"-H", alice, server.url("/api/v1/devices")}).status, 200);
  EXPECT_EQ(curl(dir, {"-H", alice, "-X", "PUT", "-d", R"({"deviceID":"D1","apiKey":"k"})",
                       server.url("/api/v1/devices/D1")})
                .status,
            401);

  std::string bob = bearerHeader(dir, server.url(""), "bob", "bob-pw");
  ASSERT_NE(bob, "");
  EXPECT_EQ(curl(dir, {"-H", bob, "-X", "PUT", "-d", R"({"deviceID":"D1","apiKey":"k"})",
                       server.url("/api/v1/devices/D1")})
                .status,
            200);

  // A one-time token never logs anyone in: the directory issues none, and a reset request gets the
  // usual answer and no token, for a user known by name as for one asked for by address.
  EXPECT_EQ(curl(dir, {"-d", R"({"token":"anything"})", server.url("/api/v1/login")}).status, 401);
  for (const char* name : {"bob", "carol@example.org"}) {
    auto forgot = curl(dir, {"-d", std::string(R"({"username":")") + name + R"("})", server.url("/api/v1/forgot")});
    EXPECT_EQ(forgot.status, 201);
    EXPECT_EQ(forgot.body, "{\"sent\":\"maybe\"}\n");
  }
  EXPECT_TRUE(server.process().waitForOutput("Failed to create password reset token for \"bob\": "));
  EXPECT_TRUE(server.process().waitForOutput("Password reset request lookup failure for \"carol@example.org\": "));
  EXPECT_NE(server.process().output().find("LDAP search for (|(sAMAccountName=admin)(mail=admin)): found 0 entries"),
            std::string::npos)
      << server.process().output();
}

}  // namespace
}  // namespace pernu
