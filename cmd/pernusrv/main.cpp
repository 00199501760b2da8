// pernusrv: reads its options, prepares the home directory and its keys, and hands every
// long-running service to one supervisor.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "core/io_pool.hpp"
#include "core/labeled_service.hpp"
#include "core/log.hpp"
#include "core/supervisor.hpp"
#include "core/quote.hpp"
#include "core/version.hpp"
#include "engine/addresser.hpp"
#include "engine/device_poller_service.hpp"
#include "engine/http_client.hpp"
#include "engine/semaphore.hpp"
#include "metrics/catalogue.hpp"
#include "server/certificate.hpp"
#include "web/api.hpp"
#include "web/enrollment.hpp"
#include "web/sessions.hpp"
#include "server/options.hpp"
#include "server/system_key.hpp"
#include "storage/backup.hpp"
#include "storage/ram_db.hpp"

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

  deviceRequestLimit().setCapacity(opts.concurrency);
  metrics::setConfigurationGauges(std::chrono::duration<double>(opts.checkInterval).count(),
                                  double(opts.concurrency), !opts.disableConfigurator, !opts.disableV4Disco,
                                  !opts.disableV6Disco);

  IoPool pool;
  auto signals = std::make_shared<asio::signal_set>(pool.context(), SIGINT, SIGTERM);
  auto supervisor = std::make_shared<Supervisor>(pool.executor(), "main");

  std::string systemKey = mustSystemKey(opts.home);

  if (!opts.useRamDB) fatal("Database: the PostgreSQL store is not available yet; start with --use-ram-db");
  auto ram = ramDB::open({.snapshotPath = opts.home + "/pernu.db", .adminPassword = opts.adminPassword});
  std::shared_ptr<db> store = ram;
  supervisor->add(labeledService("database", ram));
  // Sessions live whole in their cookie: hash key bytes 0-31, encryption key bytes 32-63.
  auto sessions = std::make_shared<web::cookieStore>(web::TokenCodec(systemKey.substr(0, 32), systemKey.substr(32, 32)));

  if (!opts.backupTo.empty()) {
    std::thread storeLoop([ram] { ram->serveOnThisThread(); });
    Error failed = createBackup(opts.backupTo, *store);
    store->Stop();
    storeLoop.join();
    if (failed) {
      std::printf("Create backup: %s\n", failed.text().c_str());
      return 1;
    }
    std::printf("Created backup in %s\n", quote(opts.backupTo).c_str());
    return 0;
  }

  auto tlsSessions = newTlsSessions();
  auto deviceClient =
      newLimitedHTTPClient(deviceRequestLimit(), newReadallHTTPClient(pool.executor(), 10s, tlsSessions));
  std::vector<std::string> discoveryServers;
  if (!opts.disableV4Disco) discoveryServers.push_back(opts.discoveryV4URL);
  if (!opts.disableV6Disco) discoveryServers.push_back(opts.discoveryV6URL);
  auto resolver = setupAddresser(store, deviceClient, discoveryServers);
  auto configStatus = std::make_shared<configStatusRegistry>();
  auto configHooks = std::make_shared<configHookList>(std::vector<std::shared_ptr<configHook>>{configStatus});
  supervisor->add(labeledService("devicePoller",
                                 devicePollerService(pool.executor(), store, resolver, deviceClient, tlsSessions,
                                                     {opts.checkInterval, opts.disableConfigurator}, configHooks)));

  // The API service obtains the HTTPS certificate first, also when serving plain HTTP, so that the
  // files exist in either mode.
  TlsCertificate certificate = mustGetAPICertificate(opts.home, opts.fallbackHostname);
  web::ApiSettings apiSettings{opts.listenAddress, opts.listenMinTLSVersion, certificate, argv[0]};
  if (opts.listenInsecure) {
    logLine("Serving GUI/API over plain HTTP");
    apiSettings.certificate.reset();
  }
  auto bearer = std::make_shared<web::TokenCodec>(systemKey.substr(0, 32), systemKey.substr(32, 32));
  auto api = web::api::newAPI(pool.executor(), apiSettings, store, store, configStatus, sessions, bearer);
  if (!api) fatal("API: " + api.error().text());
  supervisor->add(labeledService("api", api.value()));
  if (!opts.enrollmentAddress.empty()) {
    web::enrollSvc::Settings enrollment{opts.enrollmentAddress, certificate, opts.enrollmentAPIKey,
                                        opts.enrollmentAPIPort, opts.enrollmentTags};
    supervisor->add(labeledService("enroll", std::make_shared<web::enrollSvc>(pool.executor(), store, enrollment)));
  }

  asio::co_spawn(pool.executor(), handleSignals(signals, supervisor), asio::detached);
  asio::co_spawn(pool.executor(), supervisor->serve(), [&pool](std::exception_ptr) { pool.stop(); });
  pool.run();
  logLine("Stopped");
  return 0;
}
