/*
 * Lets a device register itself by the TLS certificate it connects with. serve() opens a listener
 * whose handshake requires a certificate but accepts whichever comes; handle() then checks the
 * certificate count and the client's address, derives the ID from the certificate's hash and
 * writes the device record through offload(). A returning device finds its record by that same ID.
 * The mutex covers server_, which serve() sets and stop() reads.
 */
#include "web/enrollment.hpp"

#include <openssl/sha.h>

#include <boost/asio/ssl.hpp>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "metrics/catalogue.hpp"
#include "web/audit/recording.hpp"

namespace pernu::web {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Luhn's scheme in base 32: factors alternate 1, 2 from the left, and both base-32 digits of each
// product are summed. For "AB" the codes 0 and 1 give 0 + 2 = 2, so the character at index 30,
// '6', completes the sum to 32. The group must hold characters of kBase32 only.
char checkCharacter(std::string_view group) {
  int factor = 1, sum = 0;
  for (char c : group) {
    int code = int(kBase32.find(c)) * factor;
    factor = factor == 1 ? 2 : 1;
    sum += code / 32 + code % 32;
  }
  return kBase32[(32 - sum % 32) % 32];
}

// The host of "host:port" or "[host]:port"; nullopt when it is no IP address.
std::optional<std::string> remoteIP(const std::string& remote) {
  // The last colon ends the host, since an IPv6 host has colons of its own: "[::1]:5000" gives
  // "::1".
  size_t colon = remote.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

}  // namespace

std::string deviceIDFromCertificate(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  if (std::all_of(std::begin(digest), std::end(digest), [](unsigned char b) { return b == 0; })) return "";
  // 256 bits: 52 characters
  std::string b32 = base32NoPadding(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  std::string checked;
  // Four groups of 13 gain one character each, so 52 become 56, which the loop below cuts into
  // eight sevens.
  for (int g = 0; g < 4; ++g) {
    std::string_view group = std::string_view(b32).substr(size_t(g) * 13, 13);
    checked += group;
    checked += checkCharacter(group);
  }
  std::string id;
  for (size_t i = 0; i < checked.size(); i += 7) {
    if (i) id += '-';
    id += checked.substr(i, 7);
  }
  return id;
}

asio::awaitable<void> enrollSvc::serve() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate(asio::buffer(settings_.certificate.certificateDer), asio::ssl::context::asn1, ec);
  if (!ec)
    tls->use_private_key(asio::buffer(settings_.certificate.privateKeyDer), asio::ssl::context::asn1, ec);
  if (ec) {
    logf("Enrollment server: {}", ec.message());
    co_return;
  }
  // A certificate is required, and taken as it is: it names the device, no authority vouches for it.
  SSL_CTX_set_verify(tls->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  // The handler holds this without owning it, so the service must outlive the requests.
  auto handler = [this](Request& req, Response& res) { return handle(req, res); };
  auto server = HttpServer::listen(executor_, settings_.address, tls, handler, settings_.maxConnections);
  if (!server) {
    logf("Enrollment server: {}", server.error().text());
    co_return;
  }
  {
    // Stored before serving begins, so that a stop() during the serving finds it.
    std::lock_guard lock(mu_);
    server_ = server.value();
  }
  logf("Enrollment server listening on {}", server.value()->address());
  co_await server.value()->serve();
}

void enrollSvc::stop() {
  std::lock_guard lock(mu_);
  if (server_) server_->stop();
}

asio::awaitable<void> enrollSvc::handle(Request& req, Response& res) {
  // A chain of two or more is refused as well, so the ID comes from the one certificate presented.
  if (req.peerCertificates.size() != 1) {
    plainText(res, 400, "Missing certificate");
    co_return;
  }
  auto address = remoteIP(req.remoteAddress);
  if (!address) {
    plainText(res, 400, "Missing remote addr");
    co_return;
  }
  if (!settings_.allowed.contains(*address)) {
    metrics::catalogue().enrollRefused.get().inc();
    plainText(res, 403, "Forbidden");
    co_return;
  }
  std::string deviceID = deviceIDFromCertificate(req.peerCertificates[0]);
  AuditEntry entry = auditEntry(req, "device.enrolled", deviceID);
  entry.Actor = "enrollment";
  entry.Via = "certificate";
  auto enroll = [store = store_, apiKey = settings_.apiKey, apiPort = settings_.apiPort,
                 tags = settings_.tags, deviceID, address = *address, entry]() mutable {
    auto existing = store->GetDevice(deviceID);
    Device device;
    std::optional<Device> before;
    if (!existing) {
      device.DeviceID = deviceID;
      device.APIAddress = address;
      device.APIKey = apiKey;
      device.APIPort = apiPort;
      logf("Enrolling {} at {}", deviceID, address);
    } else if (existing.value().APIAddress == address) {
      // An unchanged address needs neither a write nor an audit entry.
      return;
    } else {
      before = existing.value();
      device = existing.value();
      // Only the address changes; the stored key, port and other fields stay as they are.
      device.APIAddress = address;
      logf("Updating {} at {}", deviceID, address);
    }
    nlohmann::json details = deviceChanges(before, device);
    if (!before) details["tags"] = tags;
    entry.Details = details.dump();
    store->Audited(entry, [&] {
      Error failed = store->SetDevice(device);
      // A failed tag does not stop the ones after it; the first error is the one returned to
      // Audited.
      for (const auto& tag : tags) {
        if (Error e = store->SetDeviceTag(deviceID, tag); e && !failed) failed = e;
      }
      return failed;
    });
  };
  co_await offload(std::move(enroll));
  res.status = 200;
  res.body.clear();
}

}  // namespace pernu::web
