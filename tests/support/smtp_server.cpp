/*
 * Runs a Python SMTP server as a child process and learns what it did through files in one
 * directory. The constructor makes the certificate first when TLS is wanted, starts the script,
 * then waits for the port file, so a finished value already knows where to connect. The record
 * files are read and parsed again at each request, so a test sees what has been written up to that
 * moment.
 */
#include "support/smtp_server.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pernu::testing {

SmtpServer::SmtpServer(const std::string& dir, const std::string& credentials, bool tls) : dir_(dir + "/smtp") {
  std::filesystem::create_directories(dir_);
  std::vector<std::string> argv = {"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/smtp_server.py", dir_,
                                   credentials};
  if (tls) {
    auto made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", dir_ + "/smtp-key.pem", "-out", certificate(), "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0) throw std::runtime_error("SMTP certificate: " + made.err);
    argv.insert(argv.end(), {"--tls", certificate(), dir_ + "/smtp-key.pem"});
  }
  process_ = std::make_unique<BackgroundProcess>(argv, dir_ + "/server.log");
  // At most 1000 waits of 10 ms, so about ten seconds, before the error below reports the server's
  // own output.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ + "/port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(dir_ + "/port")) throw std::runtime_error("SMTP server: " + process_->output());
  port_ = std::stoi(readText(dir_ + "/port"));
}

std::vector<nlohmann::json> SmtpServer::lines(const std::string& name) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(readText(dir_ + "/" + name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace pernu::testing
