/*
 * Runs LDAP logins against a live directory server and checks who gets in, with which error, and
 * what user record results. The fixture starts one server for the whole suite, and options()
 * describes a working connection to it that single tests then alter. An LDAP object knows a user
 * only after that user's login, so tests call Authenticate before GetUser and build a fresh object
 * for each case. The last test needs no server and checks the filter escaping alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/ldap_auth.hpp"
#include "support/slapd.hpp"

namespace pernu {
namespace {

using testing::Slapd;
using testing::TempDir;

class LdapAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libldap reads its trust settings once, at its first use.
    setenv("LDAPTLS_CACERT", Slapd::caFile().c_str(), 1);
    // The server works inside the directory, so it is created second and deleted first.
    dir_ = new TempDir();
    slapd_ = new Slapd(dir_->path());
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete dir_;
  }

  // The base for every test: a service account to bind with, StartTLS, and no admin group. Each
  // call returns a new value, so a test can change its copy freely.
  static LDAP::Options options() {
    return {.Servers = {slapd_->address()},
            .BindUser = Slapd::kAdmin,
            .BindPassword = Slapd::kAdminPassword,
            .StartTLS = true,
            .SearchBaseDN = Slapd::kBase};
  }

  static TempDir* dir_;
  static Slapd* slapd_;
};

TempDir* LdapAuth::dir_;
Slapd* LdapAuth::slapd_;

// Logins by account name or e-mail address, with the name searched literally, and the records
// built from the entries.
TEST_F(LdapAuth, FindsExactlyOneEntryAndBindsAsIt) {
  struct Case {
    std::string name, password;
    std::string error;  // empty: logged in
    std::string username, fullName, email;
  };
  // The record takes its spelling from the directory: logging in as "alice" gives "Alice". A
  // missing attribute becomes an empty string, as with carol's full name. The name "o*" comes with
  // the right password for "o*d(d)", so it would log in if the star worked as a wildcard. An empty
  // password has an error of its own, not the server's code 49.
  const Case cases[] = {
      {"alice", "alice-pw", "", "Alice", "Alice in Wonderland", "alice@example.org"},
      {"alice@example.org", "alice-pw", "", "Alice", "Alice in Wonderland", "alice@example.org"},
      {"bob", "bob-pw", "", "bob", "Bob Builder", "bob@example.org"},
      {"carol", "carol-pw", "", "carol", "", "carol@example.org"},
      {"o*d(d)", "odd-pw", "", "o*d(d)", "", ""},
      {"alice", "wrong", "LDAP result code 49 \"Invalid credentials\"", "", "", ""},
      {"alice", "", "empty password", "", "", ""},
      {"twin@example.org", "twin-pw", "wrong number of entries", "", "", ""},
      {"*", "alice-pw", "wrong number of entries", "", "", ""},
      {"o*", "odd-pw", "wrong number of entries", "", "", ""},
      {"nobody", "x", "wrong number of entries", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new object per case, as alice's successful login would otherwise leave a record that her
    // later failing cases could find.
    LDAP auth(options());
    Error e = auth.Authenticate(c.name, c.password);
    EXPECT_EQ(e ? e.text() : "", c.error) << c.name;
    if (e) {
      EXPECT_FALSE(auth.GetUser(c.name).ok()) << c.name;
      continue;
    }
    for (const auto& key : {c.name, c.username}) {
      auto user = auth.GetUser(key);
      ASSERT_TRUE(user.ok()) << c.name << " under " << key;
      EXPECT_EQ(user->Username, c.username) << c.name;
      EXPECT_EQ(user->Name, c.fullName) << c.name;
      EXPECT_EQ(user->Email, c.email) << c.name;
      // No admin group is configured here, so nobody may come out as an administrator.
      EXPECT_FALSE(user->Admin) << c.name;
      EXPECT_TRUE(user->Hash.empty());
    }
  }
}

// Alice exists in the directory, yet is "not found" until she logs in through this object. Lookup
// by address and the reset tokens are refused outright.
TEST_F(LdapAuth, OffersNoResetsAndNoUsersBeforeTheirLogin) {
  LDAP auth(options());
  EXPECT_TRUE(auth.AuthIsExternal());
  EXPECT_EQ(auth.GetUser("alice").error().text(), "not found");
  EXPECT_EQ(auth.GetUserByEmail("alice@example.org").error().text(), "not implemented");
  EXPECT_EQ(auth.NewResetToken("alice").error().text(), "not implemented");
  EXPECT_EQ(auth.CheckResetToken("token").error().text(), "not implemented");
}

// Bob's name and password are right in every case, so only the connection settings decide the
// result.
TEST_F(LdapAuth, ConnectsToTheFirstServerThatAnswersOverVerifiedTLS) {
  TempDir strangerDir;
  Slapd stranger(strangerDir.path(), false);
  const std::string closed = "127.0.0.1:" + std::to_string(Slapd::closedPort());
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    bool ldaps, startTLS, ok;
  };
  // Servers are tried in order, and one whose certificate fails verification is passed over like
  // one that is down: the last case gets in through its second server. With neither kind of TLS
  // requested, the login goes through unencrypted.
  const Case cases[] = {
      {"StartTLS", {slapd_->address()}, false, true, true},
      {"LDAPS", {slapd_->tlsAddress()}, true, false, true},
      {"plain", {slapd_->address()}, false, false, true},
      {"first server down", {closed, slapd_->address()}, false, true, true},
      {"every server down", {closed}, false, true, false},
      {"StartTLS, unknown CA", {stranger.address()}, false, true, false},
      {"LDAPS, unknown CA", {stranger.tlsAddress()}, true, false, false},
      {"unknown CA, then a known one", {stranger.tlsAddress(), slapd_->tlsAddress()}, true, false, true},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.Servers = c.servers;
    opts.TLS = c.ldaps;
    opts.StartTLS = c.startTLS;
    LDAP auth(opts);
    Error e = auth.Authenticate("bob", "bob-pw");
    EXPECT_EQ(!e, c.ok) << c.name << ": " << (e ? e.text() : "");
  }
}

// Bob's own password is correct, so the code 49 here comes from the service account's bind.
TEST_F(LdapAuth, RefusesEveryoneWhenTheServiceBindFails) {
  auto opts = options();
  opts.BindPassword = "wrong";
  LDAP auth(opts);
  Error e = auth.Authenticate("bob", "bob-pw");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "LDAP result code 49 \"Invalid credentials\"");
}

// Bob is in the admin group and alice is not. With an empty group neither is an administrator, so
// an unset group must not match everyone.
TEST_F(LdapAuth, MakesMembersOfTheAdminGroupAdministrators) {
  for (const auto& group : {std::string(), std::string(Slapd::kAdminGroup)}) {
    auto opts = options();
    opts.AdminGroupDN = group;
    LDAP auth(opts);
    // An Error is true when something failed, so ASSERT_FALSE demands a login. It has to stop the
    // test, because the GetUser results below are dereferenced unchecked.
    ASSERT_FALSE(auth.Authenticate("bob", "bob-pw"));
    ASSERT_FALSE(auth.Authenticate("alice", "alice-pw"));
    EXPECT_EQ(auth.GetUser("bob")->Admin, !group.empty()) << group;
    EXPECT_FALSE(auth.GetUser("alice")->Admin) << group;
  }
}

// Each special character becomes a backslash and its two-digit hex code, so "*" turns into "\2a".
// The backslash is escaped too, and an ordinary address passes unchanged.
TEST(LdapFilter, EscapesTheSpecialCharactersOfAFilterValue) {
  EXPECT_EQ(escapeFilterValue("plain@example.org"), "plain@example.org");
  EXPECT_EQ(escapeFilterValue("a*(b)\\c"), "a\\2a\\28b\\29\\5cc");
  // The length 5 is needed to keep the zero byte and the "x" after it; without it the string would
  // end at "nul".
  EXPECT_EQ(escapeFilterValue(std::string("nul\0x", 5)), "nul\\00x");
}

}  // namespace
}  // namespace pernu
