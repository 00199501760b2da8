/*
 * Starts a Python script as a background process and talks to it over loopback. The constructor
 * builds the command line, first making a self-signed certificate when TLS is on, then waits for
 * the port file whose path it passed to the script. The port read from it goes into url(), through
 * which recorded() fetches JSON with curl.
 */
#include "support/elastic_standin.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pernu::testing {

ElasticStandin::ElasticStandin(const std::string& dir, Options options) : dir_(dir), tls_(options.tls) {
  std::vector<std::string> argv = {"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/elastic_standin.py",
                                   dir + "/elastic-port"};
  if (tls_) {
    auto made = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", dir + "/elastic-key.pem", "-out", certificate(), "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.status != 0) throw std::runtime_error("stand-in certificate: " + made.err);
    argv.insert(argv.end(), {"--tls", certificate(), dir + "/elastic-key.pem"});
  }
  if (!options.user.empty()) argv.insert(argv.end(), {"--user", options.user});
  if (options.refuseTemplates) argv.push_back("--refuse-templates");
  // A port file left by an earlier run in the same directory would end the wait below at once and
  // give the old port.
  std::filesystem::remove(dir + "/elastic-port");
  process_ = std::make_unique<BackgroundProcess>(argv, dir + "/elastic.log");
  // 1000 rounds of 10 ms give the script about 10 seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/elastic-port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(dir + "/elastic-port")) throw std::runtime_error("stand-in: " + process_->output());
  port_ = std::stoi(readText(dir + "/elastic-port"));
}

std::string ElasticStandin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json ElasticStandin::recorded() const {
  // -k makes curl accept the self-signed certificate.
  auto r = runProcess({"curl", "-sk", url() + "/_standin/documents"});
  if (r.status != 0) throw std::runtime_error("stand-in: " + r.err);
  return nlohmann::json::parse(r.out);
}

}  // namespace pernu::testing
