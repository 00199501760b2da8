#pragma once

#include <memory>
#include <string>

#include "core/service.hpp"

namespace pernu {

// A service with a label: the label names it in supervisor lines and diagnostics; serving and
// stopping are the wrapped service's.
class LabeledService : public Service {
 public:
  LabeledService(std::string label, std::shared_ptr<Service> service)
      : label_(std::move(label)), service_(std::move(service)) {}

  // The wrapped service's own coroutine, without one of this wrapper's around it (a frame less for
  // every per-device service); whoever serves this keeps it, and so the wrapped service, alive.
  asio::awaitable<void> serve() override { return service_->serve(); }
  void stop() override { service_->stop(); }
  std::string name() const override { return label_; }

 private:
  std::string label_;
  std::shared_ptr<Service> service_;
};

inline std::shared_ptr<Service> labeledService(std::string label, std::shared_ptr<Service> service) {
  return std::make_shared<LabeledService>(std::move(label), std::move(service));
}

}  // namespace pernu
