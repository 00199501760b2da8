#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/db.hpp"
#include "web/http/json_handler.hpp"

namespace pernu::web {

// What a template makes of a real device's configuration.
struct Evaluation {
  nlohmann::json configuration;  // folders and devices as lists
  std::string deviceID;
};

// Applies the template, without storing or pushing anything, to the polled configuration of the
// first device that has one: devices with one of the template's tags first, then all devices.
Result<Evaluation> evaluateTemplate(db& store, const Template& tmpl);

// The template resources of the API: creating, changing, tagging, removing and evaluating.
class TemplateResources {
 public:
  explicit TemplateResources(std::shared_ptr<db> store) : store_(std::move(store)) {}

  ServeFn templates() const;         // GET list, POST create
  ServeFn templateWithID() const;    // GET, PUT, DELETE
  ServeFn evaluate() const;          // GET a stored template, POST one in the body
  // POST a change (a template; {"id", "delete": true}; {"id", "tags"}): what it would do to each
  // device it touches, nothing stored. ?deviceID= narrows the answer to that device, with its two
  // generated texts.
  ServeFn impact() const;
  ServeFn listTemplateTags() const;  // GET
  ServeFn templateTag() const;       // PUT, DELETE

 private:
  asio::awaitable<Result<JsonBody>> templatesRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> templateRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> evaluateRequest(Request& req) const;
  asio::awaitable<Result<JsonBody>> templateTagRequest(Request& req) const;
  // Stores the template and answers with its ID.
  asio::awaitable<Result<JsonBody>> store(const Request& req, Template tmpl) const;

  std::shared_ptr<db> store_;
};

}  // namespace pernu::web
