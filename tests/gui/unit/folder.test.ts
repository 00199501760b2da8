import { test } from "node:test";
import assert from "node:assert/strict";
import * as FolderPage from "../../../gui/src/pages/folder";
import { runMessages } from "./run_messages";

const status = (device: string) => ({
  folder: "f", device, globalBytes: 0, globalDeleted: 0, globalDirectories: 0, globalFiles: 0, globalSymlinks: 0,
  localBytes: 1536, localDeleted: 0, localDirectories: 0, localFiles: 2, localSymlinks: 0, inSyncBytes: 0,
  inSyncFiles: 0, needBytes: 0, needDeletes: 0, needDirectories: 0, needFiles: 0, needSymlinks: 0, sequence: 0,
  version: 0, ignorePatterns: false,
});

test("rows sort by label or ID as plain text, upper case first", () => {
  const [state] = runMessages(FolderPage.update, FolderPage.init("f")[0], [
    { kind: "statusLoaded", status: [status("D1"), status("D2"), status("D3"), status("ABC")] },
    {
      kind: "devicesLoaded",
      devices: [
        { deviceID: "D1", apiKey: "", apiPort: 0, label: "beta" },
        { deviceID: "D2", apiKey: "", apiPort: 0, label: "Zeta" },
        { deviceID: "D3", apiKey: "", apiPort: 0, label: "" },
      ],
    },
  ]);
  assert.deepEqual(FolderPage.statusRows(state).map((r) => r.status.device), ["ABC", "D3", "D2", "D1"]);
});

test("the label comes from the folder's entry; saving keeps what was sent", () => {
  let [state, effects] = runMessages(FolderPage.update, FolderPage.init("a b/c")[0], [
    { kind: "labelsLoaded", labels: [{ folder: "other", label: "X" }, { folder: "a b/c", label: "Photos" }] },
  ]);
  assert.deepEqual([state.label, state.savedLabel], ["Photos", "Photos"]);
  [state, effects] = runMessages(FolderPage.update, state, [{ kind: "labelChanged", text: "" }, { kind: "saveClicked" }]);
  assert.deepEqual(effects, [{ kind: "save", folderID: "a b/c", label: "" }]);
  [state] = runMessages(FolderPage.update, state, [{ kind: "saved", ok: true, label: "" }]);
  assert.deepEqual([state.state, state.savedLabel], ["Saved", ""]);
  [state] = runMessages(FolderPage.update, state, [{ kind: "saved", ok: false, label: "x" }]);
  assert.deepEqual([state.state, state.savedLabel], ["SaveFailed", ""]);
  const [unlabelled] = FolderPage.update(FolderPage.init("f")[0], { kind: "labelsLoaded", labels: [] });
  assert.equal(unlabelled.savedLabel, "");
});

test("the label saves only once loaded; a late answer keeps what was typed; a failed load says so", () => {
  const start = FolderPage.init("f")[0];
  let [state, effects] = runMessages(FolderPage.update, start, [{ kind: "labelChanged", text: "typed" }, { kind: "saveClicked" }]);
  assert.deepEqual(effects, []);
  [state, effects] = runMessages(FolderPage.update, state, [
    { kind: "labelsLoaded", labels: [{ folder: "f", label: "stored" }] },
    { kind: "saveClicked" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [{ kind: "save", folderID: "f", label: "typed" }]);
  assert.equal(state.savedLabel, "stored");
  const [failed, none] = runMessages(FolderPage.update, start, [{ kind: "labelsLoadFailed" }, { kind: "saveClicked" }]);
  assert.deepEqual(none, []);
  assert.equal(failed.record, "LoadFailed");
});
