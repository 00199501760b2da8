#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ip_networks.hpp"
#include "core/service.hpp"
#include "server/certificate.hpp"
#include "storage/db.hpp"
#include "web/http/server.hpp"

namespace pernu::web {

// Devices enroll themselves: a device that connects with its own certificate is added to the store
// under the ID of that certificate, at the address it connects from (or has its address updated),
// with the enrollment tags.
class enrollSvc : public Service {
 public:
  struct Settings {
    std::string address;
    TlsCertificate certificate;
    std::string apiKey;  // for devices enrolled anew
    int64_t apiPort = 8384;
    std::vector<std::string> tags;
    size_t maxConnections = 0;  // 0: no limit
    // Where devices may enroll from; empty: anywhere. The enrollment hands the fleet's API key to
    // whoever presents a certificate, and the pollers then call the address it came from.
    IpNetworks allowed;
  };
  enrollSvc(asio::any_io_executor executor, std::shared_ptr<db> store, Settings settings)
      : executor_(std::move(executor)), store_(std::move(store)), settings_(std::move(settings)) {}

  asio::awaitable<void> serve() override;
  void stop() override;
  std::string name() const override { return "enroll"; }

  // Answers one request (any method, any path).
  asio::awaitable<void> handle(Request& req, Response& res);

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<db> store_;
  Settings settings_;
  std::mutex mu_;
  std::shared_ptr<HttpServer> server_;
};

// The device ID of a certificate (DER): its SHA-256 in base32 with a check character per 13
// characters, in eight groups of seven joined by "-".
std::string deviceIDFromCertificate(std::string_view der);

}  // namespace pernu::web
