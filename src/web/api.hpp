#pragma once

#include "auth/reset_mail.hpp"
#include "storage/postgres/pg_fleet.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/service.hpp"
#include "server/certificate.hpp"
#include "storage/db.hpp"
#include "web/session/auth.hpp"
#include "web/resources.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"
#include "web/notifications.hpp"
#include "web/rollouts.hpp"
#include "web/summaries.hpp"
#include "web/template_resources.hpp"

namespace pernu::web {

struct ApiSettings {
  std::string listenAddress;
  std::string minTLSVersion;                  // "1.0", "1.1", else TLS 1.2
  size_t maxConnections = 0;                  // 0: no limit
  std::optional<TlsCertificate> certificate;  // none: plain HTTP
  std::string executablePath;                 // where the console's files are appended
  emailConfig email;                          // how password-reset tokens are mailed
  std::string supportAddress;                 // offered by the console; none when empty
  std::shared_ptr<pgFleet> fleet;             // the servers sharing the fleet, for the diagnostics page
  std::shared_ptr<notificationSender> notifications;  // sends the rules' tests; none: they fail
  std::shared_ptr<rollout::rolloutSubstitutes> substitutes;  // refreshed after each rollout change
};

// The management API, the metrics, the diagnostics and the console's files on one socket.
class api : public Service {
 public:
  // Builds the routers and the middleware, and opens the socket ("API listening on" ...).
  static Result<std::shared_ptr<api>> newAPI(asio::any_io_executor executor, const ApiSettings& settings,
                                             std::shared_ptr<db> store, std::shared_ptr<auther> users,
                                             std::shared_ptr<statuser> configStatus,
                                             std::shared_ptr<sessionStore> sessions,
                                             std::shared_ptr<TokenCodec> bearer);
  asio::awaitable<void> serve() override { co_await server_->serve(); }
  void stop() override { server_->stop(); }
  std::string name() const override { return "api"; }
  std::string address() const { return server_->address(); }
  // Everything a request passes through, from the first middleware on: for tests without sockets.
  const Handler& handler() const { return chain_; }
  // The patterns of every route (both routers'), as written.
  std::vector<std::string> routePatterns() const;

 private:
  api() = default;
  // The handlers refer to these: they live as long as the server.
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<Summaries> summaries_;
  std::unique_ptr<TemplateResources> templates_;
  std::unique_ptr<NotificationResources> notifications_;
  std::unique_ptr<RolloutResources> rollouts_;
  std::unique_ptr<Router> outer_, inner_;
  Handler chain_;
  std::shared_ptr<HttpServer> server_;
};

// The TLS settings of the API: the one certificate, nothing below the minimum version, no ALPN.
Result<std::shared_ptr<asio::ssl::context>> serverTlsContext(const TlsCertificate& certificate,
                                                             const std::string& minVersion);

}  // namespace pernu::web
