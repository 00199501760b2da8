// A fleet of simulated devices for the fleet benchmark: N device REST APIs over HTTPS, one port each
// from a first port on, 10,000 on 127.0.0.1 and the rest on ::1 (the loopback addresses; a port range
// of 10,000 stays below the ephemeral range), answering with the bodies a real Syncthing gives (the samples
// folder) under each device's own ID and API key. Event long polls are held 60 s and now and then
// answered early with a FolderSummary event. A configuration posted to a device is what it answers
// from then on, unless its ID is a line of DIR/stubborn (read at each post): such a device accepts
// the post and keeps its configuration, as one that cannot apply it.
//
// usage: fleet_simulator DIR N FIRST_PORT WORKERS SAMPLES_DIR [PORTS_PER_ADDRESS]
// (more than 10,000 ports per address only where the ephemeral port range starts above them, as in a
// network namespace of the benchmark's own).
// Writes DIR/home/pernu.db (a server store holding the N devices) and DIR/cert.pem, key.pem; forks
// WORKERS processes (each holds its share of ports, so no process runs out of file descriptors);
// prints "fleet ready" once every port listens. On SIGTERM each worker writes DIR/stats-W.tsv: a
// line per device "index<TAB>status poll times (Unix seconds, comma-separated)" and a last line
// "# connections OPEN peakEventPolls PEAK requests COUNT accepted COUNT".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/files.hpp"
#include "server/certificate.hpp"
#include "support/store_snapshot.hpp"

namespace pernu {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kEventHold = std::chrono::seconds(60);
constexpr double kEarlyEventChance = 0.1;  // share of long polls answered early with an event

constexpr int kDefaultPortsPerAddress = 10000;
const char* const kAddresses[] = {"127.0.0.1", "::1"};

struct SimDevice {
  int index = 0;
  std::string id, key;
  const char* address = nullptr;
  int port = 0;
  std::vector<double> statusPolls;
  int64_t nextEventID = 1;
  std::string config;  // the last configuration posted; empty: the sample's
};

struct Samples {
  std::string status, version, config, connections, event;
  std::string sampleID;  // the device ID the samples were taken from
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A device ID in Syncthing's shape: eight groups of seven base32 characters.
std::string simulatedID(int index) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::mt19937_64 rng(index + 1);
  std::string id;
  for (int g = 0; g < 8; ++g) {
    if (g) id += '-';
    for (int c = 0; c < 7; ++c) id += alphabet[rng() % 32];
  }
  return id;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Worker {
  std::string dir;
  std::vector<SimDevice*> devices;
  const Samples* samples = nullptr;
  ssl::context tls{ssl::context::tls_server};
  std::mt19937 rng{std::random_device{}()};
  int openConnections = 0, openEventPolls = 0, peakEventPolls = 0;
  int64_t requests = 0, accepted = 0;

  std::string body(SimDevice& d, const std::string& target, asio::steady_timer::duration& hold) {
    hold = {};
    if (target == "/rest/system/status") {
      d.statusPolls.push_back(unixNow());
      return replaceAll(samples->status, samples->sampleID, d.id);
    }
    if (target == "/rest/system/version") return samples->version;
    if (target == "/rest/system/config") {
      return d.config.empty() ? replaceAll(samples->config, samples->sampleID, d.id) : d.config;
    }
    if (target == "/rest/system/connections") return samples->connections;
    if (target.starts_with("/rest/events?")) {
      if (std::uniform_real_distribution<>(0, 1)(rng) >= kEarlyEventChance) {
        hold = kEventHold;
        return "[]";
      }
      hold = std::chrono::milliseconds(std::uniform_int_distribution<>(0, 59'000)(rng));
      return replaceAll(samples->event, "\"id\": 1,", "\"id\": " + std::to_string(d.nextEventID++) + ",");
    }
    return {};
  }

  bool stubborn(const SimDevice& d) const {
    std::ifstream list(dir + "/stubborn");
    for (std::string line; std::getline(list, line);) {
      if (line == d.id) return true;
    }
    return false;
  }

  asio::awaitable<void> session(SimDevice& d, tcp::socket socket) {
    ++openConnections;
    ++accepted;
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buffer;
    while (!hec) {
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      ++requests;
      http::response<http::string_body> res;
      res.version(11);
      res.keep_alive(req.keep_alive());
      asio::steady_timer::duration hold{};
      if (req["X-API-Key"] != d.key) {
        res.result(http::status::forbidden);
        res.body() = "CSRF Error\n";
      } else if (req.method() == http::verb::post && req.target() == "/rest/system/config") {
        if (!stubborn(d)) d.config = std::move(req.body());
        res.result(http::status::ok);
      } else if (std::string text = body(d, std::string(req.target()), hold); !text.empty()) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json; charset=utf-8");
        res.body() = std::move(text);
      } else {
        res.result(http::status::not_found);
        res.body() = "404 page not found\n";
      }
      res.prepare_payload();
      if (hold.count()) {
        peakEventPolls = std::max(peakEventPolls, ++openEventPolls);
        asio::steady_timer timer(co_await asio::this_coro::executor, hold);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        --openEventPolls;
      }
      auto [wec, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    --openConnections;
  }

  asio::awaitable<void> accept(SimDevice& d, tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), session(d, std::move(socket)), asio::detached);
    }
  }

  void writeStats(const std::string& path) {
    std::ofstream out(path);
    for (auto* d : devices) {
      out << d->index << '\t';
      for (size_t i = 0; i < d->statusPolls.size(); ++i) out << (i ? "," : "") << std::fixed << d->statusPolls[i];
      out << '\n';
    }
    out << "# connections " << openConnections << " peakEventPolls " << peakEventPolls << " requests " << requests
        << " accepted " << accepted << '\n';
  }

  void run(const std::string& dir, int number, const TlsCertificate& cert, int readyPipe) {
    tls.use_certificate(asio::buffer(cert.certificateDer), ssl::context::asn1);
    tls.use_private_key(asio::buffer(cert.privateKeyDer), ssl::context::asn1);
    // Sessions resume from the tickets the clients hold, as a device's server resumes them, with no
    // cache on this side to fill and sweep.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
    asio::io_context io(1);
    for (auto* d : devices) {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(d->address), d->port));
      asio::co_spawn(io, accept(*d, std::move(acceptor)), asio::detached);
    }
    asio::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&](auto, int) {
      writeStats(dir + "/stats-" + std::to_string(number) + ".tsv");
      io.stop();
    });
    char ready = 1;
    (void)!write(readyPipe, &ready, 1);
    io.run();
  }
};

Samples loadSamples(const std::string& dir) {
  auto read = [&](const char* name) { return readFile(dir + "/" + name).value(); };
  Samples s{read("syncthing-system-status.json"), read("syncthing-system-version.json"),
            read("syncthing-system-config.json"), read("syncthing-system-connections-connected.json"),
            read("syncthing-events-foldersummary.json"), ""};
  auto at = s.status.find("\"myID\": \"") + 9;
  s.sampleID = s.status.substr(at, s.status.find('"', at) - at);
  return s;
}

int run(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: fleet_simulator DIR N FIRST_PORT WORKERS SAMPLES_DIR [PORTS_PER_ADDRESS]\n");
    return 2;
  }
  std::string dir = argv[1];
  int n = std::stoi(argv[2]), firstPort = std::stoi(argv[3]), workers = std::stoi(argv[4]);
  Samples samples = loadSamples(argv[5]);
  const int portsPerAddress = argc == 7 ? std::stoi(argv[6]) : kDefaultPortsPerAddress;
  if (portsPerAddress < 1 || firstPort + portsPerAddress > 65536 ||
      n > portsPerAddress * int(std::size(kAddresses))) {
    std::fprintf(stderr, "at most %d devices, on ports up to 65535\n", portsPerAddress * int(std::size(kAddresses)));
    return 2;
  }

  std::vector<SimDevice> devices(n);
  std::vector<Device> records;
  for (int i = 0; i < n; ++i) {
    devices[i] = {i, simulatedID(i), "sim-key-" + std::to_string(i), kAddresses[i / portsPerAddress],
                  firstPort + i % portsPerAddress, {}, 1};
    Device r;
    r.DeviceID = devices[i].id;
    r.APIAddress = devices[i].address;
    r.APIPort = devices[i].port;
    r.APIKey = devices[i].key;
    records.push_back(std::move(r));
  }
  std::filesystem::create_directories(dir + "/home");
  testing::writeStoreWithDevices(dir + "/home/pernu.db", records);
  auto cert = newCertificate(dir + "/cert.pem", dir + "/key.pem", "localhost");
  if (!cert) {
    std::fprintf(stderr, "certificate: %s\n", cert.error().text().c_str());
    return 1;
  }

  // Blocked before forking: the parent waits for them, each worker takes them through its loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::vector<pid_t> children;
  for (int w = 0; w < workers; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      Worker worker;
      worker.dir = dir;
      worker.samples = &samples;
      for (int i = w; i < n; i += workers) worker.devices.push_back(&devices[i]);
      worker.run(dir, w, *cert, ready[1]);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(ready[1]);
  char byte;
  for (int w = 0; w < workers; ++w) {
    if (read(ready[0], &byte, 1) != 1) {
      std::fprintf(stderr, "a worker failed to start\n");
      return 1;
    }
  }
  std::printf("fleet ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  for (pid_t pid : children) kill(pid, SIGTERM);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace pernu

int main(int argc, char** argv) { return pernu::run(argc, argv); }
