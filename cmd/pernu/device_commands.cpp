/*
 * Maps each "device" subcommand to calls on the API client. declare() binds arguments to fields of
 * the command object, parsing fills them, and runWith() sends them and returns the exit status.
 * Commands with a result go through valueAction, which prints JSON, and those that only change
 * something go through action, which is silent on success. The command objects must stay alive
 * through parsing and running, since the parser writes into their fields.
 */
#include "command.hpp"

namespace pernu::cli {
namespace {

struct DeviceList : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("list", "List devices"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListDevices()); }
};

// The device, its tags and, when the device has been reached, its status and version.
struct DeviceGet : ClientCommand {
  std::string deviceID;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("get", "Get device");
    app->add_option("device-id", deviceID, "Device ID")->required();
  }
  // Output appears as each answer arrives, so a failure to list the tags gives status 1 with the
  // device already printed. Status and version are optional: an error there just leaves its line
  // out, and the command still succeeds.
  int runWith(const api::Client& client) override {
    auto device = client.GetDevice(deviceID);
    if (!device) return action(*this, device.error());
    print("Device: " + api::toJson(*device) + "\n");
    auto tags = client.ListDeviceTags(deviceID);
    if (!tags) return action(*this, tags.error());
    print("Tags: " + api::toJson(*tags) + "\n");
    if (auto status = client.GetDeviceStatus(deviceID)) print("Status: " + api::toJson(*status) + "\n");
    if (auto version = client.GetDeviceVersion(deviceID)) print("Version: " + api::toJson(*version) + "\n");
    return 0;
  }
};

struct DeviceSet : ClientCommand {
  api::Device device;
  void declare(CLI::App& group) override {
    // The port is set before the option is declared because the default shown in the help is taken
    // from the field at that moment.
    device.apiPort = 8384;
    app = group.add_subcommand("set", "Set or create device");
    app->add_option("device-id", device.deviceID, "Device ID")->required();
    app->add_option("api-key", device.apiKey, "Device API key")->required();
    // Negative values are refused while parsing, but no upper port limit is checked here: 70000 is
    // accepted and passed on.
    addInteger(*app, "--port", device.apiPort, "Device port number", false)->default_str(std::to_string(device.apiPort));
    app->add_option("--address", device.apiAddress, "Device address");
    app->add_option("--label", device.label, "Device label");
  }
  // The whole device is sent, so options left out go as the field values they had before parsing.
  int runWith(const api::Client& client) override { return action(*this, client.SetDevice(device)); }
};

struct DeviceDelete : ClientCommand {
  std::string deviceID;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("delete", "Delete device");
    app->add_option("device-id", deviceID, "Device ID")->required();
  }
  int runWith(const api::Client& client) override { return action(*this, client.DeleteDevice(deviceID)); }
};

struct DeviceConfig : ClientCommand {
  std::string deviceID;
  // This is the stage requested when --stage is absent, and capture_default_str shows it in the
  // help.
  std::string stage = "polled";
  bool jsonOnly = false;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("config", "Get device config");
    app->add_option("device-id", deviceID, "Device ID")->required();
    app->add_option("--stage", stage, "Configuration stage")->capture_default_str();
    app->add_flag("--json", jsonOnly, "Show configuration JSON only");
  }
  int runWith(const api::Client& client) override {
    auto config = client.GetDeviceConfig(deviceID, stage);
    // With --json the configuration text is printed exactly as received, without the surrounding
    // result. A failed request falls through to valueAction even with the flag, so the error is
    // still reported.
    if (config && jsonOnly) {
      print(config->configuration + "\n");
      return 0;
    }
    return valueAction(*this, config);
  }
};

struct DeviceSummary : ClientCommand {
  // No tag is required; without one the client gets an empty list.
  std::vector<std::string> tags;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("summary", "Show device summary");
    app->add_option("tag", tags, "Tags to filter by");
  }
  int runWith(const api::Client& client) override { return valueAction(*this, client.GetDeviceSummary(tags)); }
};

struct DeviceStates : ClientCommand {
  std::vector<std::string> tags;
  void declare(CLI::App& group) override {
    app = group.add_subcommand("states", "Show every device's state");
    app->add_option("tag", tags, "Tags to filter by");
  }
  int runWith(const api::Client& client) override {
    return valueAction(*this, client.ListDeviceStates(tags));
  }
};

struct DeviceErrors : ClientCommand {
  void declare(CLI::App& group) override { app = group.add_subcommand("errors", "List device errors"); }
  int runWith(const api::Client& client) override { return valueAction(*this, client.ListDeviceErrors()); }
};

// Tags or untags a device one tag at a time, in order; the first failure ends the command with
// the earlier changes made. Then lists the device's tags.
struct DeviceRetag : ClientCommand {
  // declare() reads this to choose the subcommand's name, so it has to be set at construction.
  bool untag;
  std::string deviceID;
  std::vector<std::string> tags;
  explicit DeviceRetag(bool untag) : untag(untag) {}
  void declare(CLI::App& group) override {
    app = untag ? group.add_subcommand("untag", "Untag device") : group.add_subcommand("tag", "Tag device");
    app->add_option("device-id", deviceID, "Device ID")->required();
    app->add_option("tag", tags, "Tag");
  }
  int runWith(const api::Client& client) override {
    for (const auto& tag : tags) {
      // With tags a, b and c and a failure on b, a stays changed, c is never tried and no list is
      // printed. With no tags the loop does nothing and the command only lists.
      Error e = untag ? client.DeleteDeviceTag(deviceID, tag) : client.SetDeviceTag(deviceID, tag);
      if (e) return action(*this, e);
    }
    return valueAction(*this, client.ListDeviceTags(deviceID));
  }
};
// add() constructs commands without arguments, so each direction needs a type with a default
// constructor.
struct DeviceTag : DeviceRetag {
  DeviceTag() : DeviceRetag(false) {}
};
struct DeviceUntag : DeviceRetag {
  DeviceUntag() : DeviceRetag(true) {}
};

}  // namespace

// Subcommands are added to the group, not to the application, so their path reads "device get".
// Commands takes ownership of each one, and the order here is the order of the usage.
void declareDeviceCommands(CLI::App& app, Commands& commands) {
  CLI::App& group = *app.add_subcommand("device", "Device commands");
  add<DeviceList>(group, commands);
  add<DeviceGet>(group, commands);
  add<DeviceSet>(group, commands);
  add<DeviceDelete>(group, commands);
  add<DeviceConfig>(group, commands);
  add<DeviceSummary>(group, commands);
  add<DeviceStates>(group, commands);
  add<DeviceErrors>(group, commands);
  add<DeviceTag>(group, commands);
  add<DeviceUntag>(group, commands);
}

}  // namespace pernu::cli
