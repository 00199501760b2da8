// pernusrv: reads its options, prepares the home directory and its keys, and hands every
// long-running service to one supervisor.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "auth/ldap_auth.hpp"
#include "core/file_limit.hpp"
#include "core/files.hpp"
#include "core/io_pool.hpp"
#include "core/labeled_service.hpp"
#include "core/log.hpp"
#include "core/offload.hpp"
#include "core/quote.hpp"
#include "core/supervisor.hpp"
#include "core/version.hpp"
#include "elastic/documents.hpp"
#include "elastic/elastic_hooks.hpp"
#include "engine/addresser.hpp"
#include "engine/device_poller_service.hpp"
#include "engine/fleet_share.hpp"
#include "engine/http_client.hpp"
#include "engine/semaphore.hpp"
#include "metrics/catalogue.hpp"
#include "notify/notifier.hpp"
#include "rollout/driver.hpp"
#include "rollout/substitutes.hpp"
#include "server/certificate.hpp"
#include "server/options.hpp"
#include "server/system_key.hpp"
#include "storage/backup.hpp"
#include "storage/memory/ram_db.hpp"
#include "storage/postgres/pg_db.hpp"
#include "storage/postgres/pg_fleet.hpp"
#include "web/api.hpp"
#include "web/audit/retention.hpp"
#include "web/enrollment.hpp"
#include "web/session/pg_sessions.hpp"
#include "web/session/sessions.hpp"

using namespace pernu;
using namespace std::chrono_literals;

namespace {

std::string buildDate() {
  std::time_t t = kBuildUnixTime;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The first SIGINT or SIGTERM stops the supervisor, which stops its services in reverse order so
// that they can save what they hold; a second one ends the process at once. The signal set exists
// from early in the start, so a signal that arrives before the services run waits for this.
asio::awaitable<void> handleSignals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<Supervisor> supervisor) {
  int signal = co_await signals->async_wait(asio::use_awaitable);
  logf("Received signal {}, stopping", signal);
  supervisor->stop();
  co_await signals->async_wait(asio::use_awaitable);
  logLine("Received second signal, exiting at once");
  std::_Exit(1);
}

struct OpenedStore {
  std::shared_ptr<db> store;
  std::shared_ptr<ramDB> ram;  // the in-memory store, which has a serving loop of its own
  std::shared_ptr<web::sessionStore> sessions;
  std::shared_ptr<pg::Pool> pgPool;  // the PostgreSQL store's connections
  std::string systemKey;             // what sessions and bearer tokens are sealed with
};

// With a shared fleet, the key every server of it uses (the first to join stored its own), so that
// a session or token from one server is good on all; otherwise this server's own.
std::string fleetSystemKey(const ServerOptions& opts, pg::Pool& pool, const std::string& own) {
  if (!opts.fleetShare) return own;
  auto shared = pgFleet::sharedSystemKey(pool, own);
  if (!shared) fatal("Fleet system key: " + shared.error().text());
  if (*shared != own) {
    logLine(
        "Using the fleet's system key from the database, so that sessions and tokens are good on every "
        "server; this server's own key (" +
        opts.home + "/system-id.pem) differs and is not used");
  }
  return std::move(shared).value();
}

// The store and the session store the options ask for; ends the process when either cannot open.
OpenedStore setupDB(const ServerOptions& opts, const std::string& systemKey) {
  if (opts.useRamDB) {
    auto ram = ramDB::open({.snapshotPath = opts.home + "/pernu.db",
                            .writeSnapshots = opts.backupTo.empty(),
                            .adminPassword = opts.adminPassword});
    // Sessions live whole in their cookie: hash key bytes 0-31, encryption key bytes 32-63. The
    // store keeps the sessions ended by logout.
    auto sessions = std::make_shared<web::cookieStore>(
        web::TokenCodec(systemKey.substr(0, 32), systemKey.substr(32, 32)), ram);
    return {ram, ram, sessions, nullptr, systemKey};
  }
  // Each value goes to the client library as its own parameter, never pasted into a URL, so a
  // password holding "@", "/" or "#" is read as it is.
  pgDB::Options options{
      .connection = {.host = opts.postgresHost,
                     .database = opts.postgresDatabase,
                     .user = opts.postgresUser,
                     .password = opts.postgresPassword,
                     .sslMode = opts.postgresSSLMode,
                     .statementTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.postgresStatementTimeout)},
      .maxConnections = int(opts.postgresMaxConnections),
      .adminPassword = opts.adminPassword,
  };
  auto pg = pgDB::open(options);
  if (!pg) fatal("Database: " + pg.error().text());
  std::string key = fleetSystemKey(opts, *pg.value()->pool(), systemKey);
  // The cookie holds only the session's key: hash key bytes 0-63, encryption key bytes 64-95.
  auto sessions =
      web::pgSessionStore::open(pg.value()->pool(), web::TokenCodec(key.substr(0, 64), key.substr(64, 32)));
  if (!sessions) fatal("Database session store: " + sessions.error().text());
  return {pg.value(), nullptr, sessions.value(), pg.value()->pool(), key};
}

// The name of this server among those sharing a store: given, or its host and home.
std::string serverName(const ServerOptions& opts) {
  if (!opts.fleetServerName.empty()) return opts.fleetServerName;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return std::string(host) + ":" + std::filesystem::absolute(opts.home).string();
}

// This server's membership of a fleet shared on the database: it beats its heartbeat there.
std::shared_ptr<pgFleet> joinFleet(const ServerOptions& opts, std::shared_ptr<pg::Pool> pool, Supervisor& supervisor) {
  std::string name = serverName(opts);
  // Live for two check intervals: a killed server's devices move to the others after that.
  auto beatEvery = std::clamp<Duration>(opts.checkInterval / 4, std::chrono::milliseconds(250), std::chrono::seconds(15));
  auto fleet =
      pgFleet::open(std::move(pool), pgFleet::Options{name, opts.listenAddress, beatEvery, 2 * opts.checkInterval});
  if (!fleet) fatal("Database: " + fleet.error().text());
  supervisor.add(fleet.value());
  logLine("Sharing the fleet as " + quote(name));
  return fleet.value();
}

// The devices rendezvous hashing gives this server among the live ones.
std::shared_ptr<const fleetShare> shareOf(std::shared_ptr<pgFleet> fleet) {
  std::string name = fleet->serverName();
  return std::make_shared<const fleetShare>(name, [fleet]() -> Result<std::vector<std::string>> {
    auto live = fleet->live();
    if (!live) return live.error();
    std::vector<std::string> names;
    for (const auto& s : *live) names.push_back(s.name);
    return names;
  });
}

// Who checks logins: the store's accounts, or the LDAP directories when any is given.
std::shared_ptr<auther> setupAuther(const ServerOptions& opts, std::shared_ptr<db> store) {
  if (opts.ldapServers.empty()) return store;
  return std::make_shared<LDAP>(LDAP::Options{.Servers = opts.ldapServers,
                                              .BindUser = opts.ldapBindUser,
                                              .BindPassword = opts.ldapBindPassword,
                                              .TLS = opts.ldapUseLDAPS,
                                              .StartTLS = opts.ldapUseStartTLS,
                                              .SearchBaseDN = opts.ldapSearchBase,
                                              .SearchPattern = opts.ldapSearchPattern,
                                              .AdminGroupDN = opts.ldapAdminGroup});
}

// What server rules watch beside the store's answers: the in-memory store's snapshot writes, the
// rollouts a failed health gate paused and, with a shared fleet, a server seen live that no longer
// is.
notifier::ServerProblems serverProblems(std::shared_ptr<db> store, std::shared_ptr<ramDB> ram,
                                        std::shared_ptr<pgFleet> fleet) {
  auto seen = std::make_shared<std::set<std::string>>();  // rounds run one at a time
  return [store, ram, fleet, seen] {
    std::vector<Subject> out;
    if (ram) {
      if (auto failing = ram->SnapshotFailing()) out.push_back({"snapshot", "snapshot writes fail: " + *failing, {}});
    }
    if (auto active = rollout::activePlans(*store)) {
      for (auto& [id, what] : rollout::gateProblems(*active)) out.push_back({id, what, {}});
    }
    if (!fleet) return out;
    auto live = fleet->live();
    if (!live) return out;  // the store's problem, told as such
    std::set<std::string> names;
    for (const auto& s : *live) names.insert(s.name);
    for (const auto& name : *seen) {
      if (!names.contains(name)) out.push_back({"fleet " + name, "the server " + name + " has left the fleet", {}});
    }
    seen->insert(names.begin(), names.end());
    return out;
  };
}

// Backup and restore mode: runs `work` on the store (serving the in-memory one meanwhile) and
// stops it, so that the in-memory store writes what a restore changed (a backup writes nothing).
template <class Work>
auto withServedStore(const OpenedStore& opened, Work work) {
  std::thread storeLoop;
  if (opened.ram) storeLoop = std::thread([ram = opened.ram] { ram->serveOnThisThread(); });
  auto result = work(*opened.store);
  opened.store->Stop();
  if (storeLoop.joinable()) storeLoop.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = std::filesystem::path(argv[0]).filename();
  auto parsed = parseServerOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "%s: error: %s, try --help\n", program.c_str(), parsed.error().text().c_str());
    return 1;
  }
  if (parsed->help) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  const ServerOptions& opts = parsed->options;

  logf("Pernu version {} ({}) starting", kVersion, buildDate());

  if (Error e = makeDirectories(opts.home, 0700)) fatal("Home directory ($PERNU_HOME) inaccessible: " + e.text());
  raiseOpenFileLimit();

  deviceRequestLimit().setCapacity(opts.concurrency);
  metrics::setConfigurationGauges(std::chrono::duration<double>(opts.checkInterval).count(),
                                  double(opts.concurrency), !opts.disableConfigurator, !opts.disableV4Disco,
                                  !opts.disableV6Disco);

  IoPool pool;
  auto signals = std::make_shared<asio::signal_set>(pool.context(), SIGINT, SIGTERM);
  auto supervisor = std::make_shared<Supervisor>(pool.executor(), "main");

  std::string systemKey = mustSystemKey(opts.home);

  OpenedStore opened = setupDB(opts, systemKey);
  std::shared_ptr<db> store = opened.store;
  auto sessions = opened.sessions;
  if (opened.ram) supervisor->add(labeledService("database", opened.ram));

  if (!opts.backupTo.empty()) {
    Error failed = withServedStore(opened, [&](db& s) { return createBackup(opts.backupTo, s); });
    if (failed) {
      std::printf("Create backup: %s\n", failed.text().c_str());
      return 1;
    }
    std::printf("Created backup in %s\n", quote(opts.backupTo).c_str());
    return 0;
  }
  if (!opts.restoreFrom.empty()) {
    auto restored =
        withServedStore(opened, [&](db& s) { return restoreBackup(opts.restoreFrom, s, opts.restoreForce); });
    if (!restored) {
      std::printf("Restore backup: %s\n", restored.error().text().c_str());
      return 1;
    }
    std::printf("Restored %zu devices, %zu templates and %zu users from %s\n", restored->devices,
                restored->templates, restored->users, quote(opts.restoreFrom).c_str());
    return 0;
  }

  auto tlsSessions = newTlsSessions();
  auto deviceClient =
      newLimitedHTTPClient(deviceRequestLimit(), newReadallHTTPClient(10s, tlsSessions));
  std::vector<std::string> discoveryServers;
  if (!opts.disableV4Disco) discoveryServers.push_back(opts.discoveryV4URL);
  if (!opts.disableV6Disco) discoveryServers.push_back(opts.discoveryV6URL);
  auto resolver = setupAddresser(store, deviceClient, discoveryServers);
  auto configStatus = std::make_shared<configStatusRegistry>();
  std::vector<std::shared_ptr<configHook>> configHookItems{configStatus};
  auto substitutes = std::make_shared<rollout::rolloutSubstitutes>();
  DevicePollerSettings pollerSettings{opts.checkInterval, opts.disableConfigurator};
  pollerSettings.substitutes = substitutes;
  ExportHooks exportHooks;
  if (!opts.elasticURL.empty()) {
    auto endpoint = parseElasticUrl(opts.elasticURL);
    if (!endpoint) fatal("Initializing ElasticSearch client: " + endpoint.error().text());
    if (Error e = prepareElastic(*endpoint)) fatal("Initializing ElasticSearch client: " + e.text());
    auto elastic = std::make_shared<elasticClient>(pool.executor(), *endpoint,
                                                   newServiceHTTPClient(10s));
    supervisor->add(labeledService("elastic", elastic));
    exportHooks = {std::make_shared<elasticStatusHook>(elastic), std::make_shared<elasticEventsHook>(elastic)};
    configHookItems.push_back(std::make_shared<elasticConfigHook>(elastic));
    store->OnAudited([elastic](const AuditEntry& entry) { elastic->add(auditDocument(entry)); });
    pollerSettings.statusInterval = 1s;  // a status document a second
  }
  std::shared_ptr<pgFleet> fleet;
  if (opts.fleetShare) {
    fleet = joinFleet(opts, opened.pgPool, *supervisor);
    pollerSettings.share = shareOf(fleet);
  }
  auto configHooks = std::make_shared<configHookList>(std::move(configHookItems));
  supervisor->add(labeledService("devicePoller",
                                 devicePollerService(pool.executor(), store, resolver, deviceClient, tlsSessions,
                                                     pollerSettings, configHooks, exportHooks)));

  // The API service obtains the HTTPS certificate first, also when serving plain HTTP, so that the
  // files exist in either mode.
  TlsCertificate certificate = mustGetAPICertificate(opts.home, opts.fallbackHostname);
  std::string externalURL = opts.externalURL;
  while (externalURL.ends_with("/")) externalURL.pop_back();
  emailConfig email{opts.smtpServer, opts.smtpUser, opts.smtpPassword, opts.smtpFrom, externalURL};
  auto notifications = std::make_shared<notificationSender>(
      pool.executor(), notificationSender::Settings{.email = email}, newServiceHTTPClient(10s, Redirects::refuse));
  supervisor->add(notifications);
  supervisor->add(std::make_shared<notifier>(
      store, configStatus, [notifications](Notification n) { notifications->send(std::move(n)); },
      notifier::Settings{.interval = opts.notificationInterval,
                         .groupWait = opts.notificationGroupWait,
                         .startDelay = opts.checkInterval + opts.notificationInterval,
                         .holder = serverName(opts)},
      serverProblems(store, opened.ram, fleet)));
  supervisor->add(std::make_shared<rollout::rolloutDriver>(
      store, configStatus, substitutes,
      rollout::rolloutDriver::Settings{.interval = opts.rolloutInterval,
                                       // The pollers start a listing after the server; then each device
                                       // is pushed and polled within a check interval.
                                       .grace = pollerSettings.listInterval + 2 * opts.checkInterval + opts.rolloutInterval,
                                       .startDelay = pollerSettings.listInterval + opts.checkInterval,
                                       .holder = serverName(opts)}));
  web::ApiSettings apiSettings{opts.listenAddress,
                               opts.listenMinTLSVersion,
                               size_t(opts.listenMaxConnections),
                               certificate,
                               argv[0],
                               email,
                               opts.supportAddress,
                               fleet,
                               notifications,
                               substitutes};
  if (opts.listenInsecure) {
    logLine("Serving GUI/API over plain HTTP");
    apiSettings.certificate.reset();
  }
  auto bearer =
      std::make_shared<web::TokenCodec>(opened.systemKey.substr(0, 32), opened.systemKey.substr(32, 32));
  auto api = web::api::newAPI(pool.executor(), apiSettings, store, setupAuther(opts, store), configStatus, sessions,
                              bearer);
  if (!api) fatal("API: " + api.error().text());
  supervisor->add(labeledService("api", api.value()));
  supervisor->add(
      labeledService("auditRetention", std::make_shared<web::auditRetention>(store, opts.auditRetention)));
  if (!opts.enrollmentAddress.empty()) {
    auto allowed = IpNetworks::parse(opts.enrollmentAllowedNetworks);
    if (!allowed) fatal("Enrollment networks: " + allowed.error().text());
    web::enrollSvc::Settings enrollment{opts.enrollmentAddress, certificate, opts.enrollmentAPIKey,
                                        opts.enrollmentAPIPort, opts.enrollmentTags,
                                        size_t(opts.listenMaxConnections), std::move(allowed).value()};
    supervisor->add(labeledService("enroll", std::make_shared<web::enrollSvc>(pool.executor(), store, enrollment)));
  }

  asio::co_spawn(pool.executor(), handleSignals(signals, supervisor), asio::detached);
  asio::co_spawn(pool.executor(), supervisor->serve(), [&pool](std::exception_ptr) { pool.stop(); });
  pool.run();
  // What is left (blocking work, the stores' queued writes) waits no more for a second signal: the
  // signals' default action ends the process at once.
  signals->clear();
  finishBlockingWork();
  logLine("Stopped");
  return 0;
}
