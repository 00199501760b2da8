// The API's description against the server's own route table: every route under /api/v1 is
// described and every described path is a route, and each route refuses (405) exactly the methods
// its description leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/served_store.hpp"
#include "web/api.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

nlohmann::json description() {
  std::ifstream in(PERNU_SOURCE_DIR "/gui/api/v1/openapi.json");
  return nlohmann::json::parse(in);
}

// A path of the description with a value for each of its variables.
std::string concrete(const std::string& path) {
  static const std::map<std::string, std::string> values = {
      {"deviceID", "D1"}, {"tag", "red"},     {"tplID", "1"},       {"stage", "polled"}, {"ruleID", "1"},
      {"rolloutID", "1"}, {"action", "pause"}, {"version", "1"},    {"folderID", "f1"}};
  std::string out = path;
  std::smatch m;
  while (std::regex_search(out, m, std::regex("\\{([A-Za-z]+)\\}"))) out.replace(m.position(), m.length(), values.at(m[1]));
  return out;
}

TEST(OpenApi, DescribesEveryRouteOfTheServerAndNoOther) {
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  asio::io_context io;
  auto server = testing::apiOver(io, served.store);
  std::set<std::string> routes;
  for (const auto& p : server->routePatterns()) {
    if (p.starts_with("/api/v1/") && p != "/api/v1/") routes.insert(p);
  }
  std::set<std::string> described;
  const nlohmann::json doc = description();  // kept: items() refers to it
  for (const auto& [path, item] : doc["paths"].items()) described.insert(path);
  EXPECT_EQ(described.size(), 38u);
  EXPECT_EQ(routes, described);
}

// Routes that answer whatever the method, as their descriptions say.
const std::set<std::string> answersAnyMethod = {"/api/v1/system", "/api/v1/summary/devices", "/api/v1/summary/folders"};

TEST(OpenApi, EachRouteRefusesExactlyTheMethodsItsDescriptionLeavesOut) {
  testing::ServedStore served{ramDB::Options{.adminPassword = "admin-password"}};
  served.store->SetDevice({.DeviceID = "D1"});
  asio::io_context io;
  auto server = testing::apiOver(io, served.store);
  auto admin = testing::logIn(server->handler(), "admin", "admin-password");
  const nlohmann::json doc = description();
  int checked = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (std::string method : {"get", "put", "post", "delete"}) {
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      // A folder ID with a slash is named by a query parameter.
      std::string target = concrete(path) + (path == "/api/v1/folders" && upper == "PUT" ? "?folderID=f1" : "");
      auto req = testing::withToken(testing::request(upper, target, upper == "GET" ? "" : "{}"), admin);
      int status = testing::answer(server->handler(), req).status;
      if (answersAnyMethod.contains(path)) continue;
      ++checked;
      if (item.contains(method)) {
        EXPECT_NE(status, 405) << upper << " " << path << " is described";
        EXPECT_TRUE(item[method]["responses"].contains(std::to_string(status)))
            << upper << " " << path << " answered " << status << ", not described";
      } else {
        EXPECT_EQ(status, 405) << upper << " " << path << " is not described";
      }
    }
  }
  EXPECT_EQ(checked, 35 * 4);
}

}  // namespace
}  // namespace pernu::web
