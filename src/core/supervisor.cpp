/*
 * Calls from outside are posted to the strand, and from there each entry moves between its states:
 * start() spawns the service's coroutine, whose completion comes back to the strand as onEnded(),
 * which drops the entry, restarts it or parks it for the back-off. The serve loop sleeps on a
 * single timer, wake_, which is either left to expire or cancelled by wake(), and then looks at
 * the state again. Once stopping_ is set, the loop gives way to stopAll(), which reuses the same
 * timer to wait for services to end. A separate registry under its own mutex lists supervisors
 * that have begun to serve.
 */
#include "core/supervisor.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <exception>

#include <boost/asio/bind_executor.hpp>

#include "core/io_pool.hpp"
#include "core/log.hpp"

namespace pernu {
namespace {

using Clock = std::chrono::steady_clock;

// A null exception_ptr means the coroutine returned normally. Otherwise the exception is rethrown
// here, since that is how its type and message can be reached.
std::string describeEnd(const std::exception_ptr& failure) {
  if (!failure) return "returned";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  } catch (...) {
    return "failed with an unknown fault";
  }
}

}  // namespace

Supervisor::Supervisor(asio::any_io_executor executor, std::string name, SupervisorSettings settings)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      name_(std::move(name)),
      settings_(std::move(settings)),
      wake_(strand_) {
  if (!settings_.log) settings_.log = [](const std::string& line) { logLine(line); };
}

namespace {
std::mutex registryMu;
// Use it only with registryMu held. The pointers are weak, so being listed does not keep a
// supervisor alive.
std::vector<std::weak_ptr<Supervisor>>& registry() {
  static std::vector<std::weak_ptr<Supervisor>> supervisors;
  return supervisors;
}
}  // namespace

std::vector<std::shared_ptr<Supervisor>> Supervisor::all() {
  std::lock_guard lock(registryMu);
  std::vector<std::shared_ptr<Supervisor>> out;
  std::erase_if(registry(), [](const auto& w) { return w.expired(); });
  for (const auto& w : registry()) {
    // The last owner may let go on another thread after the sweep above, so lock() can still come
    // back empty.
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<std::vector<Supervisor::ServiceReport>> Supervisor::report() {
  auto self = shared_from_this();
  // The closure is a named local because the coroutine reads its capture through it: it has to
  // outlive the co_await below.
  auto onStrand = [self]() -> asio::awaitable<std::vector<ServiceReport>> { co_return self->reportOnStrand(); };
  co_return co_await asio::co_spawn(strand_, onStrand(), asio::use_awaitable);
}

std::vector<Supervisor::ServiceReport> Supervisor::reportOnStrand() const {
  std::vector<ServiceReport> out;
  for (const auto& [token, e] : entries_) {
    const char* state = e.state == State::Running          ? "running"
                        : e.state == State::WaitingRestart ? "waiting to restart"
                        : e.state == State::Stopping       ? "stopping"
                                                           : "idle";
    // The first start is not a restart: 4 starts are reported as 3. The test for zero keeps the
    // unsigned count of a service that never started from wrapping.
    out.push_back({e.service->name(), state, e.starts ? e.starts - 1 : 0});
  }
  return out;
}

void Supervisor::log(const std::string& message) const { settings_.log("Supervisor " + name_ + ": " + message); }

Supervisor::Token Supervisor::add(std::shared_ptr<Service> service) {
  // The token is handed out before the entry exists. A remove() called after add() returned still
  // finds the entry, because the strand runs posted work in the order it was posted.
  Token token = nextToken_++;
  asio::post(strand_, [self = shared_from_this(), token, service = std::move(service)]() mutable {
    self->insert(token, std::move(service));
  });
  return token;
}

void Supervisor::insert(Token token, std::shared_ptr<Service> service) {
  auto& entry = entries_[token];
  entry.service = std::move(service);
  if (serving_ && !stopping_) start(token, entry);
}

void Supervisor::remove(Token token) {
  asio::post(strand_, [self = shared_from_this(), token] {
    auto it = self->entries_.find(token);
    if (it == self->entries_.end()) return;
    // A running service stays in the map, marked, until onEnded() erases it; one already stopping
    // needs only the mark. An idle or waiting one has no coroutine left to end, so it is erased
    // here.
    it->second.removed = true;
    if (it->second.state == State::Running) {
      self->stopEntry(token, it->second);
    } else if (it->second.state != State::Stopping) {
      self->entries_.erase(it);
    }
  });
}

void Supervisor::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->wake();
  });
}

void Supervisor::wake() { wake_.cancel(); }

asio::awaitable<void> Supervisor::serve() {
  {
    std::lock_guard lock(registryMu);
    auto me = weak_from_this();
    // Two weak pointers that neither order before the other share one owner, so calling serve()
    // again does not list the supervisor twice.
    bool known = std::any_of(registry().begin(), registry().end(),
                             [&](const auto& w) { return !w.owner_before(me) && !me.owner_before(w); });
    if (!known) registry().push_back(me);
  }
  co_await asio::co_spawn(strand_, serveOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> Supervisor::serveOnStrand() {
  auto keepAlive = shared_from_this();
  serving_ = true;
  for (auto& [token, entry] : entries_) {
    if (entry.state == State::Idle && !stopping_) start(token, entry);
  }
  // Nothing suspends between this test and the start of the wait, and stop() does its work on the
  // same strand, so its wake() cannot slip in between and be lost. stopping_ is not cleared
  // afterwards: a stop() that comes before serve() still holds.
  while (!stopping_) {
    wake_.expires_at(inBackoff_ ? backoffEnd_ : Clock::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Expiry and wake() both end the wait, so the clock decides, not the wait's result. A wake()
    // in mid back-off just sets the timer for the same end again.
    if (inBackoff_ && Clock::now() >= backoffEnd_) leaveBackoff();
  }
  co_await stopAll();
  serving_ = false;
}

asio::awaitable<void> Supervisor::stopAll() {
  std::vector<Token> running;
  // Tokens grow with each add(), so walking the map backwards takes the latest service first.
  // Tokens are kept rather than iterators because onEnded() may erase entries while this coroutine
  // waits.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second.state == State::Running || it->second.state == State::Stopping) running.push_back(it->first);
  }
  auto stopIfRunning = [this](Token token) {
    auto it = entries_.find(token);
    if (it != entries_.end() && it->second.state == State::Running) stopEntry(token, it->second);
  };
  if (settings_.stopTogether) std::for_each(running.begin(), running.end(), stopIfRunning);
  // With a stopTimeout of 10 s and three services that hang, stopping together takes about 10 s;
  // one after another takes about 30 s, as each turn below gets a new deadline.
  auto deadline = Clock::now() + settings_.stopTimeout;
  for (Token token : running) {
    if (!settings_.stopTogether) {
      stopIfRunning(token);
      deadline = Clock::now() + settings_.stopTimeout;
    }
    // The end of any service wakes this wait, so the state of the awaited one is checked each time
    // round. One still stopping at the deadline is left behind, and its completion handler keeps
    // the supervisor alive until it ends.
    while (Clock::now() < deadline) {
      auto it = entries_.find(token);
      if (it == entries_.end() || it->second.state != State::Stopping) break;
      wake_.expires_at(deadline);
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void Supervisor::start(Token token, Entry& entry) {
  entry.state = State::Running;
  ++entry.starts;
  // The completion handler keeps the service alive: co_spawn holds it until the service's coroutine
  // has ended or been destroyed (no wrapper coroutine, one frame less per service). Services are
  // spread over the I/O contexts.
  asio::co_spawn(spreadExecutor(executor_), entry.service->serve(),
                 asio::bind_executor(strand_, [self = shared_from_this(), token, service = entry.service](
                                                  std::exception_ptr failure) { self->onEnded(token, failure); }));
}

void Supervisor::stopEntry(Token token, Entry& entry) {
  entry.state = State::Stopping;
  entry.service->stop();
  entry.stopTimer = std::make_shared<asio::steady_timer>(strand_, settings_.stopTimeout);
  entry.stopTimer->async_wait([self = shared_from_this(), token](boost::system::error_code ec) {
    if (ec) return;
    auto it = self->entries_.find(token);
    // Cancelling a timer does not recall a handler already queued with success, so the state is
    // checked too before complaining.
    if (it != self->entries_.end() && it->second.state == State::Stopping) {
      self->log("service " + it->second.service->name() + " failed to terminate in time");
    }
  });
}

void Supervisor::onEnded(Token token, std::exception_ptr failure) {
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  State was = entry.state;
  // Cleared first, so that the paths for stopping below leave the entry idle, which is what
  // stopAll() waits to see.
  entry.state = State::Idle;
  if (entry.stopTimer) {
    entry.stopTimer->cancel();
    entry.stopTimer.reset();
  }
  if (entry.removed) {
    entries_.erase(it);
    wake();
    return;
  }
  // An end that was asked for, or that comes during shutdown, is no failure: it is neither counted
  // nor restarted, only announced to stopAll().
  if (stopping_ || was == State::Stopping) {
    wake();
    return;
  }
  log("service " + entry.service->name() + " " + describeEnd(failure));
  countFailure();
  if (failures_ > settings_.failureThreshold) {
    entry.state = State::WaitingRestart;
    // Later failures join the back-off under way without extending it.
    if (!inBackoff_) {
      inBackoff_ = true;
      backoffEnd_ = Clock::now() + settings_.backoff;
      log("entering back-off");
      wake();
    }
  } else {
    start(token, entry);
  }
}

// The count belongs to the supervisor, not to one service. With a failureDecay of 30 s, a second
// failure 30 s after the first gives 1 * 0.5 + 1 = 1.5. Since the new failure adds a full 1, a
// threshold below 1 means every failure waits for a back-off. Only this ageing uses settings_.now;
// the back-off itself runs on the steady clock.
void Supervisor::countFailure() {
  auto now = settings_.now();
  if (failures_ > 0) {
    double elapsed = std::chrono::duration<double>(now - lastFailure_).count();
    double decay = std::chrono::duration<double>(settings_.failureDecay).count();
    failures_ *= std::pow(0.5, elapsed / decay);
  }
  failures_ += 1;
  lastFailure_ = now;
}

void Supervisor::leaveBackoff() {
  inBackoff_ = false;
  log("leaving back-off");
  for (auto& [token, entry] : entries_) {
    if (entry.state == State::WaitingRestart) start(token, entry);
  }
}

}  // namespace pernu
