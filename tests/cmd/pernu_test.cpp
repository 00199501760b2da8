/*
 * Runs the built pernu program as a child process against a live server and checks its exit
 * status, both output streams and the configuration file it leaves. The tests of the first fixture
 * share one server and one scripted device, so what one test stores there is seen by the next
 * unless it is deleted. The configuration file lies in a directory made anew for each test, so a
 * test has to log in before commands that need the server. The HTTPS fixture starts a server for
 * each test, and one test puts an HTTP recorder in the server's place to make a command fail.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pty.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "core/pem.hpp"
#include "server/certificate.hpp"
#include "support/http_recorder.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/scripted_device.hpp"
#include "support/store_snapshot.hpp"

namespace pernu {
namespace {

using testing::ProcessResult;
using testing::readText;
using testing::RunningServer;
using testing::runProcess;
using testing::TempDir;
using testing::writeText;

// The macro has to be a string literal, quotes included, since the path is joined to it by the
// compiler.
const std::string kPernu = PERNU_BINARY_DIR "/cmd/pernu/pernu";
const std::string kSeeLogin = "See: `pernu help login`\n";

// Permission bits alone: the mask takes off the file type, so a regular file's 0100600 becomes
// 0600. If stat fails, the zeroed struct gives 0, which equals none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// One server for the suite, on plain HTTP, with the scripted device DEV-1 in its store so that
// it is polled at once.
class Pernu : public ::testing::Test {
 protected:
  // The order matters. The device comes first because its port goes into the record, and the store
  // is written before the server starts, so that the server finds DEV-1 in it from the beginning.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    device_ = new testing::ScriptedDevice(dir_->path());
    std::filesystem::create_directories(*dir_ / "home");
    Device d;
    d.DeviceID = "DEV-1";
    d.APIAddress = "127.0.0.1";
    d.APIPort = device_->port();
    d.APIKey = "the-key";
    testing::writeStoreWithDevices(*dir_ / "home/pernu.db", {d});
    server_ = new RunningServer(*dir_, {"--listen-insecure", "--check-interval", "1s"});
  }
  // Reverse order of creation: the server goes while the device it polls and the directory it
  // works in still exist.
  static void TearDownTestSuite() {
    delete server_;
    delete device_;
    delete dir_;
  }

  static std::string url() { return server_->url("", false); }

  // pernu with the test's configuration file.
  ProcessResult pernu(std::vector<std::string> args, std::vector<std::string> env = {}, std::string input = "") {
    // The program and its configuration file go in front of the command, so pernu({"user"}) runs
    // "pernu --cfg-file <local_>/pernu.cfg user". The vector is the function's own copy; the
    // caller's is not changed.
    args.insert(args.begin(), {kPernu, "--cfg-file", cfg()});
    return runProcess(args, env, input);
  }
  std::string cfg() const { return local_ / "pernu.cfg"; }
  // A failed ASSERT leaves only this helper, not the test that called it: the test is marked as
  // failed but runs on without a login.
  void login() { ASSERT_EQ(pernu({"login", url(), "admin", "admin-password"}).status, 0); }

  // Not static, unlike the rest: the framework builds a new fixture object for each test, and with
  // it an empty directory for the configuration file.
  TempDir local_;
  static TempDir* dir_;
  static testing::ScriptedDevice* device_;
  static RunningServer* server_;
};

// Pointers rather than objects, so that the server and the device live from suite set-up to
// tear-down and not from program start to exit.
TempDir* Pernu::dir_;
testing::ScriptedDevice* Pernu::device_;
RunningServer* Pernu::server_;

TEST_F(Pernu, LogsInAndWritesTheConfigurationFileForTheOwnerOnly) {
  auto refused = pernu({"login", url(), "admin", "wrong"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "login: authorization: 401 Unauthorized\n");
  // The directory is new, so a file here could only come from the refused login.
  EXPECT_FALSE(fileExists(cfg()));

  auto accepted = pernu({"--api-verbose", "login", url(), "admin", "admin-password"});
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_EQ(accepted.out, "");
  EXPECT_EQ(accepted.err, "") << "login is never traced";
  // regex_match takes the whole text: the file must end at the closing brace without a line break
  // and may hold nothing but the token and the URL, in this order.
  std::regex format("\\{\n  token: [A-Za-z0-9_=-]+\n  url: " + url() + "\n\\}");
  EXPECT_TRUE(std::regex_match(readText(cfg()), format)) << readText(cfg());
  EXPECT_EQ(modeOf(cfg()), 0600u);

  // An existing file is replaced and keeps its mode.
  writeText(cfg(), std::string(4000, '#') + "\n");
  chmod(cfg().c_str(), 0640);
  ASSERT_EQ(pernu({"login", url(), "admin", "admin-password"}).status, 0);
  // The 4000 characters written before are more than the new content, so a write that did not cut
  // the file off would leave a tail of # and fail the match.
  EXPECT_TRUE(std::regex_match(readText(cfg()), format)) << readText(cfg());
  EXPECT_EQ(modeOf(cfg()), 0640u);
  EXPECT_EQ(pernu({"user"}).status, 0);

  // Calls runProcess itself because the helper would put in its own --cfg-file. The directory
  // "missing" does not exist, so the login gets as far as saving and fails there; only the start
  // of the message is compared, as rfind at position 0 tests for a prefix.
  auto unwritable = runProcess({kPernu, "--cfg-file", local_ / "missing/pernu.cfg", "login", url(), "admin",
                                "admin-password"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.out.rfind("login: saving config: open " + (local_ / "missing/pernu.cfg"), 0), 0u)
      << unwritable.out;
}

TEST_F(Pernu, ReadsALeftOutPasswordFromStandardInput) {
  auto piped = pernu({"login", url(), "admin"}, {}, "admin-password\n");
  EXPECT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(pernu({"user"}).status, 0);
  // Input that ends at once counts as no password, not as an empty one: the error comes from
  // reading and is not the server's 401.
  auto none = pernu({"login", url(), "admin"}, {}, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "login: reading password: no password given\n");
}

// On a terminal the password is asked for and read without echo.
TEST_F(Pernu, AsksForALeftOutPasswordOnTheTerminalWithoutEcho) {
  int terminal;
  // The child gets the new terminal as its standard input, output and error, and the parent holds
  // the other end in "terminal".
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(kPernu.c_str(), kPernu.c_str(), "--cfg-file", cfg().c_str(), "login", url().c_str(), "admin", nullptr);
    // Reached only if execl fails. _exit leaves without running the test program's own exit
    // handlers a second time, and 127 then fails the status check below.
    _exit(127);
  }
  std::string seen;
  // Collects output in "seen" and searches all of it each time, so a text split over two reads is
  // still found. It gives up after ten seconds, or as soon as read returns nothing more, which is
  // also how the terminal tells that the program has closed its end. The short poll lets the
  // deadline be looked at even when nothing arrives.
  auto readUntil = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{terminal, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(terminal, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    return seen.find(text) != std::string::npos;
  };
  // The prompt has to be seen before anything is typed: a password sent earlier could be echoed by
  // the terminal, because echo is still on until the program turns it off.
  ASSERT_TRUE(readUntil("Password: ")) << seen;
  std::string typed = "admin-password\n";
  ASSERT_EQ(write(terminal, typed.data(), typed.size()), ssize_t(typed.size()));
  int status = 0;
  readUntil("never");  // the rest, until the program closes the terminal
  pid_t ended = 0;
  // Waits without blocking, 500 times 20 ms or about ten seconds, so that a program that hangs
  // fails the test instead of stopping the whole run. waitpid returns 0 while the child is still
  // running.
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The failure is recorded here because the status check below would not show it: a process ended
  // by a signal has 0 in its exit status bits. The second waitpid collects the killed child.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "pernu still waits after the password was typed: " << seen;
  }
  close(terminal);
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ(seen.find("admin-password"), std::string::npos) << seen;
  EXPECT_EQ(pernu({"user"}).status, 0);
}

TEST_F(Pernu, EndsWithStatusTwoOnAMissingOrUnusableConfigurationFile) {
  struct Case {
    std::string content;  // empty: no file
    std::string out;
  };
  // The second case breaks off after "token:", so the file cannot be parsed, and only the start of
  // the message is given since the parser's words follow. The third has a number where the token
  // should be text, and the fourth has no URL; both count as missing.
  const Case cases[] = {
      {"", "No config file.\n" + kSeeLogin},
      {"{url: \"http://x\", token: ", "Error in configuration file: "},
      {"{url: \"" + url() + "\", token: 5}", "Error in configuration file: missing 'url' or 'token'.\n" + kSeeLogin},
      {"{\n  token: abc\n}", "Error in configuration file: missing 'url' or 'token'.\n" + kSeeLogin},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the file of the case before has to go. Removing a file that is
    // not there is no error, which the first case relies on.
    std::filesystem::remove(cfg());
    if (!c.content.empty()) writeText(cfg(), c.content);
    auto r = pernu({"device", "list"});
    EXPECT_EQ(r.status, 2) << c.content;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.content;
    EXPECT_TRUE(r.out.ends_with(kSeeLogin)) << r.out;
  }
}

TEST_F(Pernu, ManagesDevicesAndTheirTags) {
  login();
  auto set = pernu({"device", "set", "DEV-2", "key-2", "--address", "127.0.0.1", "--label", "two & <more>"});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(pernu({"device", "set", "DEV-3", "key-3", "--port", "9000"}).status, 0);
  auto list = pernu({"device", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("\"label\": \"two \\u0026 \\u003cmore\\u003e\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"apiPort\": 9000"), std::string::npos);

  // DEV-3 was never reached: only its record and its tags.
  auto get = pernu({"device", "get", "DEV-3"});
  EXPECT_EQ(get.status, 0);
  // The line breaks in the raw string are part of the pattern, and regex_match wants the whole
  // output: a Status or Version block would fail it, and so would a line for the address, which
  // was not given.
  std::regex blocks(R"(Device: \{
  "deviceID": "DEV-3",
  "createdAt": "[^"]+",
  "updatedAt": "[^"]+",
  "apiKey": "key-3",
  "apiPort": 9000
\}
Tags: (null|\[\])
)");
  EXPECT_TRUE(std::regex_match(get.out, blocks)) << get.out;

  // Tags come back sorted, whatever the order they are given in. "list" is also a command word but
  // is taken as a tag here. Called without tags, as in the next line, the command only prints
  // those the device has.
  EXPECT_EQ(pernu({"device", "tag", "DEV-3", "b", "a", "list"}).out, "[\n  \"a\",\n  \"b\",\n  \"list\"\n]\n");
  EXPECT_EQ(pernu({"device", "tag", "DEV-3"}).out, "[\n  \"a\",\n  \"b\",\n  \"list\"\n]\n");
  EXPECT_EQ(pernu({"device", "untag", "DEV-3", "list", "b"}).out, "[\n  \"a\"\n]\n");
  EXPECT_EQ(pernu({"device", "tag", "DEV-2", "c"}).status, 0);
  auto tags = pernu({"tag", "list"});
  EXPECT_NE(tags.out.find("\"a\""), std::string::npos);
  EXPECT_NE(tags.out.find("\"c\""), std::string::npos);
  EXPECT_EQ(pernu({"tag", "delete", "c"}).out.find("\"c\""), std::string::npos);

  // Only polled devices are counted, and none of these was.
  auto summary = pernu({"device", "summary", "a", "b"});
  EXPECT_EQ(summary.status, 0);
  EXPECT_EQ(summary.out, "[]\n");

  // The error of a command that did run goes to standard output after the command's name. A bad
  // command line is reported on standard error instead, starting with "pernu: error:".
  auto failed = pernu({"device", "get", "NO-SUCH"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "device get: 500 Internal Server Error\n");

  EXPECT_EQ(pernu({"device", "delete", "DEV-3"}).status, 0);
  EXPECT_EQ(pernu({"device", "list"}).out.find("DEV-3"), std::string::npos);
}

TEST_F(Pernu, ShowsWhatThePollersLearned) {
  login();
  ProcessResult config;
  // The configuration is there only after the server has polled DEV-1, so the command is tried up
  // to 300 times with 100 ms between, about 30 seconds. "config" is declared outside the loop so
  // that the last answer can be checked and shown.
  for (int i = 0; i < 300; ++i) {
    config = pernu({"device", "config", "DEV-1", "--json"});
    if (config.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(config.status, 0) << config.out;
  // The configuration text itself, not a JSON string of it.
  EXPECT_TRUE(config.out.starts_with("{\n  \"devices\": [")) << config.out;
  EXPECT_NE(config.out.find("\"name\": \"fake \\u003cone\\u003e\""), std::string::npos) << config.out;
  // Without --json the whole record is printed, and the configuration inside it is a JSON string:
  // hence the quote before its opening brace.
  auto record = pernu({"device", "config", "DEV-1", "--stage", "polled"});
  EXPECT_EQ(record.status, 0);
  EXPECT_TRUE(record.out.starts_with("{\n  \"device\": \"DEV-1\",\n  \"stage\": \"polled\",\n  \"configuration\": \"{"))
      << record.out;

  auto get = pernu({"device", "get", "DEV-1"});
  EXPECT_EQ(get.status, 0);
  EXPECT_NE(get.out.find("\nStatus: {\n"), std::string::npos) << get.out;
  // 5000000000 does not fit in 32 bits, whose largest value is 4294967295, so this also checks
  // that large numbers are read and printed whole.
  EXPECT_NE(get.out.find("\"alloc\": 5000000000"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("\nVersion: {\n"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("\"codename\": \"Fermium Flea\""), std::string::npos) << get.out;

  auto summary = pernu({"device", "summary"});
  EXPECT_EQ(summary.status, 0);
  // With no tag asked for, the first entry is the one with the empty tag, and DEV-1 is the one
  // device online.
  EXPECT_TRUE(summary.out.starts_with("[\n  {\n    \"tag\": \"\",\n    \"online\": 1,")) << summary.out;
  EXPECT_NE(summary.out.find("\"cfgSynced\": "), std::string::npos) << summary.out;

  auto errors = pernu({"device", "errors"});
  EXPECT_EQ(errors.status, 0);
  EXPECT_NE(errors.out.find("\"deviceID\": \"DEV-1\""), std::string::npos) << errors.out;

  auto states = pernu({"device", "states"});
  EXPECT_EQ(states.status, 0);
  // [\s\S]* is used because a dot does not match a line break in this regex syntax. DEV-1 has to
  // be the first entry, and "online" has to be followed directly by a "lastSeen" that begins with
  // a four-digit year.
  EXPECT_TRUE(std::regex_search(states.out, std::regex("^\\[\n  \\{\n    \"deviceID\": \"DEV-1\",\n[\\s\\S]*\n    \"online\": true,\n    "
                                                       "\"lastSeen\": \"\\d{4}-[^\"]+\",\n")))
      << states.out;
  EXPECT_NE(states.out.find("\"version\": \"v"), std::string::npos) << states.out;
  EXPECT_EQ(pernu({"device", "states", "no-such-tag"}).out, "[]\n");
}

TEST_F(Pernu, ManagesFolderLabels) {
  login();
  EXPECT_EQ(pernu({"folder", "label", "f1", "Photos"}).status, 0);
  // The slash belongs to the folder's ID and must not split the request's path; the list below
  // shows the ID whole.
  EXPECT_EQ(pernu({"folder", "label", "x/y", "Slashed"}).status, 0);
  auto list = pernu({"folder", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("{\n    \"folder\": \"f1\",\n    \"label\": \"Photos\"\n  }"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"folder\": \"x/y\""), std::string::npos) << list.out;
  auto get = pernu({"folder", "get", "f1"});
  EXPECT_EQ(get.status, 0) << get.out;
  EXPECT_EQ(pernu({"folder", "summary", "Photos"}).status, 0);
}

TEST_F(Pernu, ShowsTheAuditTrail) {
  login();
  EXPECT_EQ(pernu({"folder", "label", "f1", "Photos"}).status, 0);
  EXPECT_EQ(pernu({"folder", "label", "f2", "Music"}).status, 0);
  // f1 was labelled first and f2 after it, so a limit of 1 leaves the newest entry, f2. The filter
  // keeps out entries of other actions.
  auto audit = pernu({"audit", "--action", "folder.labelled", "--limit", "1"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  // Printed as the other commands print, indented by two blanks (members in name order).
  EXPECT_TRUE(
      audit.out.starts_with("[\n  {\n    \"action\": \"folder.labelled\",\n    \"actor\": \"admin\",\n"))
      << audit.out;
  EXPECT_NE(audit.out.find("\"target\": \"f2\""), std::string::npos) << audit.out;
  EXPECT_EQ(audit.out.find("\"f1\""), std::string::npos) << "one entry asked for: " << audit.out;
  auto bad = pernu({"audit", "--since", "yesterday"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("audit: "), std::string::npos) << bad.out << bad.err;
}

TEST_F(Pernu, ManagesNotificationRules) {
  login();
  auto added = pernu({"notification", "add", "--label", "HQ down", "--condition", "offline", "--tag", "hq", "--for",
                      "15m", "--email", "ops@example.org", "--email", "oncall@example.org", "--webhook",
                      "http://127.0.0.1:9/hook", "--webhook-secret", "s3cret"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  auto rule = nlohmann::json::parse(added.out);
  EXPECT_EQ(rule["tags"], nlohmann::json({"hq"}));
  // The addresses are sorted in the answer: given as ops and then oncall, they come back the other
  // way round.
  EXPECT_EQ(rule["email"], nlohmann::json({"oncall@example.org", "ops@example.org"}));
  EXPECT_EQ(rule["webhookSigned"], true);
  std::string id = std::to_string(rule["id"].get<int64_t>());

  // Replaced without a secret: the one it has stays.
  auto set = pernu({"notification", "set", id, "--label", "HQ", "--condition", "version-below", "--version", "v1.27",
                    "--webhook", "http://127.0.0.1:9/hook"});
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(nlohmann::json::parse(set.out)["webhookSigned"], true);
  // Set replaces the rule as a whole, so addresses that are not given again are gone. The
  // webhook's secret is the exception.
  EXPECT_EQ(nlohmann::json::parse(set.out)["email"], nlohmann::json::array());
  // One rule shows that set changed the existing one and did not add another. It also needs the
  // other tests on the shared server to leave no rules behind.
  EXPECT_EQ(nlohmann::json::parse(pernu({"notification", "list"}).out).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(pernu({"notification", "get", id}).out)["condition"], "version-below");

  // The command succeeds even though the webhook cannot be reached: the failed delivery is part of
  // the result, listed under its channel.
  auto test = pernu({"notification", "test", id});
  EXPECT_EQ(test.status, 0);
  EXPECT_NE(test.out.find("\"webhook\": \"dial tcp 127.0.0.1:9"), std::string::npos) << test.out;
  auto bad = pernu({"notification", "add", "--label", "x", "--condition", "sometimes", "--email", "a@example.org"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "notification add: 400 Bad Request\n");
  EXPECT_EQ(pernu({"notification", "delete", id}).status, 0);
  EXPECT_EQ(pernu({"notification", "get", id}).out, "notification get: 404 Not Found\n");
}

TEST_F(Pernu, ManagesTemplates) {
  login();
  writeText(local_ / "nat.tpl", "true\n");
  for (int i = 0; i < 2; ++i) {
    auto set = pernu({"template", "set", local_ / "nat.tpl", "--key", "options.natEnabled"});
    EXPECT_EQ(set.status, 0) << set.out;
  }
  auto list = pernu({"template", "list"});
  // --op was not given, so this also pins the default, "set". Key and op stand on adjacent lines,
  // so each match is one template.
  std::regex created("\"key\": \"options.natEnabled\",\n    \"op\": \"set\"");
  auto count = std::distance(std::sregex_iterator(list.out.begin(), list.out.end(), created), std::sregex_iterator());
  EXPECT_EQ(count, 2) << list.out << "each run creates a template";
  std::smatch id;
  // Takes the first template listed; id[1] is the captured number. The match keeps iterators into
  // list.out, so "list" must stay alive and unchanged as long as "id" is used.
  ASSERT_TRUE(std::regex_search(list.out, id, std::regex("\"id\": ([0-9]+)")));
  auto get = pernu({"template", "get", id[1]});
  EXPECT_EQ(get.status, 0);
  EXPECT_NE(get.out.find("\"priority\": 0,"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("\"template\": \"true\\n\""), std::string::npos) << get.out;
  EXPECT_EQ(pernu({"template", "tag", id[1], "nat"}).out, "[\n  \"nat\"\n]\n");
  EXPECT_EQ(pernu({"template", "untag", id[1], "nat"}).status, 0);
  EXPECT_EQ(pernu({"template", "delete", id[1]}).status, 0);
  auto gone = pernu({"template", "get", id[1]});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.out.starts_with("template get: ")) << gone.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"template", "get", "abc"}, "pernu: error: "},
      {{"template", "set", local_ / "missing.tpl"}, "pernu: error: path '" + (local_ / "missing.tpl") + "' does not exist, try --help\n"},
      {{"template", "set", local_.path()}, "pernu: error: '" + std::filesystem::path(local_.path()).filename().string() + "' is a directory, try --help\n"},
  };
  // These are refused before the command itself runs, so standard output stays empty. For "abc"
  // only the prefix is compared; the missing file is named by its full path, the directory by its
  // last part alone.
  for (const auto& c : refused) {
    auto r = pernu(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // Integers are decimal: no other base, no silent clamping.
  const std::vector<std::string> notDecimal[] = {
      {"template", "delete", "0x10"}, {"template", "get", "+5"}, {"template", "get", "-1"},
      {"template", "get", "99999999999999999999"}, {"template", "set", "--priority", "0x10", local_ / "nat.tpl"},
      {"device", "set", "D", "k", "--port", "08x"}, {"device", "set", "D", "k", "--port", "-1"}};
  // The number of twenty nines is above the largest 64-bit value, 18446744073709551615. A sign is
  // refused for IDs and ports, but a priority may be negative, as the -07 below shows.
  for (const auto& args : notDecimal) {
    auto r = pernu(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("pernu: error: [-a-z]+: '.*' is (not a decimal number|out of range), "
                                                   "try --help\n")))
        << r.err;
  }
  // A leading zero keeps the number decimal: 010 is template 10, never 8.
  for (int i = 0; i < 12 && pernu({"template", "get", "10"}).status != 0; ++i) {
    // Each failed lookup adds one template until there is one with the ID 10, so the number of
    // rounds depends on how many the tests before have made. The priority -07 is read as decimal
    // too and is listed as -7.
    ASSERT_EQ(pernu({"template", "set", local_ / "nat.tpl", "--priority", "-07"}).status, 0);
  }
  auto ten = pernu({"template", "get", "010"});
  EXPECT_EQ(ten.status, 0) << ten.out;
  EXPECT_NE(ten.out.find("\"id\": 10,"), std::string::npos) << ten.out;
  EXPECT_NE(pernu({"template", "list"}).out.find("\"priority\": -7,"), std::string::npos);

  // A left-out file is not caught as a bad command line: the command runs and fails to open an
  // empty name, which is why nothing stands between "open" and the colon.
  auto noFile = pernu({"template", "set"});
  EXPECT_EQ(noFile.status, 1);
  EXPECT_EQ(noFile.out, "open : no such file or directory\n");
}

// A change that takes devices or folders away from devices is made only with --yes; a template's
// versions are listed and one restored, asking as well.
TEST_F(Pernu, AsksForYesBeforeAChangeTakesSomethingAway) {
  login();
  // The losses counted below are worked out for DEV-1, so its polled configuration has to be there
  // first.
  for (int i = 0; i < 300 && pernu({"device", "config", "DEV-1", "--stage", "polled"}).status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(pernu({"device", "tag", "DEV-1", "site"}).status, 0);
  writeText(local_ / "empty.tpl", "");
  // The template has no tag yet and so takes nothing from a device, which is why it can be created
  // without --yes.
  ASSERT_EQ(pernu({"template", "set", local_ / "empty.tpl", "--key", "devices", "--op", "remove"}).status, 0);
  std::string made;
  // The new template's ID is found by its key. No other test here uses the key "devices"; if two
  // templates had it, the last one listed would be taken.
  for (const auto& t : nlohmann::json::parse(pernu({"template", "list"}).out)) {
    if (t["key"] == "devices") made = std::to_string(t["id"].get<int64_t>());
  }
  ASSERT_FALSE(made.empty());

  auto refused = pernu({"template", "tag", made, "site"});
  EXPECT_EQ(refused.status, 1);
  // [^;]+ matches the rest of one part of the message, so a further loss after another semicolon
  // would fail the test.
  EXPECT_TRUE(std::regex_match(refused.out, std::regex("template tag: 1 devices change; 1 lose device [^;]+ \\(--yes makes "
                                                       "the change anyway\\)\n")))
      << refused.out;
  EXPECT_EQ(pernu({"template", "get", made}).out.find("site"), std::string::npos) << "nothing changed";
  EXPECT_EQ(pernu({"template", "tag", made, "site", "--yes"}).out, "[\n  \"site\"\n]\n");

  // Its versions: tagged, then created. Going back to the untagged one gives the devices back;
  // going forward again asks first.
  auto versions = nlohmann::json::parse(pernu({"template", "versions", made}).out);
  // Newest first, and two only: the refused tagging above has left no version.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["action"], "template.tagged");
  std::string created = std::to_string(versions[1]["version"].get<int64_t>());
  std::string tagged = std::to_string(versions[0]["version"].get<int64_t>());
  auto back = pernu({"template", "restore", made, created});
  ASSERT_EQ(back.status, 0) << back.out;
  // value() gives null when the member is absent, so the check accepts an answer without tags as
  // well as one where they are null.
  EXPECT_EQ(nlohmann::json::parse(back.out).value("tags", nlohmann::json()), nlohmann::json()) << back.out;
  auto forward = pernu({"template", "restore", made, tagged});
  EXPECT_EQ(forward.status, 1);
  EXPECT_NE(forward.out.find("1 lose device"), std::string::npos) << forward.out;
  EXPECT_EQ(pernu({"template", "restore", made, tagged, "--yes"}).status, 0);
  EXPECT_EQ(pernu({"template", "restore", made, "999"}).out, "template restore: no version 999\n");
  // Giving the devices back takes nothing away: no question.
  EXPECT_EQ(pernu({"template", "delete", made}).status, 0);
}

// A template change rolled out in waves from a file, the other fields kept; the rollout is read,
// paused and resumed, a second one refused, and it ends when aborted.
TEST_F(Pernu, RollsATemplateChangeOutAndDrivesTheRollout) {
  login();
  ASSERT_EQ(pernu({"device", "tag", "DEV-1", "site"}).status, 0);
  writeText(local_ / "off.tpl", "false");
  ASSERT_EQ(pernu({"template", "set", local_ / "off.tpl", "--key", "options.relaysEnabled", "--label", "relays",
                   "--priority", "4"})
                .status,
            0);
  std::string made;
  for (const auto& t : nlohmann::json::parse(pernu({"template", "list"}).out)) {
    if (t["label"] == "relays") made = std::to_string(t["id"].get<int64_t>());
  }
  ASSERT_EQ(pernu({"template", "tag", made, "site"}).status, 0);
  writeText(local_ / "on.tpl", "true");
  // Two waves and an hour of soak keep the rollout unfinished during the test, which needs it
  // running to pause, resume and abort it.
  auto started = pernu({"template", "rollout", made, local_ / "on.tpl", "--waves", "50,100", "--soak", "1h"});
  ASSERT_EQ(started.status, 0) << started.out;
  auto rollout = nlohmann::json::parse(started.out);
  EXPECT_EQ(rollout["state"], "running");
  EXPECT_EQ(rollout["soak"], "1h");
  EXPECT_EQ(rollout["template"]["template"], "true");
  EXPECT_EQ(rollout["template"]["label"], "relays") << "kept when not given";
  EXPECT_EQ(rollout["template"]["priority"], 4);
  EXPECT_EQ(rollout["waves"].size(), 2u);
  std::string id = std::to_string(rollout["id"].get<int64_t>());

  // dump() turns the JSON number into its digits, so that it can be compared with the ID kept as
  // text.
  EXPECT_EQ(nlohmann::json::parse(pernu({"rollout", "get", id}).out)["templateID"].dump(), made);
  EXPECT_EQ(nlohmann::json::parse(pernu({"rollout", "list"}).out)[0]["id"].dump(), id);
  EXPECT_EQ(nlohmann::json::parse(pernu({"rollout", "pause", id}).out)["state"], "paused");
  auto again = pernu({"rollout", "pause", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "rollout pause: 409 Conflict\n");
  EXPECT_EQ(nlohmann::json::parse(pernu({"rollout", "resume", id}).out)["state"], "running");
  auto second = pernu({"template", "rollout", made, local_ / "on.tpl"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "template rollout: 409 Conflict\n");
  EXPECT_EQ(nlohmann::json::parse(pernu({"rollout", "abort", id}).out)["state"], "aborted");
  // The aborted rollout has not changed the template itself: it still holds the "false" it was
  // created with.
  EXPECT_EQ(nlohmann::json::parse(pernu({"template", "get", made}).out)["template"], "false");
  EXPECT_EQ(pernu({"rollout", "get", "999"}).status, 1);
}

TEST_F(Pernu, ShowsTheUserAndTheVersion) {
  login();
  auto user = pernu({"user"});
  EXPECT_EQ(user.out, "{\n  \"username\": \"admin\",\n  \"name\": \"Admin Istrator\",\n  \"email\": "
                      "\"admin@example.com\",\n  \"admin\": true\n}\n");
  auto version = pernu({"version"});
  EXPECT_TRUE(std::regex_match(version.out, std::regex("\\{\n  \"version\": \"[0-9.]+\",\n  \"buildTime\": \"[^\"]+\"\n\\}\n")))
      << version.out;
}

// The trace goes to standard error; standard output keeps only the result.
TEST_F(Pernu, TracesTheRequestsWhenAsked) {
  login();
  // One round switches the trace on by the flag, the other by the environment variable; an empty
  // string means that this way is not used in the round.
  for (const auto& [flag, env] : {std::pair<std::string, std::string>{"--api-verbose", ""},
                                  std::pair<std::string, std::string>{"", "PERNU_API_VERBOSE=true"}}) {
    std::vector<std::string> args = {"tag", "list"};
    if (!flag.empty()) args.insert(args.begin(), flag);
    auto r = pernu(args, env.empty() ? std::vector<std::string>{} : std::vector<std::string>{env});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("[") || r.out.starts_with("null")) << r.out;
    // Three lines are fixed: the request, the status and at least one more line of the answer. The
    // closing (.|\n)* lets any number of lines follow, as a dot alone stops at a line break.
    std::regex trace("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} > GET " + url() + "/api/v1/tags\n"
                     "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} < 200 OK\n"
                     "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} < [^\n]*\n(.|\n)*");
    EXPECT_TRUE(std::regex_match(r.err, trace)) << r.err;
  }
}

TEST_F(Pernu, ShowsUsageAndRefusesBadCommandLines) {
  auto bare = runProcess({kPernu});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "");
  std::vector<std::string> order = {"help", "login", "user", "version", "device", "folder", "tag", "template"};
  size_t at = 0;
  for (const auto& command : order) {
    // Each search starts where the command before was found, so the loop checks the order as well
    // as the presence. The line break and two blanks tie the match to the start of a line in the
    // list.
    size_t found = bare.err.find("\n  " + command + " ", at);
    ASSERT_NE(found, std::string::npos) << command << " in\n" << bare.err;
    at = found;
  }
  auto helpAlone = runProcess({kPernu, "help"});
  EXPECT_EQ(helpAlone.status, 0);
  EXPECT_EQ(helpAlone.err, runProcess({kPernu, "--help"}).err) << "help without a command lists the commands";
  auto help = runProcess({kPernu, "help", "device", "set"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Set or create device"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("--port"), std::string::npos) << help.err;
  EXPECT_EQ(runProcess({kPernu, "device", "--help"}).status, 0);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"nonsense"}, {"device"}, {"device", "get"}, {"device", "list", "--no-such-flag"}, {"help", "nonsense"}}) {
    std::vector<std::string> argv = {kPernu};
    argv.insert(argv.end(), args.begin(), args.end());
    // A group without a command, such as "device", is an error, while pernu with no words at all
    // shows its usage and ends with 0. The dot matches no line break, so the error has to be a
    // single line.
    auto r = runProcess(argv);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("pernu: error: .+, try --help\n"))) << r.err;
  }
}

// The completion script asks pernu which words may come next.
TEST_F(Pernu, CompletesCommandsAndFlagsInBash) {
  auto script = runProcess({kPernu, "--completion-script-bash"});
  ASSERT_EQ(script.status, 0);
  writeText(local_ / "complete.bash", script.out);
  // The words are pasted into a bash array after the program, which has index 0. For "device ''"
  // and 2, the word being completed is therefore the empty one after "device". The proposals are
  // printed on one line with blanks between them.
  auto complete = [&](const std::string& words, int current) {
    std::string program = "source " + (local_ / "complete.bash") + "; COMP_WORDS=(" + kPernu + " " + words +
                          "); COMP_CWORD=" + std::to_string(current) +
                          "; _pernu_bash_autocomplete; echo \"${COMPREPLY[*]}\"";
    return runProcess({"bash", "-c", program}).out;
  };
  EXPECT_EQ(complete("dev", 1), "device\n");
  EXPECT_EQ(complete("device ''", 2), "list get set delete config summary states errors tag untag --help --cfg-file "
                                      "--api-verbose --ca-cert\n");
  EXPECT_EQ(complete("device set --p", 3), "--port\n");
  EXPECT_EQ(complete("--cfg-file ''", 2), "\n") << "a file name comes next";
  EXPECT_NE(runProcess({kPernu, "--help-man"}).out.find(".SS\n\\fBdevice get <device\\-id>\\fR"), std::string::npos);
}

// Whatever fails inside a command (here the memory for an answer that claims 900 MB, under a
// limit of 300 MB) ends it with its name, the error and status 1, never an abort.
TEST(PernuFailures, EndAsTheCommandsErrorWithStatusOne) {
  testing::HttpRecorder server;
  // The body is two bytes long but its length is given as 900000000, more than the limit below
  // allows the program to allocate.
  server.script({{.body = "[]", .contentLength = "900000000"}});
  TempDir dir;
  writeText(dir / "pernu.cfg", "{\n  token: t\n  url: " + server.url() + "\n}\n");
  // After bash -c and its script, the next word becomes $0 and the rest $@, so pernu gets its
  // arguments unchanged. ulimit -v counts in units of 1024 bytes, and exec puts pernu in the
  // shell's place, so the limit and the exit status are pernu's own.
  auto r = runProcess({"/bin/bash", "-c", "ulimit -v 300000 && exec \"$0\" \"$@\"", kPernu, "--cfg-file",
                       dir / "pernu.cfg", "device", "list"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "device list: std::bad_alloc\n");
}

// HTTPS with the server's own self-signed certificate, made for "localhost".
class PernuHttps : public ::testing::Test {
 protected:
  // The certificate has to be in the server's home directory before the server starts. Its name
  // must be the host used in url(), or verification would fail on the name.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    ASSERT_TRUE(newCertificate(dir_ / "home/https-cert.pem", dir_ / "home/https-key.pem", "localhost").ok());
    server_ = std::make_unique<RunningServer>(dir_);
  }
  std::string url() const { return "https://localhost:" + server_->port(); }
  ProcessResult pernu(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {kPernu, "--cfg-file", dir_ / "pernu.cfg"});
    return runProcess(args, env);
  }

  // Members are destroyed in reverse order, so the server ends before its directory is removed.
  // Keep dir_ declared first.
  TempDir dir_;
  std::unique_ptr<RunningServer> server_;
};

// The everyday commands over HTTPS, as a script runs them: each ends with its own status (no
// crash at exit), and tags arrive as typed whatever their characters.
TEST_F(PernuHttps, RunsCommandsAndEndsWithTheirStatus) {
  const std::string cert = dir_ / "home/https-cert.pem";
  // --ca-cert is given only here: login stores the path in the configuration file, and the
  // commands below take it from there.
  auto login = pernu({"--ca-cert", cert, "login", url(), "admin", "admin-password"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // Returns the output for comparison, which is why it uses EXPECT: ASSERT can stand only in a
  // function that returns nothing.
  auto expectSuccess = [&](std::vector<std::string> args) {
    auto r = pernu(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
    return r.out;
  };
  expectSuccess({"device", "set", "DEV-1", "key-1"});
  expectSuccess({"device", "set", "DEV 2", "key-2", "--label", "second"});
  // #, %, ? and the blank have a meaning in a URL or cannot stand in one. Sent unescaped, "test#1"
  // would end at the # and name the tag "test" instead, and the deletion below would hit the wrong
  // tag.
  EXPECT_EQ(expectSuccess({"device", "tag", "DEV-1", "test", "test#1", "a b", "50%", "x?y"}),
            "[\n  \"50%\",\n  \"a b\",\n  \"test\",\n  \"test#1\",\n  \"x?y\"\n]\n");
  EXPECT_EQ(expectSuccess({"device", "tag", "DEV 2", "test"}), "[\n  \"test\"\n]\n");
  // Deleting "test#1" leaves "test" where it is.
  expectSuccess({"tag", "delete", "test#1"});
  EXPECT_EQ(expectSuccess({"device", "tag", "DEV-1"}), "[\n  \"50%\",\n  \"a b\",\n  \"test\",\n  \"x?y\"\n]\n");
  EXPECT_EQ(expectSuccess({"device", "untag", "DEV-1", "a b", "50%"}), "[\n  \"test\",\n  \"x?y\"\n]\n");
  EXPECT_EQ(expectSuccess({"device", "tag", "DEV 2"}), "[\n  \"test\"\n]\n");
  expectSuccess({"device", "list"});
  expectSuccess({"device", "get", "DEV 2"});
  expectSuccess({"tag", "list"});
  expectSuccess({"user"});
  expectSuccess({"device", "delete", "DEV 2"});
  // The pooled connections are closed before what they belong to, as the memory checker sees it.
  auto checked = runProcess({"valgrind", "-q", "--error-exitcode=99", kPernu, "--cfg-file", dir_ / "pernu.cfg", "device",
                             "tag", "DEV-1", "checked"});
  // Valgrind passes on pernu's own status unless it finds an error, which gives 99. With -q it
  // prints nothing but errors, so standard error has to stay empty.
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
  expectSuccess({"device", "untag", "DEV-1", "checked"});

  // IDs that would name another resource are refused, and nothing else is touched.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"folder", "get", ""}, {"tag", "delete", ".."}, {"device", "untag", "DEV-1", "."}, {"device", "get", ""}}) {
    // In a URL path "." and ".." are steps along the path, and an empty ID would leave the address
    // of the whole collection. The tags listed after the loop show that the refused calls changed
    // nothing.
    auto r = pernu(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << " '" << args[2] << "'";
    EXPECT_TRUE(r.out.ends_with("cannot be sent as an ID, tag or stage\n")) << r.out;
  }
  EXPECT_EQ(expectSuccess({"device", "tag", "DEV-1"}), "[\n  \"test\",\n  \"x?y\"\n]\n");
}

TEST_F(PernuHttps, TrustsTheServersCertificateOnlyWhenTold) {
  const std::string cert = dir_ / "home/https-cert.pem";
  // No trust store knows the certificate: refused, and never accepted unverified.
  auto refused = pernu({"login", url(), "admin", "admin-password"}, {"SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=/nonexistent"});
  // The two variables name OpenSSL's default store. Pointed at an empty file and at a directory
  // that does not exist, they leave it without certificates, whatever the machine has installed.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "login: authorization: POST \"" + url() +
                             "/api/v1/login\": tls: failed to verify certificate: self-signed certificate\n");

  // The file as the server writes it, with its header lines; login remembers it.
  ASSERT_NE(readText(cert).find("Creator: "), std::string::npos);
  auto trusted = pernu({"--ca-cert", cert, "login", url(), "admin", "admin-password"});
  EXPECT_EQ(trusted.status, 0) << trusted.out;
  EXPECT_NE(readText(dir_ / "pernu.cfg").find("caCert: " + cert + "\n"), std::string::npos) << readText(dir_ / "pernu.cfg");
  // Run without --ca-cert, so it succeeds only through the path that login has stored.
  auto user = pernu({"user"});
  EXPECT_EQ(user.status, 0) << user.out;

  // The same certificate in the system's trust store, as SSL_CERT_FILE names it.
  std::filesystem::remove(dir_ / "pernu.cfg");
  // The configuration file was removed first, so no remembered caCert can help. The store gets a
  // copy of the certificate without its header lines.
  auto blocks = decodePem(readText(cert));
  ASSERT_TRUE(blocks.ok());
  (*blocks)[0].headers.clear();
  writeText(dir_ / "store.pem", encodePem((*blocks)[0]));
  auto viaStore = pernu({"login", url(), "admin", "admin-password"}, {"SSL_CERT_FILE=" + (dir_ / "store.pem")});
  EXPECT_EQ(viaStore.status, 0) << viaStore.out;
  // The login through the store has recorded no CA file, so each command has to be told again:
  // first by the store, then by PERNU_CA_CERT, which works with an empty store as --ca-cert does.
  EXPECT_EQ(pernu({"tag", "list"}, {"SSL_CERT_FILE=" + (dir_ / "store.pem")}).status, 0);
  EXPECT_EQ(pernu({"tag", "list"}, {"PERNU_CA_CERT=" + cert, "SSL_CERT_FILE=/dev/null"}).status, 0);

  // A CA file that cannot be opened ends the command with an error; it does not go on with the
  // system's store instead.
  auto missing = pernu({"--ca-cert", dir_ / "none.pem", "login", url(), "admin", "admin-password"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "login: CA certificate: open " + (dir_ / "none.pem") + ": no such file or directory\n");
}

}  // namespace
}  // namespace pernu
