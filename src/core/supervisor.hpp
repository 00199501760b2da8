#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/duration.hpp"
#include "core/service.hpp"

namespace pernu {

struct SupervisorSettings {
  double failureThreshold = 0.5;
  Duration failureDecay = std::chrono::seconds(30);
  Duration backoff = std::chrono::seconds(15);
  Duration stopTimeout = std::chrono::seconds(10);
  // Stop every service at once and give them one stopTimeout together, rather than one after
  // another in reverse order: for many services that do not depend on each other, such as the
  // services of every device of a fleet.
  bool stopTogether = false;
  // The clock that ages failures; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Where the supervisor's messages go, one line each.
  std::function<void(const std::string&)> log;
};

// Runs services, each as its own task, and restarts one that returns or fails. Every failure adds
// one to a failure count that halves every failureDecay; when the count exceeds the threshold the
// supervisor backs off: services that end meanwhile wait until the back-off is over. Stopping the
// supervisor stops its services in reverse order, each given stopTimeout to return (or all at once,
// see stopTogether).
//
// All state lives on one strand; add(), remove() and stop() may be called from any thread. Create
// it with std::make_shared: running services keep it alive.
class Supervisor : public Service, public std::enable_shared_from_this<Supervisor> {
 public:
  using Token = uint64_t;

  Supervisor(asio::any_io_executor executor, std::string name, SupervisorSettings settings = {});

  // Adds a service; it starts at once when the supervisor is serving, else when serve() starts.
  Token add(std::shared_ptr<Service> service);
  // Stops a service (without waiting for it) and forgets it.
  void remove(Token token);

  asio::awaitable<void> serve() override;
  void stop() override;
  std::string name() const override { return name_; }

  // What an operator sees of each service: its name, state and how often it was started again.
  struct ServiceReport {
    std::string name;
    std::string state;  // "running", "waiting to restart", "stopping" or "idle"
    uint64_t restarts = 0;
  };
  asio::awaitable<std::vector<ServiceReport>> report();
  // Every supervisor alive in the process, outermost first.
  static std::vector<std::shared_ptr<Supervisor>> all();

 private:
  enum class State { Idle, Running, WaitingRestart, Stopping };
  struct Entry {
    std::shared_ptr<Service> service;
    State state = State::Idle;
    bool removed = false;
    uint64_t starts = 0;
    // Reports a service that outlives its stop timeout; cancelled when it ends.
    std::shared_ptr<asio::steady_timer> stopTimer;
  };

  asio::awaitable<void> serveOnStrand();
  std::vector<ServiceReport> reportOnStrand() const;
  asio::awaitable<void> stopAll();
  void insert(Token token, std::shared_ptr<Service> service);
  void start(Token token, Entry& entry);
  void stopEntry(Token token, Entry& entry);
  void onEnded(Token token, std::exception_ptr failure);
  void countFailure();
  void leaveBackoff();
  void wake();
  void log(const std::string& message) const;

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::string name_;
  SupervisorSettings settings_;
  std::atomic<Token> nextToken_{1};

  // Touched only on strand_.
  std::map<Token, Entry> entries_;
  bool serving_ = false;
  bool stopping_ = false;
  bool inBackoff_ = false;
  double failures_ = 0;
  std::chrono::steady_clock::time_point lastFailure_;
  std::chrono::steady_clock::time_point backoffEnd_;
  asio::steady_timer wake_;
};

}  // namespace pernu
