/*
 * Checks the password reset mail from its text to its delivery. The first two tests call pure
 * functions: one compares the rendered message, the other sorts host names into local and not
 * local. The last one sends through live SMTP servers with different abilities, and judges each
 * case by how many messages and login attempts the server gained.
 */
#include "auth/reset_mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "storage/memory/ram_db.hpp"
#include "support/smtp_server.hpp"

namespace pernu {
namespace {

using ::testing::HasSubstr;
using testing::SmtpServer;
using testing::TempDir;

// The whole text is compared, so a change to a header, a line break or the version number has to
// be made here as well. The mail server's address and the credentials in the configuration must
// not appear in it.
TEST(ResetMail, TheMessageAsItIsMailed) {
  emailConfig config{"smtp.example.org:587", "u", "p", "pernu@example.org", "https://pernu.example.org:2525"};
  EXPECT_EQ(renderForgottenMessage(config, "jane@example.org", "T0KEN"),
            "Subject: Pernu password reset\n"
            "From: Pernu <pernu@example.org>\n"
            "To: jane@example.org\n"
            "X-Pernu-Version: 1.0.2\n"
            "\n"
            "Hi!\n"
            "\n"
            "This email was sent to you because you, or someone using your login or email\n"
            "address, requested a password reset at https://pernu.example.org:2525. If this was not you, you\n"
            "can safely ignore this message.\n"
            "\n"
            "To log in and reset your password, please visit the following URL:\n"
            "\n"
            "    https://pernu.example.org:2525/login.html#token/T0KEN\n"
            "\n"
            "The token can be used only once, and only for 24 hours from the time this\n"
            "email was sent. After logging in by token you can use the regular change\n"
            "password form.\n"
            "\n"
            "Best regards,\n"
            "  Pernu\n"
            "\n");
  // Values go in as they are, and are not expanded again.
  EXPECT_THAT(renderForgottenMessage(config, "{{.Token}}", "T"), HasSubstr("To: {{.Token}}\n"));
}

TEST(ResetMail, LocalHostsAreTheNamesOfTheLoopback) {
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(isLocalMailHost(host)) << host;
  for (const char* host : {"mail.example.org", "127.0.0.2", "::ffff:127.0.0.1", "LOCALHOST.example"}) {
    EXPECT_FALSE(isLocalMailHost(host)) << host;
  }
}

// One SMTP transaction against a real server, per case: what arrives, and whether the password went.
TEST(ResetMail, SendsOverStartTlsWithPlainAuthAndNeverTheClearPasswordToAnotherHost) {
  // The three servers differ in what they offer: TLS with AUTH, AUTH without TLS, and neither. The
  // cases share them, so their message and login counts grow from case to case.
  TempDir dir;
  SmtpServer secure(dir / "secure", "pernu:s3cret", true);
  SmtpServer plain(dir / "plain", "pernu:s3cret", false);
  SmtpServer open(dir / "open", "-", false);
  // A line holding a single dot ends the data in SMTP, so lines that begin with a dot need special
  // treatment on the way; this message has one to prove it survives.
  const std::string message = "Subject: test\nTo: jane@example.org\n\n.starts with a dot\nend\n";
  // The error is a part of the expected text, not all of it. The number of login attempts tells a
  // refusal before the password was sent (0) from one by the server after it (1). The IPv4-mapped
  // host reaches the same local server, but counts as another host and so must not get the
  // password without TLS.
  struct Case {
    const char* name;
    SmtpServer* server;
    std::string host;
    std::string password;
    bool trusted;
    std::string to;
    const char* error;  // empty: delivered
    size_t authAttempts;
  } cases[] = {
      {"STARTTLS and AUTH", &secure, "127.0.0.1", "s3cret", true, "jane@example.org", "", 1},
      {"an untrusted certificate", &secure, "127.0.0.1", "s3cret", false, "jane@example.org", "certificate", 0},
      {"a wrong password", &secure, "127.0.0.1", "wrong", true, "jane@example.org", "Login denied", 1},
      {"a recipient with a line break", &secure, "127.0.0.1", "s3cret", true, "jane@example.org\r\nBcc: x@y",
       "line break", 0},
      {"no TLS, on the local host", &plain, "127.0.0.1", "s3cret", true, "jane@example.org", "", 1},
      {"no TLS, on another host", &plain, "[::ffff:127.0.0.1]", "s3cret", true, "jane@example.org", "SSL", 0},
      {"no AUTH offered", &open, "127.0.0.1", "s3cret", true, "jane@example.org", "doesn't support AUTH", 0},
  };
  for (const auto& c : cases) {
    // Set anew for each case before sending, since the untrusted case needs the variable gone and
    // the one after it needs it back.
    if (c.trusted) {
      setenv("SSL_CERT_FILE", secure.certificate().c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    // Only the growth counts: a wrong password adds one login attempt to the secure server and no
    // message.
    size_t messagesBefore = c.server->messages().size(), authBefore = c.server->authAttempts().size();
    emailConfig config{c.host + ":" + std::to_string(c.server->port()), "pernu", c.password, "pernu@example.org",
                       "https://pernu.test"};
    Error sent = sendEmail(config, c.to, message);
    auto messages = c.server->messages();
    auto auth = c.server->authAttempts();
    EXPECT_EQ(auth.size() - authBefore, c.authAttempts) << c.name;
    // Looks at this case's new attempts only. The tls flag must be true on the secure server and
    // false on the plain one, where the password goes in the clear because the host is local.
    for (size_t i = authBefore; i < auth.size(); ++i) {
      EXPECT_EQ(auth[i]["mechanism"], "PLAIN") << c.name;
      EXPECT_EQ(auth[i]["tls"], c.server == &secure) << c.name;
    }
    // True when the expected error text isn't empty.
    if (*c.error) {
      EXPECT_THAT(sent.text(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(messages.size(), messagesBefore) << c.name << ": nothing may arrive";
      continue;
    }
    ASSERT_FALSE(sent) << c.name << ": " << sent.text();
    // Has to stop the test on a mismatch, because back() on an empty list is undefined.
    ASSERT_EQ(messages.size(), messagesBefore + 1) << c.name;
    const auto& got = messages.back();
    EXPECT_EQ(got["from"], "pernu@example.org");
    // The braces make a JSON array with one element, so a second recipient would fail the
    // comparison.
    EXPECT_EQ(got["to"], nlohmann::json({"jane@example.org"}));
    // CR LF line ends on the wire; the leading dot travelled doubled and arrived single.
    EXPECT_EQ(got["content"], "Subject: test\r\nTo: jane@example.org\r\n\r\n.starts with a dot\r\nend\r\n") << c.name;
  }
  // The environment belongs to the whole process, so the setting is removed before other tests
  // run.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace pernu
