#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace pernu::testing {

// The Elasticsearch stand-in of elastic_standin.py on 127.0.0.1, plain or over TLS with a
// throwaway certificate for 127.0.0.1 (whose file `certificate()` names), optionally asking for
// basic authentication ("user:password"). Stopped when the value goes, or by kill().
class ElasticStandin {
 public:
  struct Options {
    bool tls = false;
    std::string user;  // "name:password", none when empty
    bool refuseTemplates = false;  // 403 to template requests, as for a user without the right
  };
  ElasticStandin(const std::string& dir, Options options);
  explicit ElasticStandin(const std::string& dir) : ElasticStandin(dir, Options()) {}

  std::string url() const;  // without user information
  std::string certificate() const { return dir_ + "/elastic-cert.pem"; }
  // What it recorded: "documents" ([{index, id, source}]), "counts", "templates" and "violations".
  nlohmann::json recorded() const;
  void kill() { process_.reset(); }

 private:
  std::string dir_;
  bool tls_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace pernu::testing
