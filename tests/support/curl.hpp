#pragma once

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pernu::testing {

struct Fetched {
  int status = 0;  // 0: no answer
  std::string headers, body;
};

// curl with the arguments (and -k: test servers' certificates are self-signed), its headers and
// body kept in files of the directory.
inline Fetched curl(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sk",        "-D", dir / "headers",
                                   "-o",   dir / "body", "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv);
  return {std::atoi(r.out.c_str()), readText(dir / "headers"), readText(dir / "body")};
}

// Logs in at the server's base URL; the "Authorization: Bearer ..." header, empty on failure.
inline std::string bearerHeader(const TempDir& dir, const std::string& baseURL, const std::string& user,
                                const std::string& password) {
  auto login = curl(dir, {"-d", R"({"username":")" + user + R"(","password":")" + password + R"("})",
                          baseURL + "/api/v1/login"});
  std::smatch m;
  if (!std::regex_search(login.body, m, std::regex("\"token\":\"([^\"]+)\""))) return "";
  return "Authorization: Bearer " + std::string(m[1]);
}

// The address "API listening on" names in the server's output.
inline std::string apiAddressIn(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("API listening on (127\\.0\\.0\\.1:[0-9]+)"))) return "";
  return m[1];
}

}  // namespace pernu::testing
