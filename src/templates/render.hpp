#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "storage/db.hpp"
#include "templates/template.hpp"

namespace pernu::templates {

// What a configuration template is executed with: the device being configured, the
// configuration being built (in working form) and the store. Its operations MyID, AllDevices,
// DevicesWithTag and Current are also the functions of the same names.
class templateContext : public HostObject {
 public:
  templateContext(std::string myID, nlohmann::json& current, db& store)
      : myID_(std::move(myID)), current_(current), store_(store) {}

  std::string typeName() const override { return "templateContext"; }
  std::optional<Result<Value>> member(const std::string& name, std::span<const Value> args) const override;
  std::string text() const override;
  nlohmann::json toJson() const override;

  // True once the `set` function changed an object during this rendering.
  bool usedSet() const { return usedSet_; }
  void noteSet() const { usedSet_ = true; }

  Value MyID() const { return Value::string(myID_); }
  Value AllDevices() const;
  Value DevicesWithTag(const std::string& tag) const;
  Value Current() const;

 private:
  std::string myID_;
  nlohmann::json& current_;
  db& store_;
  mutable bool usedSet_ = false;
};

// The functions of configuration templates (MyID, AllDevices, DevicesWithTag, Current, json, set,
// strings), bound to a context.
Functions templateFunctions(const std::shared_ptr<const templateContext>& context);

// Renders the template's text for the device and reads the output as one HJSON value. Errors:
// "parse template: ...", "execute template: ...", "unmarshal HJSON: ...".
Result<nlohmann::json> renderTemplate(const pernu::Template& tmpl, nlohmann::json& config, db& store,
                                      const std::string& deviceID);

// Applies one template to the configuration in place: "set" stores the rendered value at the
// template's dotted key, "remove" deletes the key; folders and devices are keyed by ID meanwhile
// and made lists again afterwards, with devices that folders share added. After a render failure
// or an unknown operation the configuration is left in working form.
Error applyTemplate(const pernu::Template& tmpl, nlohmann::json& config, db& store, const std::string& deviceID);

// Applies the templates in order, each to what the previous one left, with the result of applying
// them one by one with applyTemplate; stops at the first failure. Faster on large configurations:
// the re-keying and the shared-device repair run only as far as a template can have changed
// folders or devices.
Error applyTemplates(const std::vector<pernu::Template>& templates, nlohmann::json& config, db& store,
                     const std::string& deviceID);

}  // namespace pernu::templates
