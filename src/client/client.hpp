#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/records.hpp"
#include "client/tls_trust.hpp"
#include "core/result.hpp"

namespace pernu::api {

class HttpAnswer;

// The management API under /api/v1, one method per call. Each builds its URL as the base URL
// followed directly by the path (nothing trimmed or added), sends the bearer token when there is
// one, checks the status (a GET wants 200, any other call 200 or 204; a refusal is the status line
// alone, such as "404 Not Found") and decodes the answer. No cache, no retries, no time limit.
// Nothing changes after construction: calls may run concurrently.
class Client {
 public:
  using Option = std::function<void(Client&)>;

  std::string url;
  std::string token;     // empty: no Authorization header at all
  bool verbose = false;  // trace every request and answer on standard error
  // The server certificates to trust: the system's store unless an option says more.
  std::shared_ptr<const TlsTrust> trust = TlsTrust::system();

  // Never traced: its body and answer carry the password and the token.
  Result<std::string> Login(const std::string& username, const std::string& password) const;
  Result<User> GetUser() const;
  // The version and build time, from /api/v1/system.
  Result<Version> GetVersion() const;

  Result<List<Device>> ListDevices() const;
  Result<Device> GetDevice(const std::string& deviceID) const;
  Error SetDevice(const Device& device) const;
  Error DeleteDevice(const std::string& deviceID) const;
  Result<DeviceStatus> GetDeviceStatus(const std::string& deviceID) const;
  Result<DeviceVersion> GetDeviceVersion(const std::string& deviceID) const;
  Result<DeviceConfig> GetDeviceConfig(const std::string& deviceID, const std::string& stage) const;
  Result<List<DeviceError>> ListDeviceErrors() const;
  // Every device's state, or those carrying all the tags.
  Result<List<DeviceState>> ListDeviceStates(const std::vector<std::string>& tags = {}) const;
  Result<List<std::string>> ListDeviceTags(const std::string& deviceID) const;
  Error SetDeviceTag(const std::string& deviceID, const std::string& tag) const;
  Error DeleteDeviceTag(const std::string& deviceID, const std::string& tag) const;

  Result<List<FolderLabel>> ListFolders() const;
  Result<List<DeviceFolderSummary>> ListDeviceFolderSummaries(const std::string& folderID) const;
  Error SetFolderLabel(const std::string& folderID, const std::string& label) const;

  Result<List<DeviceSummary>> GetDeviceSummary(const std::vector<std::string>& tags = {}) const;
  Result<List<FolderSummary>> GetFolderSummary(const std::string& filter) const;

  Result<List<std::string>> ListTags() const;
  Error DeleteTag(const std::string& tag) const;

  Result<List<Template>> ListTemplates() const;
  Result<Template> GetTemplate(int64_t id) const;
  // Creates (POST) a template with id 0, replaces (PUT) any other.
  Error SetTemplate(const Template& tmpl) const;
  Error DeleteTemplate(int64_t id) const;
  // The evaluation's answer: an object of any JSON members (null when the server sent null).
  Result<nlohmann::json> EvaluateTemplate(const Template& tmpl) const;
  // What a template change would do (POST /api/v1/templates/impact), as the server wrote it.
  Result<nlohmann::json> TemplateImpact(const nlohmann::json& change) const;
  // A template's versions, newest first, as the server wrote them; and one restored (the template
  // as stored).
  Result<nlohmann::json> ListTemplateVersions(int64_t id) const;
  Result<nlohmann::json> RestoreTemplateVersion(int64_t id, int64_t version) const;
  Result<List<std::string>> ListTemplateTags(int64_t id) const;
  Error SetTemplateTag(int64_t id, const std::string& tag) const;
  Error DeleteTemplateTag(int64_t id, const std::string& tag) const;

  // Staged rollouts as the server writes them (objects with id, templateID, state, reason, waves,
  // counts, ...): one started for a template (its new fields and tags, waves, soak), all of them
  // newest first, one, and one paused, resumed, rolled back or aborted ("pause", "resume",
  // "rollback", "abort").
  Result<nlohmann::json> StartRollout(int64_t templateID, const nlohmann::json& rollout) const;
  Result<nlohmann::json> ListRollouts() const;
  Result<nlohmann::json> GetRollout(int64_t id) const;
  Result<nlohmann::json> ActOnRollout(int64_t id, const std::string& action) const;

  // The audit trail's entries, newest first, as the server wrote them (an array of objects). The
  // query's members (since, until, actor, action, target, before, limit) are sent as given; empty
  // ones are left out.
  Result<nlohmann::json> ListAudit(const std::map<std::string, std::string>& query) const;

  // Notification rules as the server writes them (objects with id, label, condition, tags, for,
  // version, remind, email, webhook, webhookSigned, firing, ...).
  Result<nlohmann::json> ListNotifications() const;
  Result<nlohmann::json> GetNotification(int64_t id) const;
  // Creates (POST) the rule for id 0, replaces (PUT) rule `id` otherwise; the rule as stored.
  Result<nlohmann::json> SetNotification(int64_t id, const nlohmann::json& rule) const;
  Error DeleteNotification(int64_t id) const;
  // Sends a test on each of the rule's channels: each channel's error, "" when it went.
  Result<nlohmann::json> TestNotification(int64_t id) const;

 private:
  // Sends base URL + path with the token, tracing the request and the status line.
  Result<std::unique_ptr<HttpAnswer>> exchange(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body) const;
  // The answer's body, traced.
  Result<std::string> readBody(HttpAnswer& answer) const;
  // A GET of base URL + path: the body of a 200 answer.
  Result<std::string> getBody(const std::string& path) const;
  // Any other method: the answer's body when wanted (read only then), else nothing.
  Result<std::string> send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                           bool wantAnswer) const;

  template <class T>
  Result<T> get(const std::string& path) const;
  template <class T>
  Result<T> outReq(const std::string& method, const std::string& path, const std::optional<std::string>& body) const;
  Error outReq(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) const;
};

Client NewClient(std::string url, const std::vector<Client::Option>& options = {});
Client::Option WithToken(std::string token);
Client::Option WithVerbose(bool verbose);
// Trusts these certificates beside the system's store (the server's own certificate).
Client::Option WithTrust(std::shared_ptr<const TlsTrust> trust);

// The path of a folder: "/api/v1/folders/<id>" with the ID path-escaped, or, for an ID with a
// slash, "/api/v1/folders?folderID=<id>" with the ID query-escaped.
std::string folderPath(const std::string& folderID);

}  // namespace pernu::api
