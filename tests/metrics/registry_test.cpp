/*
 * Checks how metrics are kept and how they are written as Prometheus text. A family is registered
 * once, with() picks the series for a list of label values, and expose() writes out all that has
 * been recorded. The first tests use a Registry of their own, but the last two go through the
 * catalogue shared by the whole process and read it with render(). Values set there outlive the
 * test, so its zeros and missing series hold only if nothing reported them earlier.
 */
#include "metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "metrics/catalogue.hpp"
#include "support/process.hpp"

namespace pernu::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Plain digits give way to an exponent between 100000 and 1e6 at the top and between 0.0001 and
// 1e-5 at the bottom. 1234567 keeps all seven digits, which printf's default %g would round to
// six.
TEST(Metrics, ValuesAreWrittenAsPrometheusClientsWriteThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},       {0.001, "0.001"}, {0.512, "0.512"},        {2.5, "2.5"},
      {100000, "100000"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {1e-5, "1e-05"},
      {-3, "-3"},        {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  // Texts are compared, so the NaN case works although NaN is not equal to itself.
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.v;
}

TEST(Metrics, FamiliesExposeInNameOrderWithSortedEscapedLabels) {
  Registry r;
  // Registered first but expected last, so that the order of the output can't be the order of
  // registration.
  auto& z = r.gauge("z_gauge", "Last one.");
  auto& c = r.counter("a_total", "Help with a \\ backslash\nand a line.", {"device", "code"});
  // Values are given in the order of the declared names, device then code, yet the output sorts by
  // label name and puts code first. The quotes and the line break have to come out escaped.
  c.with({"dev \"1\"\n", "200"}).inc();
  c.with({"dev2", "404"}).inc(2);
  r.counter("m_unused_total", "Labelled, never used.", {"x"});
  z.get().set(1.5);
  std::string text = r.expose();
  // One unbroken piece of text: nothing may stand between a_total and z_gauge, where
  // m_unused_total would sort.
  EXPECT_THAT(text, HasSubstr("# HELP a_total Help with a \\\\ backslash\\nand a line.\n# TYPE a_total counter\n"
                              "a_total{code=\"200\",device=\"dev \\\"1\\\"\\n\"} 1\n"
                              "a_total{code=\"404\",device=\"dev2\"} 2\n"
                              "# HELP z_gauge Last one.\n# TYPE z_gauge gauge\nz_gauge 1.5\n"));
  EXPECT_THAT(text, Not(HasSubstr("m_unused_total")));
  // Nothing here registered this metric; expose() supplies it. The leading line break ties the
  // match to a sample line, not to HELP or TYPE.
  EXPECT_THAT(text, HasSubstr("\nprocess_resident_memory_bytes "));

  // Series come out in the order of their label values, however they were added.
  auto& g = r.gauge("g_by_device", "Per device.", {"device"});
  // Added from 40 down to 1, the series must still come out sorted as text, not as numbers: D10
  // stands before D2.
  for (int i = 40; i > 0; --i) g.with({"D" + std::to_string(i)}).set(i);
  text = r.expose();
  size_t last = 0;
  for (std::string device : {"D1", "D10", "D11", "D19", "D2", "D20", "D4", "D40", "D5", "D9"}) {
    // The closing quote keeps D1 from matching D10.
    size_t at = text.find("g_by_device{device=\"" + device + "\"}");
    // npos is the largest size_t and would pass the comparison below, so a missing series has to
    // stop the test here.
    ASSERT_NE(at, std::string::npos) << device;
    EXPECT_GT(at, last) << device;
    last = at;
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeAndFiveSecondsFallsInInfOnly) {
  Registry r;
  auto& h = r.histogram("w_seconds", "Latency.", {"method", "code"}, latencyBuckets());
  // 0.05 lies above 0.032 and below 0.064, so each bucket from 0.064 up counts it. 5 is beyond the
  // last bound of 4 and shows in +Inf alone, which makes that bucket equal to the count of 2. The
  // le label is written last, outside the sorting of the others.
  h.with({"GET", "404"}).observe(0.05);
  h.with({"GET", "404"}).observe(5);
  std::string text = r.expose();
  EXPECT_THAT(text, HasSubstr("w_seconds_bucket{code=\"404\",method=\"GET\",le=\"0.032\"} 0\n"
                              "w_seconds_bucket{code=\"404\",method=\"GET\",le=\"0.064\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("w_seconds_bucket{code=\"404\",method=\"GET\",le=\"4\"} 1\n"
                              "w_seconds_bucket{code=\"404\",method=\"GET\",le=\"+Inf\"} 2\n"
                              "w_seconds_sum{code=\"404\",method=\"GET\"} 5.05\n"
                              "w_seconds_count{code=\"404\",method=\"GET\"} 2\n"));
  EXPECT_EQ(latencyBuckets().size(), 13u);
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Registry r;
  auto& c = r.counter("c_total", "C.", {"t"});
  auto& h = r.histogram("h_seconds", "H.", {}, latencyBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // t % 2 gives two series with four threads each, so threads look up and create the same
        // series at the same time.
        c.with({std::to_string(t % 2)}).inc();
        h.get().observe(0.003);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 20000 rounds make 160000, split over the two series.
  EXPECT_EQ(c.with({"0"}).value() + c.with({"1"}).value(), 160000);
  EXPECT_EQ(h.get().snapshot().count, 160000u);
  // 160000 times 0.003 is 480, but 0.003 has no exact double and the rounding adds up, hence the
  // tolerance.
  EXPECT_NEAR(h.get().snapshot().sum, 480, 1e-6);
}

TEST(Metrics, TheCatalogueOfAFreshServer) {
  setConfigurationGauges(300, 100, true, false, true);
  catalogue().workerRequests.with({"GET", "404"}).inc();
  catalogue().workerRequestDuration.with({"GET", "404"}).observe(0.01);
  // The quotes in the folder name put an escaped label value into the text that promtool parses
  // below.
  catalogue().syncthingFolderGlobalFiles.with({"DEV", "folder \"x\""}).set(12);
  std::string text = render();
  // The two switches that are on read 1 and the one that is off reads 0. Metrics without labels
  // appear as 0 before their first use.
  for (const char* line : {"pernu_config_check_interval_seconds 300\n", "pernu_config_concurrency 100\n",
                           "pernu_config_configurator_enabled 1\n", "pernu_config_v4disco_enabled 0\n",
                           "pernu_config_v6disco_enabled 1\n", "pernu_poller_num_devices 0\n",
                           "pernu_api_new_sessions_total 0\n", "pernu_client_open_connections 0\n",
                           "pernu_worker_requests_total{code=\"404\",method=\"GET\"} 1\n",
                           "pernu_worker_request_duration_seconds_count{code=\"404\",method=\"GET\"} 1\n",
                           "# HELP pernu_api_session_auths_failed_total Number of API sessions failed to create "
                           "(authentication failure).\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // Labelled metrics show no series until something reports one.
  EXPECT_THAT(text, Not(HasSubstr("pernu_api_requests_total")));
  EXPECT_THAT(text, Not(HasSubstr("pernu_syncthing_cpu_percent")));

  // Prometheus' own checker reads it.
  auto check = testing::runProcess({"promtool", "check", "metrics"}, {}, text);
  // promtool also exits with a non-zero status for lint complaints, so names and help texts have
  // to satisfy it as well as the syntax.
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A device that is no longer polled leaves no series behind (its alerts would fire for ever).
TEST(Metrics, ForgettingADeviceDropsItsSeriesOnly) {
  const Catalogue& c = catalogue();
  for (const char* device : {"GONE", "KEPT"}) {
    c.deviceUp.with({device}).set(0);
    c.deviceConfigInSync.with({device}).set(1);
    // This series has a folder label besides the device, so forgetting must go by the device label
    // and not by the whole set of labels.
    c.syncthingFolderInsyncBytes.with({device, "f"}).set(5);
  }
  forgetDevice("GONE");
  std::string text = render();
  // Searching all of the text for the bare name would catch a series left over in any family.
  EXPECT_THAT(text, Not(HasSubstr("GONE")));
  for (const char* line : {"pernu_device_up{device=\"KEPT\"} 0\n", "pernu_device_config_in_sync{device=\"KEPT\"} 1\n",
                           "pernu_syncthing_folder_insync_bytes{device=\"KEPT\",folder=\"f\"} 5\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  c.deviceUp.with({"GONE"}).set(1);  // polled again: a new series
  EXPECT_THAT(render(), HasSubstr("pernu_device_up{device=\"GONE\"} 1\n"));
}

}  // namespace
}  // namespace pernu::metrics
