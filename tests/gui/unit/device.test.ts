import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as DevicePage from "../../../gui/src/pages/device";
import { runMessages } from "./run_messages";

test("a new device starts empty on port 8384 without requests; an existing one loads", () => {
  const [fresh, none] = DevicePage.init("new");
  assert.deepEqual([fresh.editing, fresh.device, none], ["New", { deviceID: "", apiKey: "", apiPort: 8384 }, []]);
  const [existing, load] = DevicePage.init("ABC");
  assert.deepEqual([existing.editing, load], ["Existing", [{ kind: "load", id: "ABC" }]]);
});

test("fields: a port that is not an integer is 0, an emptied label or address is none", () => {
  const cases: [DevicePage.Field, string, Partial<Record<string, unknown>>][] = [
    ["apiPort", "abc", { apiPort: 0 }],
    ["apiPort", "22000", { apiPort: 22000 }],
    ["apiPort", "1.5", { apiPort: 0 }],
    ["label", "", { label: undefined }],
    ["apiAddress", "", { apiAddress: undefined }],
    ["apiAddress", "10.0.0.1", { apiAddress: "10.0.0.1" }],
    ["apiKey", "secret", { apiKey: "secret" }],
  ];
  const start: DevicePage.State = { ...DevicePage.init("new")[0], device: { deviceID: "D", apiKey: "k", apiPort: 1, label: "L", apiAddress: "a" } };
  for (const [field, text, want] of cases) {
    const [state] = DevicePage.update(start, { kind: "fieldChanged", field, text });
    assert.equal(state.state, "Editing");
    for (const [key, value] of Object.entries(want)) {
      assert.deepEqual(state.device[key as keyof typeof state.device], value, `${field}=${text}`);
    }
  }
});

test("creating a device turns the page into that device's page", () => {
  const [state, effects] = runMessages(DevicePage.update, DevicePage.init("new")[0], [
    { kind: "fieldChanged", field: "deviceID", text: "NEW-ID" },
    { kind: "saveClicked" },
    { kind: "saved", ok: true },
  ]);
  assert.deepEqual(effects, [
    { kind: "save", device: { deviceID: "NEW-ID", apiKey: "", apiPort: 8384 } },
    { kind: "load", id: "NEW-ID" },
  ]);
  assert.equal(state.editing, "Existing");
});

test("saving an existing device keeps its label for the title; failures say so", () => {
  const loaded = DevicePage.update(DevicePage.init("D")[0], {
    kind: "deviceLoaded",
    device: { deviceID: "D", apiKey: "k", apiPort: 1, label: "old" },
  })[0];
  assert.equal(loaded.savedLabel, "old");
  let [state] = runMessages(DevicePage.update, loaded, [
    { kind: "fieldChanged", field: "label", text: "" },
    { kind: "saveClicked" },
    { kind: "saved", ok: true },
  ]);
  assert.deepEqual([state.state, state.savedLabel], ["Saved", ""]);
  [state] = runMessages(DevicePage.update, state, [{ kind: "saveClicked" }, { kind: "saved", ok: false }]);
  assert.equal(state.state, "SaveFailed");
});

test("an existing device saves only once loaded; a late record keeps what the operator typed; a failed load says so", () => {
  const start = DevicePage.init("D")[0];
  let [state, effects] = runMessages(DevicePage.update, start, [
    { kind: "fieldChanged", field: "label", text: "typed" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [], "the form is not the device until it loaded: saving it would wipe the key");
  [state, effects] = runMessages(DevicePage.update, state, [
    { kind: "deviceLoaded", device: { deviceID: "D", apiKey: "secret", apiPort: 22000, apiAddress: "h", label: "old" } },
    { kind: "saveClicked" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [
    { kind: "save", device: { deviceID: "D", apiKey: "secret", apiPort: 22000, apiAddress: "h", label: "typed" } },
  ]);
  assert.equal(state.savedLabel, "old");

  const [failed, none] = runMessages(DevicePage.update, start, [
    { kind: "deviceLoadFailed", error: "500" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(none, []);
  assert.equal(failed.record, "LoadFailed");
  const drawn = render(DevicePage.formCard(failed, () => {}));
  assert.match(drawn, /The device could not be loaded/);
  assert.match(drawn, /disabled><i[^>]*fa-check/, "Save stays disabled");
});

test("deleting takes two clicks within the timer", () => {
  const start = DevicePage.init("D")[0];
  let [state, effects] = runMessages(DevicePage.update, start, [{ kind: "deleteClicked" }, { kind: "deleteTimer" }, { kind: "deleteClicked" }]);
  assert.deepEqual(effects, [], "the timer disarmed the first click; the second only arms again");
  assert.equal(state.deleting, true);
  [state, effects] = runMessages(DevicePage.update, state, [{ kind: "deleteClicked" }, { kind: "deleted", ok: true }]);
  assert.deepEqual(effects, [{ kind: "delete", id: "D" }, { kind: "goToDevices" }]);
  [state] = runMessages(DevicePage.update, state, [{ kind: "deleted", ok: false }]);
  assert.equal(state.state, "DeleteFailed");
});

test("an offline device shows its last error and when it was last reached; the status card its poll time", () => {
  const [start] = DevicePage.init("D");
  const offline = { deviceID: "D", online: false, folders: "unknown", configInSync: true, version: "v1", error: "dial tcp: refused", lastSeen: "2026-12-18T10:00:00Z" };
  const status = { alloc: 1, sys: 1, uptime: 5, cpuPercent: 0.5, updatedAt: "2026-12-18T10:00:00Z" };
  const version = { arch: "amd64", codename: "Fermium Flea", longVersion: "", os: "linux", version: "v1" };
  const [s] = runMessages(DevicePage.update, start, [
    { kind: "polledLoaded", polled: offline },
    { kind: "statusLoaded", status },
    { kind: "versionLoaded", version },
  ]);
  const alert = render(DevicePage.offlineAlert(s.polled));
  assert.match(alert, /^<div class="alert alert-danger" role="alert">Offline: dial tcp: refused\. Last reached: [^<]+ \(\d+ (s|min|h|d) ago\)\.<\/div>$/);
  const card = render(DevicePage.statusCard(s.status!, s.version!));
  assert.match(card, /<th>Polled:<\/th><td>[^<]+ \(\d+ (s|min|h|d) ago\)<\/td>/);
  const [online] = runMessages(DevicePage.update, start, [{ kind: "polledLoaded", polled: { ...offline, online: true, error: "" } }]);
  assert.equal(DevicePage.offlineAlert(online.polled), null);
});
