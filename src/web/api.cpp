/*
 * Assembles the management server: two routers, the middleware around them and the listening
 * socket. A request passes the outermost middleware, then the outer router, which answers a few
 * paths itself and hands the rest of /api/v1 through the authentication wrapper to the inner
 * router. The handlers refer to objects that the api instance owns, so newAPI creates those
 * objects before it registers any route. The certificate is loaded and the socket opened last, and
 * a failure there returns an error instead of an instance.
 */
#include "web/api.hpp"

#include <boost/asio/ssl.hpp>

#include "core/log.hpp"
#include "core/version.hpp"
#include "metrics/catalogue.hpp"
#include "web/audit/audit_route.hpp"
#include "web/device_states.hpp"
#include "web/diagnostics.hpp"
#include "web/forgot.hpp"
#include "web/http/asset_fs.hpp"
#include "web/http/file_server.hpp"
#include "web/http/middleware.hpp"
#include "web/resources.hpp"
#include "web/rollouts.hpp"
#include "web/template_versions.hpp"

namespace pernu::web {

namespace ssl = asio::ssl;

// Any minVersion other than "1.0" and "1.1", an empty or misspelt one included, gives TLS 1.2 as
// the minimum. No maximum is set here.
Result<std::shared_ptr<ssl::context>> serverTlsContext(const TlsCertificate& certificate,
                                                       const std::string& minVersion) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // The OpenSSL version constants rise with the protocol version, which the comparison below
  // relies on: "1.1" gives TLS1_1_VERSION, which is less than TLS1_2_VERSION, so the security
  // level drops to 0.
  int min = minVersion == "1.0" ? TLS1_VERSION : minVersion == "1.1" ? TLS1_1_VERSION : TLS1_2_VERSION;
  if (min < TLS1_2_VERSION) {
    // Old versions need the legacy ciphers the default security level refuses.
    SSL_CTX_set_security_level(ctx->native_handle(), 0);
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), min);
  boost::system::error_code ec;
  ctx->use_certificate(asio::buffer(certificate.certificateDer), ssl::context::asn1, ec);
  // The key is loaded only after the certificate succeeded, so ec still holds the first failure
  // when it is checked. The overloads taking ec report through it instead of throwing.
  if (!ec) ctx->use_private_key(asio::buffer(certificate.privateKeyDer), ssl::context::asn1, ec);
  if (ec) return Error::make("tls: " + ec.message());
  return ctx;
}

namespace {

// The metrics are rendered anew for each request. The request itself is not looked at, so every
// method gets the same answer.
Handler metricsPage() {
  return [](Request&, Response& res) -> asio::awaitable<void> {
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = metrics::render();
    co_return;
  };
}

// Looks for an archive appended to the executable first. Failing that, it serves the directory
// "gui", a relative path and so dependent on the working directory. The choice is made once, when
// newAPI runs.
std::shared_ptr<const AssetFS> assetSource(const std::string& executablePath) {
  auto appended = ZipAssetFS::openAppended(executablePath);
  if (appended) return appended.value();
  logLine("Falling back to local assets");
  return std::make_shared<DirectoryFS>("gui");
}

}  // namespace

namespace {

// The handler for GET and HEAD; other methods are refused.
Handler readOnly(Handler inner) {
  // The coroutine reads inner from the lambda object and not from a copy in its own frame, so the
  // handler must outlive every request it is serving.
  return [inner = std::move(inner)](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.method != "GET" && req.method != "HEAD") {
      plainText(res, 405, "Method Not Allowed");
      co_return;
    }
    co_await inner(req, res);
  };
}

}  // namespace

// Outer patterns come first, then the inner ones. The inner router's patterns are written with
// their full /api/v1 path, so the two lists join without adding a prefix.
std::vector<std::string> api::routePatterns() const {
  auto out = outer_->patterns();
  auto inner = inner_->patterns();
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Result<std::shared_ptr<api>> api::newAPI(asio::any_io_executor executor, const ApiSettings& settings,
                                         std::shared_ptr<db> store, std::shared_ptr<auther> users,
                                         std::shared_ptr<statuser> configStatus,
                                         std::shared_ptr<sessionStore> sessions,
                                         std::shared_ptr<TokenCodec> bearer) {
  // The constructor is private, which std::make_shared could not reach. On an early error return
  // this pointer is the only owner, and everything built so far goes with it.
  std::shared_ptr<api> a(new api());
  a->auth_ = std::make_unique<Auth>(store, users, sessions, bearer);
  // References such as this one stay valid after newAPI returns, because each object sits on the
  // heap behind a unique_ptr member that is not reassigned here.
  const Auth& auth = *a->auth_;

  // One source serves both the API description in the inner router and the console's files in the
  // outer one.
  auto assets = assetSource(settings.executablePath);
  a->inner_ = std::make_unique<Router>();
  Router& inner = *a->inner_;
  a->resources_ = std::make_unique<Resources>(store);
  a->summaries_ = std::make_unique<Summaries>(store, configStatus);
  a->templates_ = std::make_unique<TemplateResources>(store);
  a->notifications_ = std::make_unique<NotificationResources>(store, settings.notifications);
  a->rollouts_ = std::make_unique<RolloutResources>(store, settings.substitutes);
  const Resources& resources = *a->resources_;
  inner.route("/api/v1/audit", "audit", json(auditRoute(store)));
  inner.route("/api/v1/devices", "device list", json(resources.listDevices()));
  // Fixed names such as errors and states are registered ahead of the {deviceID} pattern, which
  // would fit them too. The same holds for evaluate and impact ahead of {tplID} below.
  inner.route("/api/v1/devices/errors", "device errors", json(resources.listDeviceErrors()));
  inner.route("/api/v1/devices/states", "device states", json(deviceStatesRoute(store, configStatus)));
  inner.route("/api/v1/devices/{deviceID}", "device", json(resources.device()));
  inner.route("/api/v1/devices/{deviceID}/config/{stage}", "device config", json(resources.deviceConfig()));
  inner.route("/api/v1/devices/{deviceID}/status", "device status", json(resources.deviceStatus()));
  inner.route("/api/v1/devices/{deviceID}/tags", "device tag list", json(resources.listDeviceTags()));
  inner.route("/api/v1/devices/{deviceID}/tags/{tag}", "device tag", json(resources.deviceTag()));
  inner.route("/api/v1/devices/{deviceID}/version", "device version", json(resources.deviceVersion()));
  inner.route("/api/v1/folders/{folderID}", "folder", json(resources.folder()));
  // A folder can be named in the path or by the folderID query parameter, and both forms end in
  // the same handler. The plain list shares its path with the query form and is registered after
  // it.
  inner.routeWithQuery("/api/v1/folders", "folderID", "folder", json(resources.folder()));
  inner.route("/api/v1/folders", "folder list", json(resources.listFolders()));
  inner.route("/api/v1/logout", "logout", auth.logout());
  const NotificationResources& notifications = *a->notifications_;
  // This API's description, a file of the console's archive.
  inner.route("/api/v1/openapi.json", "openapi", readOnly(fileServer(assets)));
  inner.route("/api/v1/notifications", "notification list", json(notifications.rules()));
  inner.route("/api/v1/notifications/{ruleID}", "notification", json(notifications.rule()));
  inner.route("/api/v1/notifications/{ruleID}/test", "notification test", json(notifications.test()));
  const RolloutResources& rollouts = *a->rollouts_;
  inner.route("/api/v1/rollouts", "rollout list", json(rollouts.list()));
  inner.route("/api/v1/rollouts/{rolloutID}", "rollout", json(rollouts.rollout()));
  inner.route("/api/v1/rollouts/{rolloutID}/{action}", "rollout action", json(rollouts.act()));
  inner.route("/api/v1/summary/devices", "device summary", json(a->summaries_->devices()));
  inner.route("/api/v1/summary/folders", "folder summary", json(a->summaries_->folders()));
  inner.route("/api/v1/tags", "tag list", json(resources.listTags()));
  inner.route("/api/v1/tags/{tag}", "delete tag", json(resources.deleteTag()));
  const TemplateResources& templates = *a->templates_;
  inner.route("/api/v1/templates", "template list", json(templates.templates()));
  inner.route("/api/v1/templates/evaluate", "template evaluate", json(templates.evaluate()));
  inner.route("/api/v1/templates/impact", "template impact", json(templates.impact()));
  inner.route("/api/v1/templates/{tplID}", "template", json(templates.templateWithID()));
  // The same handler as for the path without an ID above, so it has to cope with tplID being
  // absent.
  inner.route("/api/v1/templates/{tplID}/evaluate", "template evaluate", json(templates.evaluate()));
  // Starting a rollout is addressed under its template but belongs to the rollouts object, like
  // the routes that list and act on rollouts.
  inner.route("/api/v1/templates/{tplID}/rollout", "template rollout", json(rollouts.start()));
  inner.route("/api/v1/templates/{tplID}/tags", "template tag list", json(templates.listTemplateTags()));
  inner.route("/api/v1/templates/{tplID}/tags/{tag}", "template tag", json(templates.templateTag()));
  inner.route("/api/v1/templates/{tplID}/versions", "template versions", json(templateVersionsRoute(store)));
  inner.route("/api/v1/templates/{tplID}/versions/{version}/restore", "template restore",
              json(restoreTemplateVersionRoute(store)));
  inner.route("/api/v1/user", "current user", json(auth.currentUser()));

  // Login and forgot sit here because they must work before a user is authenticated. A route added
  // to the inner router inherits the authentication and noCache wrappers; one added here gets only
  // what its own line puts around it, plus the middleware of the whole chain.
  a->outer_ = std::make_unique<Router>();
  Router& outer = *a->outer_;
  outer.prefix("/debug/pprof/", "", auth.administrators(diagnostics(settings.fleet)));
  outer.route("/metrics", "metrics", metricsPage());
  outer.route("/api/v1/system", "system", json(auth.system(settings.supportAddress)));
  outer.route("/api/v1/login", "login", auth.login());
  outer.route("/api/v1/forgot", "forgot", forgot(users, settings.email));
  outer.prefix("/api/v1", "api", auth.authenticated(noCache(inner.handler())));
  // The entity tag is the program's version inside the double quotes that HTTP requires, so all
  // files share one tag and it changes with the version.
  outer.prefix(
      "/", "static",
      withEtag(fileServer(assets), "\"" + std::string(kVersion) + "\""));

  Handler chain = secureHeaders(outer.handler());
  // Each wrapper goes around the chain built so far, so the delay, applied only when positive, is
  // outermost and also covers the static files and the metrics.
  if (auto delay = apiLatencyFromEnvironment(); delay.count() > 0) chain = delayed(std::move(chain), delay);

  // Stays null without a certificate, which means plain HTTP. A certificate that cannot be loaded
  // ends newAPI before the socket is opened.
  std::shared_ptr<ssl::context> tls;
  if (settings.certificate) {
    auto ctx = serverTlsContext(*settings.certificate, settings.minTLSVersion);
    if (!ctx) return ctx.error();
    tls = ctx.value();
  }
  // This copy has to come before the next statement, which moves the chain into the server and
  // would leave handler() with an empty function.
  a->chain_ = chain;
  auto server = HttpServer::listen(executor, settings.listenAddress, tls, std::move(chain), settings.maxConnections);
  if (!server) return server.error();
  a->server_ = server.value();
  logf("API listening on {}", a->server_->address());
  return a;
}

}  // namespace pernu::web
