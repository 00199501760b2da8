/*
 * Drives the enrollment handler without a network: requests get their certificates and remote
 * address set by hand, and the outcome is read back from the in-memory store behind it. A knock
 * with one certificate and a usable IP address creates a record under the ID derived from that
 * certificate, or moves the known device to the new address. The network list that can refuse a
 * knock and the shape of the derived ID are also checked on their own.
 */
#include "web/enrollment.hpp"

#include "metrics/catalogue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage/memory/ram_db.hpp"
#include "support/served_store.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<testing::ServedStore>();
    store = served->store;
    svc = std::make_unique<enrollSvc>(io.get_executor(), store,
                                      enrollSvc::Settings{"", {}, "new-key", 8384, {"enrolled"}});
  }
  Response knock(std::vector<std::string> certificates, std::string remote) {
    Request req = testing::request("GET", "/");
    req.peerCertificates = std::move(certificates);
    req.remoteAddress = std::move(remote);
    Response res;
    testing::runAwaitable(svc->handle(req, res));
    return res;
  }

  // Members are destroyed in reverse order, so svc goes first, while the io_context whose executor
  // it was given still exists.
  asio::io_context io;
  std::unique_ptr<testing::ServedStore> served;
  std::shared_ptr<ramDB> store;
  std::unique_ptr<enrollSvc> svc;
};

TEST_F(EnrollmentTest, RefusesWithoutExactlyOneCertificateOrAnAddress) {
  struct Case {
    std::vector<std::string> certificates;
    std::string remote, body;
  } cases[] = {
      {{}, "127.0.0.1:5", "Missing certificate\n"},
      {{"a", "b"}, "127.0.0.1:5", "Missing certificate\n"},
      {{"a"}, "somewhere", "Missing remote addr\n"},
      {{"a"}, "host.example:5", "Missing remote addr\n"},
  };
  for (const auto& c : cases) {
    auto res = knock(c.certificates, c.remote);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_TRUE(store->ListDevices()->empty());
}

TEST_F(EnrollmentTest, EnrollsNewDevicesAndMovesKnownOnesKeepingTheRest) {
  std::string id = deviceIDFromCertificate("certificate of a");
  ASSERT_EQ(knock({"certificate of a"}, "[::1]:22000").status, 200u);
  auto enrolled = store->GetDevice(id).value();
  EXPECT_EQ(enrolled.APIAddress, "::1");
  EXPECT_EQ(enrolled.APIKey, "new-key");
  EXPECT_EQ(enrolled.APIPort, 8384);
  EXPECT_EQ(store->ListDeviceTags(id).value(), std::vector<std::string>{"enrolled"});

  // Every setting but the address is changed by hand, so a second knock that rewrote the defaults
  // would show up as "new-key" or 8384.
  Device known = enrolled;
  known.APIKey = "own-key";
  known.APIPort = 9999;
  known.Label = "kept";
  store->SetDevice(known);
  store->SetDeviceTag(id, "own-tag");
  ASSERT_EQ(knock({"certificate of a"}, "10.1.2.3:1").status, 200u);
  auto moved = store->GetDevice(id).value();
  EXPECT_EQ(moved.APIAddress, "10.1.2.3");
  EXPECT_EQ(moved.APIKey, "own-key");
  EXPECT_EQ(moved.APIPort, 9999);
  EXPECT_EQ(moved.Label, "kept");
  EXPECT_EQ(store->ListDeviceTags(id).value(), (std::vector<std::string>{"enrolled", "own-tag"}));
}

// With allowed networks set, a device outside them gets nothing: no record, no API key.
TEST_F(EnrollmentTest, RefusesDevicesOutsideTheAllowedNetworks) {
  enrollSvc::Settings settings{"", {}, "new-key", 8384, {}};
  settings.allowed = IpNetworks::parse({"192.0.2.0/24", "2001:db8::/32"}).value();
  svc = std::make_unique<enrollSvc>(io.get_executor(), store, settings);
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference counts.
  double refused = metrics::catalogue().enrollRefused.get().value();
  struct Case {
    std::string remote;
    unsigned status;
  } cases[] = {
      {"192.0.2.17:22000", 200},       {"[2001:db8::5]:22000", 200}, {"[::ffff:192.0.2.18]:1", 200},
      {"198.51.100.1:22000", 403},     {"127.0.0.1:22000", 403},     {"[2001:db9::5]:22000", 403},
  };
  for (const auto& c : cases) {
    // A certificate per address gives a device ID per address; with a shared one the three
    // accepted knocks would leave one record instead of three.
    EXPECT_EQ(knock({"certificate from " + c.remote}, c.remote).status, c.status) << c.remote;
  }
  EXPECT_EQ(store->ListDevices()->size(), 3u);
  EXPECT_EQ(metrics::catalogue().enrollRefused.get().value(), refused + 3);
}

TEST(IpNetworks, ParsesCidrsAndMatchesAddresses) {
  EXPECT_FALSE(IpNetworks::parse({"10.0.0.0/33"}).ok());
  EXPECT_FALSE(IpNetworks::parse({"10.0.0.0/"}).ok());
  EXPECT_FALSE(IpNetworks::parse({"example.org/8"}).ok());
  auto one = IpNetworks::parse({"10.1.2.3", "fd00::/8", "172.16.0.0/12"}).value();
  EXPECT_TRUE(one.contains("10.1.2.3"));
  EXPECT_FALSE(one.contains("10.1.2.4"));
  EXPECT_TRUE(one.contains("172.31.255.255"));
  EXPECT_FALSE(one.contains("172.32.0.0"));
  EXPECT_TRUE(one.contains("fdab::1"));
  EXPECT_FALSE(one.contains("fe80::1"));
  EXPECT_FALSE(one.contains("not an address"));
  // An empty list allows every address, the same as not restricting at all.
  EXPECT_TRUE(IpNetworks::parse({}).value().contains("203.0.113.9"));
  EXPECT_TRUE(IpNetworks::parse({"0.0.0.0/0"}).value().contains("203.0.113.9"));
}

TEST(DeviceID, HasTheShapeOfAPeerDeviceID) {
  std::string id = deviceIDFromCertificate("anything");
  // Eight groups of 7 characters and the 7 dashes between them make 56 + 7 = 63; the dashes sit at
  // 7, 15 and so on up to 55.
  ASSERT_EQ(id.size(), 63u);
  for (size_t i = 7; i < 63; i += 8) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567-"), std::string::npos);
}

}  // namespace
}  // namespace pernu::web
