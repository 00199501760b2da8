import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Templates from "../../../gui/src/pages/templates";
import { impactCard, impactText, summaryText } from "../../../gui/src/components/impact";
import type { Impact } from "../../../gui/src/requests/records";
import * as Editor from "../../../gui/src/pages/template";
import { describeObject, renderValue } from "../../../gui/src/components/config_tree";
import { decodeText, anyValue } from "../../../gui/src/requests/decode";
import type { AnyValue } from "../../../gui/src/requests/decode";
import { formFooter } from "../../../gui/src/forms";
import { runMessages } from "./run_messages";

const template = (id: number, priority: number, label: string) => ({ id, priority, label, key: "k", op: "set" });

test("templates are listed by priority, then label ignoring case; no label shows the ID", () => {
  const sorted = Templates.sortedTemplates([template(1, 10, "b"), template(2, 10, "A"), template(3, 5, "z")]);
  assert.deepEqual(sorted.map((t) => t.label), ["z", "A", "b"]);
  assert.equal(Templates.templateName(template(7, 1, "")), "#7");
  const [, effects] = Templates.update(Templates.init()[0], { kind: "templatesLoaded", templates: [template(4, 1, ""), template(9, 1, "")] });
  assert.deepEqual(effects, [
    { kind: "loadTags", id: 4 },
    { kind: "loadTags", id: 9 },
  ]);
});

const fresh = () => Editor.init(0, 0.2)[0];

test("a new template is valid with a key and, for set, entered text", () => {
  const cases: [string, Editor.Msg[], boolean][] = [
    ["nothing", [], false],
    ["a key only", [{ kind: "fieldChanged", field: "key", text: "options.natEnabled" }], false],
    ["text typed and deleted counts", [
      { kind: "fieldChanged", field: "key", text: "k" },
      { kind: "fieldChanged", field: "template", text: "x" },
      { kind: "fieldChanged", field: "template", text: "" },
    ], true],
    ["remove needs no text", [
      { kind: "fieldChanged", field: "key", text: "k" },
      { kind: "fieldChanged", field: "op", text: "remove" },
    ], true],
    ["text without a key", [{ kind: "fieldChanged", field: "template", text: "true" }], false],
  ];
  for (const [name, messages, valid] of cases) {
    assert.equal(Editor.isValid(runMessages(Editor.update, fresh(), messages)[0]), valid, name);
  }
  const [waiting] = Editor.init(5, 0.9);
  assert.equal(waiting.tagsFor, null, "the tags card waits for the template");
  const [loaded, preview] = Editor.update(waiting, { kind: "templateLoaded", template: template(5, 1, "L") });
  assert.equal(Editor.isValid(loaded), true, "the loaded text counts as entered");
  assert.equal(loaded.tagsFor, 5);
  assert.deepEqual(
    preview,
    [
      { kind: "preview", request: 1, template: template(5, 1, "L") },
      { kind: "impact", request: 1, template: template(5, 1, "L") },
    ],
    "a loaded template is previewed at once, with the impact of saving it",
  );
});

test("the placeholders are one of the two suggestions", () => {
  assert.deepEqual(Editor.init(0, 0.49)[0].placeholders, ["options.natEnabled", "true"]);
  assert.deepEqual(Editor.init(0, 0.5)[0].placeholders, ["options.upgradeToPreReleases", "true"]);
});

test("edits mark the preview dirty; the tick sends the template as it then stands", () => {
  let [state, effects] = runMessages(Editor.update, fresh(), [
    { kind: "fieldChanged", field: "label", text: "only the label" },
    { kind: "previewTick" },
  ]);
  assert.deepEqual(effects, [], "a label does not change the preview");
  [state, effects] = runMessages(Editor.update, state, [
    { kind: "fieldChanged", field: "key", text: "a" },
    { kind: "fieldChanged", field: "key", text: "ab" },
    { kind: "previewTick" },
    { kind: "previewTick" },
  ]);
  assert.deepEqual(effects, [
    { kind: "preview", request: 1, template: { id: 0, priority: 100, label: "only the label", key: "ab", op: "set" } },
  ]);
  assert.equal(state.previewDirty, false);
  [state] = runMessages(Editor.update, state, [{ kind: "previewAnswered", request: 1, deviceID: "D", configuration: { kind: "null" } }]);
  assert.equal(state.previewDeviceID, "D");
  [state] = runMessages(Editor.update, state, [{ kind: "previewFailed", request: 1, error: "no matching device" }]);
  assert.deepEqual([state.preview, state.previewDeviceID], [{ kind: "Error", text: "no matching device" }, ""]);
});

test("only the answer to the latest preview and device list is shown, whatever order they come in", () => {
  let [state, effects] = runMessages(Editor.update, fresh(), [
    { kind: "fieldChanged", field: "key", text: "old" },
    { kind: "previewTick" },
    { kind: "fieldChanged", field: "key", text: "new" },
    { kind: "previewTick" },
    { kind: "tagsChanged", tags: ["a"] },
    { kind: "tagsChanged", tags: ["b"] },
  ]);
  assert.deepEqual(
    effects.map((e) => [e.kind, "request" in e ? e.request : 0]),
    [["preview", 1], ["preview", 2], ["listMatching", 1], ["listMatching", 2]],
  );
  const latest = { kind: "Configuration", value: { kind: "string", value: "new" } } as const;
  [state] = runMessages(Editor.update, state, [
    { kind: "previewAnswered", request: 2, deviceID: "D2", configuration: latest.value },
    { kind: "previewAnswered", request: 1, deviceID: "D1", configuration: { kind: "string", value: "old" } },
    { kind: "previewFailed", request: 1, error: "late failure" },
    { kind: "matchingLoaded", request: 2, devices: [{ deviceID: "B", apiKey: "", apiPort: 0 }] },
    { kind: "matchingLoaded", request: 1, devices: [{ deviceID: "A", apiKey: "", apiPort: 0 }] },
  ]);
  assert.deepEqual([state.preview, state.previewDeviceID], [latest, "D2"]);
  assert.deepEqual(state.matchingDevices.map((d) => d.deviceID), ["B"]);
  // Tags removed meanwhile: an answer for the earlier tags is not shown either.
  [state] = runMessages(Editor.update, state, [
    { kind: "tagsChanged", tags: ["c"] },
    { kind: "tagsChanged", tags: [] },
    { kind: "matchingLoaded", request: 3, devices: [{ deviceID: "C", apiKey: "", apiPort: 0 }] },
  ]);
  assert.deepEqual(state.matchingDevices, []);
});

test("an existing template saves only once loaded; a late answer keeps the typed fields; a failed load says so", () => {
  const [start] = Editor.init(5, 0);
  let [state, effects] = runMessages(Editor.update, start, [
    { kind: "fieldChanged", field: "key", text: "typed.key" },
    { kind: "fieldChanged", field: "template", text: "typed" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [], "saving before the template loaded would wipe its other fields");
  [state, effects] = runMessages(Editor.update, state, [
    { kind: "templateLoaded", template: { ...template(5, 3, "stored"), template: "stored text" } },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects.filter((e) => e.kind === "save"), [], "the impact of the typed text is worked out first");
  [state, effects] = Editor.update(state, { kind: "impactAnswered", request: state.impactRequest, impact: impact(false) });
  assert.deepEqual(effects.filter((e) => e.kind === "save"), [
    { kind: "save", template: { id: 5, priority: 3, label: "stored", key: "typed.key", op: "set", template: "typed" } },
  ]);
  const [failed, none] = runMessages(Editor.update, start, [{ kind: "templateLoadFailed", error: "gone" }, { kind: "saveClicked" }]);
  assert.deepEqual(none, []);
  assert.match(render(<>{Editor.view(failed, () => {})}</>), /The template could not be loaded/);
});

test("a save in flight takes no second click", () => {
  const [state, effects] = runMessages(Editor.update, fresh(), [
    { kind: "fieldChanged", field: "key", text: "k" },
    { kind: "fieldChanged", field: "template", text: "true" },
    { kind: "saveClicked" },
    { kind: "saveClicked" },
  ]);
  assert.equal(effects.filter((e) => e.kind === "save").length, 1);
  assert.equal(state.state, "Saving");
  for (const isNew of [true, false]) {
    const footer = render(<>{formFooter(isNew, "Saving", false, true, () => {}, () => {})}</>);
    assert.match(footer, /<button type="button" class="btn [^"]*" disabled><i[^>]*fa-(plus-hexagon|check)/, `${isNew}`);
  }
});

test("a priority that is not an integer is 0; a created template becomes existing", () => {
  let [state, effects] = runMessages(Editor.update, fresh(), [
    { kind: "fieldChanged", field: "priority", text: "x" },
    { kind: "fieldChanged", field: "key", text: "k" },
    { kind: "fieldChanged", field: "op", text: "remove" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [{ kind: "save", template: { id: 0, priority: 0, label: "", key: "k", op: "remove" } }]);
  [state] = runMessages(Editor.update, state, [{ kind: "saved", id: 12, label: "" }]);
  assert.deepEqual([state.editing, state.template.id, state.state, state.tagsFor], ["Existing", 12, "Saved", 12]);
});

test("matching devices follow the tags card; without tags nothing applies", () => {
  const [withTags, ask] = Editor.update(fresh(), { kind: "tagsChanged", tags: ["a", "b"] });
  assert.deepEqual(ask, [{ kind: "listMatching", request: 1, tags: ["a", "b"] }]);
  const [, none] = Editor.update({ ...withTags, matchingDevices: [{ deviceID: "D", apiKey: "", apiPort: 0 }] }, { kind: "tagsChanged", tags: [] });
  assert.deepEqual(none, []);
  assert.equal(Editor.matchingText(0), "The template doesn't currently apply to any devices. Add some tags!");
  assert.equal(Editor.matchingText(1), "The template applies to the following device:");
  assert.equal(Editor.matchingText(3), "The template applies to the following 3 devices:");
});

const tree = (json: string) => {
  const decoded = decodeText(anyValue, json);
  assert.ok(decoded.ok);
  return render(<div>{renderValue(decoded.value as AnyValue)}</div>).replace(/&quot;/g, '"');
};

test("the configuration tree colours values, keeps the top object open and collapses large ones", () => {
  const html = tree(
    '{"version":28,"options":{"a":1,"b":2,"c":3,"d":4,"e":5,"natEnabled":false},"small":{"x":null,"y":"s"},"list":[1.5,[]],"empty":{}}',
  );
  assert.match(html, /^<div>\{<div class="pl-3">/, "the top object is open");
  assert.match(html, /"<span class="js-string">version<\/span>": <span class="text-info">28<\/span>/);
  assert.match(html, /<details class="pl-4"><summary>Object with 6 keys<\/summary>/);
  assert.match(html, /<span class="text-primary">False<\/span>/);
  assert.match(html, /<span class="text-secondary">&lt;null><\/span>/);
  assert.match(html, /"<span class="js-string">y<\/span>": "<span class="js-string">s<\/span>"/);
  assert.match(html, /\[<div class="pl-3"><div><span class="text-info">1.5<\/span><\/div><div>\[\]<\/div><\/div>\]/);
  assert.match(html, /"<span class="js-string">empty<\/span>": \{\}/);
  assert.equal((html.match(/<details/g) ?? []).length, 1, "small objects stay open");
  // Keys come out sorted whatever order the answer had.
  const keys = [...html.matchAll(/<div>"<span class="js-string">(\w+)<\/span>": /g)].map((m) => m[1]);
  assert.deepEqual(keys.slice(0, 3), ["empty", "list", "options"]);
});

test("a collapsed object is named after its folder or device ID", () => {
  const entries = (pairs: [string, AnyValue][]) => pairs;
  const s = (value: string): AnyValue => ({ kind: "string", value });
  assert.equal(describeObject(entries([["id", s("photos")], ["deviceID", s("D")]])), "Folder photos");
  assert.equal(describeObject(entries([["id", { kind: "integer", value: 1 }], ["deviceID", s("D")]])), "Device D");
  assert.equal(describeObject(entries([["a", s("x")], ["b", s("y")]])), "Object with 2 keys");
  const html = tree('[{"id":"f1","a":1,"b":2,"c":3,"d":4}]');
  assert.match(html, /<details><summary>Folder f1<\/summary>/, "an element, not a key's value: no indent");
});

const impact = (destructive: boolean): Impact => ({
  changed: 2,
  unchanged: 0,
  failed: 0,
  notPolled: 0,
  destructive,
  foldersLost: destructive ? { photos: 2 } : {},
  devicesLost: {},
  devices: ["A", "B"].map((deviceID) => ({
    deviceID,
    changed: true,
    summary: {
      polled: true,
      failed: false,
      error: "",
      foldersAdded: [],
      foldersRemoved: destructive ? ["photos"] : [],
      devicesAdded: [],
      devicesRemoved: [],
      optionsChanged: destructive ? [] : ["maxRecvKbps"],
      othersChanged: [],
    },
  })),
});

test("a destructive change saves on a second press; an edit asks again; a late impact is ignored", () => {
  let [state] = Editor.update(Editor.init(5, 0)[0], { kind: "templateLoaded", template: template(5, 1, "L") });
  let effects;
  [state] = Editor.update(state, { kind: "impactAnswered", request: state.impactRequest, impact: impact(true) });
  [state, effects] = Editor.update(state, { kind: "saveClicked" });
  assert.deepEqual(effects, []);
  assert.equal(state.confirming, true);
  // The impact card alone: the whole view would start the tags card's requests.
  const card = (s: Editor.State) => render(<>{impactCard(s.impact, s.impactError, s.confirming, s.diffs, () => {})}</>);
  const html = card(state);
  assert.match(html, /2 devices change; 2 lose folder photos\./);
  assert.match(html, /press Save again to save anyway/);
  assert.match(html, /loses folder photos/);
  [state, effects] = Editor.update(state, { kind: "saveClicked" });
  assert.equal(effects.filter((e) => e.kind === "save").length, 1);

  [state] = Editor.update({ ...state, state: "Unchanged" }, { kind: "fieldChanged", field: "template", text: "other" });
  assert.equal(state.confirming, false, "an edit takes the confirmation back");
  [state, effects] = Editor.update(state, { kind: "saveClicked" });
  assert.deepEqual(effects.map((e) => e.kind), ["preview", "impact"], "the edited text's impact first");
  const late = Editor.update(state, { kind: "impactAnswered", request: state.impactRequest - 1, impact: impact(false) });
  assert.equal(late[0], state, "an earlier request's answer changes nothing");
  [state, effects] = Editor.update(state, { kind: "impactAnswered", request: state.impactRequest, impact: impact(true) });
  assert.deepEqual(effects, []);
  assert.equal(state.confirming, true);
});

test("the impact reads as one sentence, each device's change as one line", () => {
  const big = { ...impact(true), changed: 3412, foldersLost: { photos: 12 }, failed: 2, notPolled: 1 };
  assert.equal(impactText(big), "3,412 devices change; 12 lose folder photos; 2 fail to render; 1 is not polled yet");
  assert.equal(impactText({ ...impact(false), changed: 1 }), "1 device changes");
  const summary = impact(true).devices[0].summary;
  assert.equal(summaryText(summary), "loses folder photos");
  assert.equal(summaryText({ ...summary, foldersRemoved: [], devicesAdded: ["P1"], optionsChanged: ["a", "b"] }), "gains device P1; options a, b");
  assert.equal(summaryText({ ...summary, failed: true, error: "execute template: boom" }), "fails to render: execute template: boom");
  assert.equal(summaryText({ ...summary, polled: false }), "not polled yet");
});

test("a device's change is loaded on demand and shown as a line diff", () => {
  let [state] = Editor.update(Editor.init(5, 0)[0], { kind: "templateLoaded", template: template(5, 1, "L") });
  [state] = Editor.update(state, { kind: "impactAnswered", request: state.impactRequest, impact: impact(false) });
  let effects;
  [state, effects] = Editor.update(state, { kind: "diffToggled", deviceID: "A" });
  assert.deepEqual(effects, [{ kind: "loadDiff", deviceID: "A", template: state.template }]);
  const one = impact(false);
  one.devices = [{ ...one.devices[0], before: '{"options":{"maxRecvKbps":0}}', after: '{"options":{"maxRecvKbps":100}}' }];
  [state] = Editor.update(state, { kind: "diffLoaded", deviceID: "A", impact: one });
  const html = render(<>{impactCard(state.impact, state.impactError, state.confirming, state.diffs, () => {})}</>);
  assert.match(html, /drift-removed">-\s+&quot;maxRecvKbps&quot;: 0</);
  assert.match(html, /drift-added">\+\s+&quot;maxRecvKbps&quot;: 100</);
  [state] = Editor.update(state, { kind: "diffToggled", deviceID: "A" });
  assert.equal(state.diffs.size, 0);
});
