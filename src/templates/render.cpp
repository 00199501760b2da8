/*
 * Changes a JSON configuration by templates: the rendered text is parsed as HJSON and set at the
 * template's key, or the key is removed. A template reads the device store and the current
 * configuration through templateContext, as methods or as the functions in templateFunctions, and
 * its set function can change a JSON object directly. Paths are applied to a working form in which
 * folders and devices are keyed by ID, and the list form is restored afterwards. applyTemplates
 * stays in the working form between templates and uses reachOf to decide how much repair each one
 * needs.
 */
#include "templates/render.hpp"

#include "core/hjson.hpp"
#include "core/json_parse.hpp"
#include "core/json_writer.hpp"
#include "core/shared_errors.hpp"
#include "storage/record_json.hpp"
#include "templates/config_object.hpp"
#include "templates/format.hpp"

namespace pernu::templates {

namespace {

using Args = std::span<const Value>;

Error wrongType(const std::string& expected, const Value& got) {
  return Error::make("wrong type for value; expected " + expected + "; got " + got.typeName());
}

Error wrongArgs(const std::string& name, size_t want, size_t got) {
  return Error::make("wrong number of args for " + name + ": want " + std::to_string(want) + " got " +
                     std::to_string(got));
}

// A device record as templates see it: its fields by name and its Address.
class deviceRecord : public HostObject {
 public:
  explicit deviceRecord(Device device) : device_(std::move(device)) {}

  std::string typeName() const override { return "Device"; }

  // Gives nullopt for an unknown name, which differs from an error for a known name used wrongly.
  // Fields refuse arguments as such, while Address, being a method, reports a wrong count.
  std::optional<Result<Value>> member(const std::string& name, Args args) const override {
    auto field = fieldValue(name);
    if (field) {
      if (!args.empty()) return Error::make(name + " has arguments but cannot be invoked as function");
      return std::move(*field);
    }
    if (name == "Address") {
      if (!args.empty()) return wrongArgs(name, 0, args.size());
      return Value::string(device_.Address());
    }
    return std::nullopt;
  }

  // Dereferences fieldValue without a test, so each name in the list must be one that fieldValue
  // handles.
  std::string text() const override {
    static const char* names[] = {"DeviceID", "APIKey", "APIPort", "APIAddress", "Label", "Tags", "CreatedAt", "UpdatedAt"};
    std::string out = "{";
    for (const char* name : names) out += (out.size() > 1 ? " " : "") + plainText(*fieldValue(name));
    return out + "}";
  }

  // Takes the field names and formats from pernu::toJson by parsing its output back into a JSON
  // value.
  nlohmann::json toJson() const override { return *parseJson(pernu::toJson(device_)); }

 private:
  std::optional<Value> fieldValue(const std::string& name) const {
    if (name == "DeviceID") return Value::string(device_.DeviceID);
    if (name == "APIKey") return Value::string(device_.APIKey);
    if (name == "APIPort") return Value::integer(device_.APIPort);
    if (name == "APIAddress") return Value::string(device_.APIAddress);
    if (name == "Label") return Value::string(device_.Label);
    if (name == "Tags") {
      std::vector<Value> tags;
      for (const auto& t : device_.Tags) tags.push_back(Value::string(t));
      return Value::list(std::move(tags), "[]string");
    }
    if (name == "CreatedAt") return Value::string(device_.CreatedAt.rfc3339());
    if (name == "UpdatedAt") return Value::string(device_.UpdatedAt.rfc3339());
    return std::nullopt;
  }

  Device device_;
};

// A failed store query yields an empty list, so a template sees it as no devices rather than as an
// error.
Value deviceList(Result<std::vector<Device>> devices) {
  std::vector<Value> out;
  if (devices) {
    out.reserve(devices->size());
    for (auto& d : *devices) out.push_back(Value::host(std::make_shared<deviceRecord>(std::move(d))));
  }
  return Value::list(std::move(out), "[]Device");
}

}  // namespace

Value templateContext::AllDevices() const { return deviceList(store_.ListDevices()); }

Value templateContext::DevicesWithTag(const std::string& tag) const { return deviceList(store_.ListDevicesWithTag(tag)); }

Value templateContext::Current() const { return current_.is_object() ? Value::json(current_) : Value::nil(); }

std::optional<Result<Value>> templateContext::member(const std::string& name, Args args) const {
  size_t want = name == "DevicesWithTag" ? 1 : 0;
  // Unknown names are sorted out before the argument count is checked, so that they give nullopt
  // and not a count error.
  if (name != "MyID" && name != "AllDevices" && name != "DevicesWithTag" && name != "Current") return std::nullopt;
  if (args.size() != want) return wrongArgs(name, want, args.size());
  if (name == "MyID") return MyID();
  if (name == "AllDevices") return AllDevices();
  if (name == "Current") return Current();
  // The other names have returned by now, so this is DevicesWithTag and the count check has made
  // sure that args[0] exists.
  if (args[0].kind() != Value::Kind::string) return wrongType("string", args[0]);
  return DevicesWithTag(args[0].asString());
}

std::string templateContext::text() const { return "{" + myID_ + " " + plainText(Current()) + "}"; }

nlohmann::json templateContext::toJson() const { return {{"MyID", myID_}, {"Current", current_}}; }

// The closures share ownership of the context, so it lives as long as the table does. They index
// args directly, as set does with args[2], so the count given beside each must cover the highest
// index used.
Functions templateFunctions(const std::shared_ptr<const templateContext>& context) {
  Functions f;
  // These go through member, so the function form and the method form give the same values and
  // errors. The result can be dereferenced because member knows all three names.
  for (const char* name : {"MyID", "AllDevices", "Current"}) {
    f[name] = {0, false, [context, name = std::string(name)](Args args) -> Result<Value> {
                 return std::move(*context->member(name, args));
               }};
  }
  f["DevicesWithTag"] = {1, false, [context](Args args) -> Result<Value> {
                           return std::move(*context->member("DevicesWithTag", args));
                         }};
  f["json"] = {1, false, [](Args args) -> Result<Value> {
                 std::string out;
                 JsonWriter(out, "  ", true).value(args[0].toJson());
                 return Value::string(std::move(out));
               }};
  // Takes a path, a value and the object to change. The object is changed in place and returned,
  // so the result of one call can be the last argument of another.
  f["set"] = {3, false, [context](Args args) -> Result<Value> {
                if (args[0].kind() != Value::Kind::string) return wrongType("string", args[0]);
                nlohmann::json* object = args[2].kind() == Value::Kind::jsonObject ? args[2].asJson() : nullptr;
                if (!object) return wrongType("map[string]interface {}", args[2]);
                auto path = splitKey(args[0].asString());
                // Noted before objSet runs, so that a call that fails halfway also counts as a
                // possible change.
                context->noteSet();
                if (Error e = objSet(*object, path, args[1].toJson())) return e;
                return args[2];
              }};
  f["strings"] = {0, true, [](Args args) -> Result<Value> {
                    // One argument of another type refuses the whole call; with no arguments the
                    // result is an empty list.
                    for (const auto& a : args) {
                      if (a.kind() != Value::Kind::string) return wrongType("string", a);
                    }
                    return Value::list(std::vector<Value>(args.begin(), args.end()), "[]string");
                  }};
  return f;
}

namespace {

// Renders the template; usedSet tells whether the template changed the configuration itself.
Result<nlohmann::json> render(const pernu::Template& tmpl, nlohmann::json& config, db& store,
                              const std::string& deviceID, bool& usedSet) {
  auto context = std::make_shared<const templateContext>(deviceID, config, store);
  auto parsed = TextTemplate::parse("template", tmpl.Template, templateFunctions(context));
  if (!parsed) return Error::wrap(parsed.error(), "parse template");
  std::string out;
  Error failed = parsed->execute(out, Value::host(context));
  // Copied out before the error test, so the caller learns of changes made by set even when
  // execution fails later.
  usedSet = context->usedSet();
  if (failed) return Error::wrap(failed, "execute template");
  auto value = parseHjson(out);
  if (!value) return Error::wrap(value.error(), "unmarshal HJSON");
  return value;
}

// How far a template may have changed what the working form's re-keying and repair depend on.
enum class Reach {
  none,       // neither the folder and device keys nor any folder's device list
  oneFolder,  // the device list of the folder the path names
  all,
};

// The template ran without failing and without the set function; path is its key's names.
Reach reachOf(const pernu::Template& tmpl, const std::vector<std::string>& path, const nlohmann::json& config) {
  const std::string& top = path[0];
  // Other top-level keys touch neither folders nor devices, so they need no repair.
  if (top != "folders" && top != "devices") return Reach::none;
  bool folders = top == "folders";
  if (path.size() == 1) return Reach::all;
  // Below an entry only two members matter: [folders, X, id] or [devices, X, deviceID] can break
  // the match of key and ID, and [folders, X, devices] changes one device list. [folders, X,
  // label] needs nothing.
  if (path.size() >= 3) {
    const std::string& member = path[2];
    if (member == (folders ? "id" : "deviceID")) return Reach::all;
    return folders && member == "devices" ? Reach::oneFolder : Reach::none;
  }
  // A whole folder or device: a removed folder takes only references away; a removed device may
  // have to be added back; a replaced one must carry its key as its ID.
  if (tmpl.Op == "remove") return folders ? Reach::none : Reach::all;
  // Needs the working form, where the entry is found by its key. An entry that is missing, is not
  // an object or carries another ID than its key calls for the full repair.
  const auto& members = config.at(top);
  auto entry = members.find(path[1]);
  if (entry == members.end() || !entry->is_object()) return Reach::all;
  auto id = entry->find(folders ? "id" : "deviceID");
  if (id == entry->end() || !id->is_string() || id->get_ref<const std::string&>() != path[1]) return Reach::all;
  return folders ? Reach::oneFolder : Reach::none;
}

}  // namespace

Result<nlohmann::json> renderTemplate(const pernu::Template& tmpl, nlohmann::json& config, db& store,
                                      const std::string& deviceID) {
  bool usedSet = false;
  return render(tmpl, config, store, deviceID, usedSet);
}

Error applyTemplate(const pernu::Template& tmpl, nlohmann::json& config, db& store, const std::string& deviceID) {
  mapifyFoldersDevices(config);
  auto path = splitKey(tmpl.Key);
  Error failed;
  const char* context;
  if (tmpl.Op == "set") {
    auto value = renderTemplate(tmpl, config, store, deviceID);
    if (!value) return Error::wrap(value.error(), "render template");
    // A failure here is held back until the repair and the return to list form are done, so the
    // caller gets the lists even with an error. The final wrap relies on an empty error staying
    // empty.
    failed = objSet(config, path, std::move(value.value()));
    context = "set attribute";
  } else if (tmpl.Op == "remove") {
    failed = objRemove(config, path);
    context = "remove attribute";
  } else {
    return Error::wrap(errors::unknownOperation(), tmpl.Op);
  }
  validateConfiguration(config);
  sliceifyFoldersDevices(config);
  return Error::wrap(failed, context);
}

Error applyTemplates(const std::vector<pernu::Template>& templates, nlohmann::json& config, db& store,
                     const std::string& deviceID) {
  if (templates.empty()) return Error();
  // The first template brings the configuration into working form; from then on it stays there,
  // re-keyed and repaired after a template only as far as that template can have changed, which
  // gives what a full round trip (repair, lists, keys) after every template gives.
  if (Error e = applyTemplate(templates[0], config, store, deviceID)) return e;
  // applyTemplate ended in list form, so the keys are built once more for the loop, which expects
  // them.
  mapifyFoldersDevices(config);
  for (size_t i = 1; i < templates.size(); ++i) {
    const auto& tmpl = templates[i];
    auto path = splitKey(tmpl.Key);
    bool usedSet = false;
    Error failed;
    if (tmpl.Op == "set") {
      auto value = render(tmpl, config, store, deviceID, usedSet);
      if (!value) return Error::wrap(value.error(), "render template");
      failed = Error::wrap(objSet(config, path, std::move(value.value())), "set attribute");
    } else if (tmpl.Op == "remove") {
      failed = Error::wrap(objRemove(config, path), "remove attribute");
    } else {
      return Error::wrap(errors::unknownOperation(), tmpl.Op);
    }
    // reachOf may be asked only after a success without set and on an object; otherwise the change
    // could lie outside the path, so everything is repaired.
    Reach reach = failed || usedSet || !config.is_object() ? Reach::all : reachOf(tmpl, path, config);
    if (reach == Reach::all) {
      validateConfiguration(config);
      // Going to lists and back rebuilds the keys from the entries' own IDs, so a changed ID moves
      // its entry to the right key. A failure returns between the two steps, which leaves the
      // caller the list form.
      sliceifyFoldersDevices(config);
      if (failed) return failed;
      mapifyFoldersDevices(config);
    } else if (reach == Reach::oneFolder) {
      // The keys still match here and only this folder's device list can have changed, so the
      // other folders are left alone.
      validateFolder(config, path[1]);
    }
  }
  sliceifyFoldersDevices(config);
  return Error();
}

}  // namespace pernu::templates
