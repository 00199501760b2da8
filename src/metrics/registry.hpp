#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pernu::metrics {

// A value that many threads add to or set at once.
class AtomicDouble {
 public:
  void add(double delta) {
    double current = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(current, current + delta, std::memory_order_relaxed)) {
    }
  }
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Counter {
 public:
  void inc(double delta = 1) { value_.add(delta); }
  double value() const { return value_.get(); }

 private:
  AtomicDouble value_;
};

class Gauge {
 public:
  void set(double v) { value_.set(v); }
  void add(double delta) { value_.add(delta); }
  double value() const { return value_.get(); }

 private:
  AtomicDouble value_;
};

class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds)
      : bounds_(std::move(bounds)), counts_(bounds_->size() + 1) {}
  void observe(double v);
  const std::vector<double>& bounds() const { return *bounds_; }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::vector<std::atomic<uint64_t>> counts_;  // per bucket, not cumulative; the last is +Inf
  AtomicDouble sum_;
};

enum class Kind { Counter, Gauge, Histogram };

// Every series of one metric, keyed by its label values in the order of the label names.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;

  const std::string& name() const { return name_; }
  // Appends this family in the Prometheus text exposition format.
  virtual void expose(std::string& out) const = 0;

 protected:
  std::string labelText(const std::vector<std::string>& values, const std::string& extraName = "",
                        const std::string& extraValue = "") const;
  void header(std::string& out) const;

  std::string name_;
  std::string help_;
  Kind kind_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
};

template <class Metric>
class Family : public FamilyBase {
 public:
  using Maker = std::function<std::unique_ptr<Metric>()>;
  Family(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames, Maker make)
      : FamilyBase(std::move(name), std::move(help), kind, std::move(labelNames)), make_(std::move(make)) {
    // A metric without labels has its one series from the start.
    if (labelNames_.empty()) get();
  }

  // The series with these label values (one per label name), made on first use. The reference
  // stays valid for the life of the process. Pollers ask for a device's series on every poll: the
  // values are looked up as they are given, copied only for a new series.
  Metric& with(std::initializer_list<std::string_view> labelValues) { return find(labelValues); }
  Metric& with(const std::vector<std::string>& labelValues) { return find(labelValues); }
  // The one series of a metric without labels.
  Metric& get() { return with({}); }
  // Drops every series whose first label has this value (a deleted device's), so that it is no
  // longer exposed. References to them must not be used afterwards.
  void forget(const std::string& firstLabelValue) {
    std::lock_guard lock(mu_);
    std::erase_if(series_, [&](const auto& s) { return !s.first.empty() && s.first[0] == firstLabelValue; });
  }

  void expose(std::string& out) const override;

 private:
  // Label values compared and hashed as a list of texts, whatever holds them.
  struct LabelsHash {
    using is_transparent = void;
    template <class Values>
    size_t operator()(const Values& values) const {
      size_t h = values.size();
      for (std::string_view v : values) h = (h ^ std::hash<std::string_view>{}(v)) * 0x100000001b3ull;
      return h;
    }
  };
  struct LabelsEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](std::string_view x, std::string_view y) { return x == y; });
    }
  };
  using Series = std::unordered_map<std::vector<std::string>, std::unique_ptr<Metric>, LabelsHash, LabelsEqual>;

  template <class Values>
  Metric& find(const Values& labelValues) {
    std::lock_guard lock(mu_);
    auto it = series_.find(labelValues);
    if (it == series_.end()) {
      it = series_.emplace(std::vector<std::string>(labelValues.begin(), labelValues.end()), make_()).first;
    }
    return *it->second;
  }
  // The series in the order of their label values, as they are exposed. Called with mu_ held.
  std::vector<const typename Series::value_type*> sorted() const;

  Maker make_;
  Series series_;  // hashed: a device's series are looked up on every poll of a large fleet
};

// Histograms expose buckets, a sum and a count per series.
template <>
void Family<Histogram>::expose(std::string& out) const;

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// The metrics of the process, exposed in name order.
class Registry {
 public:
  CounterFamily& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  GaugeFamily& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  HistogramFamily& histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                             std::vector<double> bounds);

  // The text exposition of every family, and of the process's own figures.
  std::string expose() const;

 private:
  template <class F, class... Args>
  F& add(Args&&... args);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FamilyBase>> families_;
};

// A number as the exposition writes it: the shortest text that reads back the same, with an
// exponent below 1e-4 and from 1e6 on ("1e+06"), and "+Inf", "-Inf", "NaN".
std::string formatValue(double v);

}  // namespace pernu::metrics
