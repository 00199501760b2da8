/*
 * Keeps metric families by name and writes them in the Prometheus text format. The registry
 * creates a family and returns a reference to it, the family makes one series per set of label
 * values, and expose() walks both in sorted order. Values are atomics, so updating a series takes
 * no lock; the mutexes guard only the maps. An exposition takes the registry's mutex first and
 * then each family's, and code that needs both must keep that order.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "metrics/process_metrics.hpp"

namespace pernu::metrics {
namespace {

// Label values stand in double quotes and need theirs escaped; help texts pass false and keep them
// as they are.
void escapeInto(std::string& out, const std::string& text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

// Formats once in scientific notation to learn the exponent, then picks the notation. 15000000 has
// exponent 7 and becomes "1.5e+07"; 0.25 has exponent -1 and stays "0.25".
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, size_t(r.ptr - sci));
  size_t e = text.find('e');
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  if (exponent < -4 || exponent >= 6) {
    // Shortest digits with an exponent of at least two digits: "1.5e+07", "1e-05".
    std::string out(text.substr(0, e));
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + buf;
  }
  char fixed[64];
  // The exponent is between -4 and 5 here, so the shortest digits fit easily into the buffer.
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

void Histogram::observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound counts in that bucket, as the
  // "le" label promises. With bounds 1, 2, 4, the value 2 gives index 1, and 5 gives index 3, the
  // extra +Inf slot.
  size_t i = size_t(std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.add(v);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  uint64_t running = 0;
  // Per-bucket counts of 3, 0, 2 become 3, 3, 5. The total comes from this same pass, so the +Inf
  // bucket and the count agree even while other threads observe; the sum is read separately and
  // may differ by observations in progress.
  for (const auto& c : counts_) {
    running += c.load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.get();
  return s;
}

std::string FamilyBase::labelText(const std::vector<std::string>& values, const std::string& extraName,
                                  const std::string& extraValue) const {
  // Labels in name order, as Prometheus clients write them.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < labelNames_.size() && i < values.size(); ++i) pairs.emplace_back(labelNames_[i], values[i]);
  std::sort(pairs.begin(), pairs.end());
  // Added after the sort, so "le" comes last whatever the other labels are called.
  if (!extraName.empty()) pairs.emplace_back(extraName, extraValue);
  if (pairs.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += pairs[i].first + "=\"";
    escapeInto(out, pairs[i].second, true);
    out += '"';
  }
  return out + "}";
}

void FamilyBase::header(std::string& out) const {
  out += "# HELP " + name_ + " ";
  escapeInto(out, help_, false);
  // Indexed by the numeric value of Kind, so the order must follow that enum.
  static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
  out += "\n# TYPE " + name_ + " " + kTypes[int(kind_)] + "\n";
}

template <class Metric>
std::vector<const typename Family<Metric>::Series::value_type*> Family<Metric>::sorted() const {
  std::vector<const typename Series::value_type*> out;
  out.reserve(series_.size());
  // Pointers into the map avoid copying the labels, but hold only as long as no series is removed.
  for (const auto& s : series_) out.push_back(&s);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

template <class Metric>
void Family<Metric>::expose(std::string& out) const {
  std::lock_guard lock(mu_);
  // A labelled metric that has not been used yet writes nothing, not even its header.
  if (series_.empty()) return;
  header(out);
  for (const auto* s : sorted()) {
    const auto& [labels, metric] = *s;
    out += name_ + labelText(labels) + " " + formatValue(metric->value()) + "\n";
  }
}

template <>
void Family<Histogram>::expose(std::string& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  header(out);
  for (const auto* series : sorted()) {
    const auto& [labels, metric] = *series;
    // One snapshot serves all lines of the series, so they describe the same moment's buckets.
    Histogram::Snapshot s = metric->snapshot();
    const auto& bounds = metric->bounds();
    for (size_t i = 0; i < bounds.size(); ++i) {
      out += name_ + "_bucket" + labelText(labels, "le", formatValue(bounds[i])) + " " +
             std::to_string(s.cumulative[i]) + "\n";
    }
    out += name_ + "_bucket" + labelText(labels, "le", "+Inf") + " " + std::to_string(s.count) + "\n";
    out += name_ + "_sum" + labelText(labels) + " " + formatValue(s.sum) + "\n";
    out += name_ + "_count" + labelText(labels) + " " + std::to_string(s.count) + "\n";
  }
}

// The header declares these instantiations extern, and the member definitions they need stand
// above. A new metric type needs its own line here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class F, class... Args>
F& Registry::add(Args&&... args) {
  auto family = std::make_unique<F>(std::forward<Args>(args)...);
  // Refers to the family on the heap, so it stays valid when ownership moves into the map and when
  // the map grows.
  F& ref = *family;
  std::lock_guard lock(mu_);
  if (!families_.emplace(ref.name(), std::move(family)).second) {
    throw std::logic_error("metric registered twice: " + ref.name());
  }
  return ref;
}

CounterFamily& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<CounterFamily>(std::move(name), std::move(help), Kind::Counter, std::move(labelNames),
                            [] { return std::make_unique<Counter>(); });
}

GaugeFamily& Registry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return add<GaugeFamily>(std::move(name), std::move(help), Kind::Gauge, std::move(labelNames),
                          [] { return std::make_unique<Gauge>(); });
}

HistogramFamily& Registry::histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                     std::vector<double> bounds) {
  // All series of the family share this one list of bounds; the maker keeps it alive for series
  // created later.
  auto shared = std::make_shared<const std::vector<double>>(std::move(bounds));
  return add<HistogramFamily>(std::move(name), std::move(help), Kind::Histogram, std::move(labelNames),
                              [shared] { return std::make_unique<Histogram>(shared); });
}

std::string Registry::expose() const {
  std::string out;
  {
    // Held only while walking the families, so reading /proc afterwards does not delay a
    // registration.
    std::lock_guard lock(mu_);
    for (const auto& [name, family] : families_) family->expose(out);
  }
  exposeProcessMetrics(out);
  return out;
}

}  // namespace pernu::metrics
