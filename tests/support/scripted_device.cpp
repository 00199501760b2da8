/*
 * Starts a Python script as a background process with a self-signed certificate made by openssl,
 * and learns its port from a file. The script gets the certificate, key, port file and API key as
 * arguments in that order.
 */
#include "support/scripted_device.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pernu::testing {

ScriptedDevice::ScriptedDevice(const std::string& dir, const std::string& apiKey) {
  // The file names are fixed, so each device needs a directory of its own.
  auto cert = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", dir + "/device-key.pem", "-out", dir + "/device-cert.pem", "-days", "1", "-subj",
                          "/CN=127.0.0.1"});
  if (cert.status != 0) throw std::runtime_error("device certificate: " + cert.err);
  const std::string portFile = dir + "/device-port";
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/fake_device.py",
                               dir + "/device-cert.pem", dir + "/device-key.pem", portFile, apiKey},
      dir + "/device.log");
  for (int i = 0; i < 1000 && !std::filesystem::exists(portFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After about 10 seconds without a port file, the script's log becomes the error text.
  if (!std::filesystem::exists(portFile)) throw std::runtime_error("scripted device: " + process_->output());
  port_ = std::stoi(readText(portFile));
}

}  // namespace pernu::testing
