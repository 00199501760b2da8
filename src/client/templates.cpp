/*
 * Maps template operations to HTTP requests under /api/v1/templates: Template records and tag
 * lists go through the typed get and outReq helpers, while impact, versions and restore pass their
 * JSON through jsonAnswer.
 */
#include "client/calls.hpp"

namespace pernu::api {

namespace {
std::string templatePath(int64_t id) { return "/api/v1/templates/" + std::to_string(id); }
}  // namespace

Result<List<Template>> Client::ListTemplates() const { return get<List<Template>>("/api/v1/templates"); }

Result<Template> Client::GetTemplate(int64_t id) const { return get<Template>(templatePath(id)); }

// The id inside the record picks the request: 0 posts to the collection, any other value puts to
// that template's path.
Error Client::SetTemplate(const Template& tmpl) const {
  if (tmpl.id == 0) return outReq("POST", "/api/v1/templates", toJson(tmpl));
  return outReq("PUT", templatePath(tmpl.id), toJson(tmpl));
}

Error Client::DeleteTemplate(int64_t id) const { return outReq("DELETE", templatePath(id)); }

Result<nlohmann::json> Client::EvaluateTemplate(const Template& tmpl) const {
  return outReq<nlohmann::json>("POST", "/api/v1/templates/evaluate", toJson(tmpl));
}

Result<nlohmann::json> Client::TemplateImpact(const nlohmann::json& change) const {
  return jsonAnswer(send("POST", "/api/v1/templates/impact", change.dump(), true), false);
}

Result<nlohmann::json> Client::ListTemplateVersions(int64_t id) const {
  return jsonAnswer(getBody(templatePath(id) + "/versions"), true);
}

// Both numbers are int64_t, so swapped arguments still compile; template 3, version 2 gives
// /api/v1/templates/3/versions/2/restore.
Result<nlohmann::json> Client::RestoreTemplateVersion(int64_t id, int64_t version) const {
  return jsonAnswer(send("POST", templatePath(id) + "/versions/" + std::to_string(version) + "/restore", std::nullopt, true),
                    false);
}

Result<List<std::string>> Client::ListTemplateTags(int64_t id) const {
  return get<List<std::string>>(templatePath(id) + "/tags");
}

// The tag is free text placed inside a path, hence pathEscape: a raw slash or question mark would
// change which resource the URL names.
Error Client::SetTemplateTag(int64_t id, const std::string& tag) const {
  return outReq("PUT", templatePath(id) + "/tags/" + pathEscape(tag));
}

Error Client::DeleteTemplateTag(int64_t id, const std::string& tag) const {
  return outReq("DELETE", templatePath(id) + "/tags/" + pathEscape(tag));
}

}  // namespace pernu::api
