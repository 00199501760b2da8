// Password reset by e-mail, end to end: the open route, a real SMTP server, the token login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/curl.hpp"
#include "support/running_server.hpp"
#include "support/smtp_server.hpp"

namespace pernu {
namespace {

using testing::curl;
using ::testing::HasSubstr;
using testing::RunningServer;
using testing::SmtpServer;
using testing::TempDir;

TEST(PernusrvReset, AForgottenPasswordIsResetByTheMailedLinkOnce) {
  TempDir dir;
  SmtpServer smtp(dir.path(), "pernu:s3cret", true);
  RunningServer server(dir,
                       {"--smtp-server", "127.0.0.1:" + std::to_string(smtp.port()), "--smtp-user", "pernu",
                        "--smtp-password", "s3cret", "--smtp-from", "pernu@example.org", "--external-url",
                        "https://pernu.test:2525/"},
                       {"SSL_CERT_FILE=" + smtp.certificate()});
  std::string bearer = testing::bearerHeader(dir, server.url(""), "admin", "admin-password");
  ASSERT_FALSE(bearer.empty());
  ASSERT_EQ(curl(dir, {"-H", bearer, "-X", "PUT", "-d", R"({"name":"Admin","email":"admin@example.org"})",
                       server.url("/api/v1/user")})
                .status,
            204);

  // The same answer whoever is asked for: a user by name (in capitals), by address, nobody.
  const std::string forgot = server.url("/api/v1/forgot");
  for (const char* name : {"ADMIN", "admin@example.org", "nobody", ""}) {
    auto answer = curl(dir, {"-d", std::string(R"({"username":")") + name + R"(","password":""})", forgot});
    EXPECT_EQ(answer.status, 201) << name;
    EXPECT_EQ(answer.body, "{\"sent\":\"maybe\"}\n") << name;
    EXPECT_THAT(answer.headers, HasSubstr("Content-Type: application/json; charset=utf-8"));
  }
  EXPECT_EQ(curl(dir, {forgot}).status, 405);
  EXPECT_EQ(curl(dir, {"-d", "", forgot}).status, 400);

  // ADMIN and admin@example.org are one user, mailed once in a few minutes: the second is not sent.
  EXPECT_TRUE(server.process().waitForOutput("Password reset token for \"admin\" not sent: one was sent a few minutes ago"));
  EXPECT_TRUE(server.process().waitForOutput("Password reset request lookup failure for \"\": "));
  auto mails = smtp.messages();
  ASSERT_EQ(mails.size(), 1u) << server.process().output();
  std::vector<std::string> tokens;
  for (const auto& mail : mails) {
    EXPECT_EQ(mail["to"], nlohmann::json({"admin@example.org"}));
    std::string content = mail["content"];
    EXPECT_THAT(content, HasSubstr("Subject: Pernu password reset\r\nFrom: Pernu <pernu@example.org>\r\n"
                                   "To: admin@example.org\r\n"));
    std::smatch link;
    ASSERT_TRUE(std::regex_search(content, link,
                                  std::regex("\r\n    https://pernu\\.test:2525/login\\.html#token/([A-Za-z0-9]{43})\r\n")))
        << content;
    tokens.push_back(link[1]);
  }
  EXPECT_EQ(smtp.authAttempts().size(), 1u);

  auto login = [&](const std::string& token) {
    return curl(dir, {"-d", R"({"username":"","password":"","token":")" + token + R"("})", server.url("/api/v1/login")});
  };
  EXPECT_EQ(login(tokens[0]).status, 200);
  EXPECT_EQ(login(tokens[0]).status, 401) << "a token logs in once";

  std::string log = server.process().output();
  EXPECT_THAT(log, HasSubstr("Sent password reset token for \"admin\""));
  EXPECT_THAT(log, HasSubstr("Password reset request lookup failure for \"nobody\": "));
  EXPECT_EQ(server.stop(), 0);
}

// A mail server that cannot be reached costs the mail, logged, never the answer.
TEST(PernusrvReset, AFailedSendIsLoggedAndTheAnswerIsTheSame) {
  TempDir dir;
  RunningServer server(dir, {"--smtp-server", "127.0.0.1:9", "--external-url", "https://pernu.test"});
  auto answer = curl(dir, {"-d", R"({"username":"admin"})", server.url("/api/v1/forgot")});
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "{\"sent\":\"maybe\"}\n");
  EXPECT_TRUE(server.process().waitForOutput("Failed to send password reset token for \"admin\": token login email: "));
  EXPECT_EQ(server.stop(), 0);
}

// A mail server that takes the connection and never answers holds the mail thread alone: requests
// beyond those waiting for it are dropped, logins and store calls go on, the answer stays the same.
TEST(PernusrvReset, ASilentMailServerHoldsUpNothingElse) {
  TempDir dir;
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 128), 0);  // connections complete in the kernel; nothing ever answers
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  RunningServer server(dir, {"--smtp-server", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                             "--external-url", "https://pernu.test"});
  const std::string forgot = server.url("/api/v1/forgot");
  std::vector<std::thread> requests;
  std::vector<std::string> answers(60);
  for (size_t i = 0; i < answers.size(); ++i) {
    requests.emplace_back([&, i] {
      answers[i] = testing::runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                        "-d", R"({"username":"admin"})", forgot})
                       .out;
    });
  }
  for (auto& r : requests) r.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "201");
  EXPECT_TRUE(server.process().waitForOutput("dropped: too many wait for the mail server"));
  // The blocking pool is free: a login (bcrypt) and a store read answer.
  auto login = testing::runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-d",
                                    R"({"username":"admin","password":"admin-password"})", server.url("/api/v1/login")});
  EXPECT_EQ(login.out, "200");
  ::close(silent);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace pernu
