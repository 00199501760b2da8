import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Versions from "../../../gui/src/components/versions";
import type { Impact, TemplateVersion } from "../../../gui/src/requests/records";

const version = (n: number, text: string, tags: string[] = []): TemplateVersion => ({
  version: n,
  time: "2027-01-04T10:00:00Z",
  actor: "ann",
  action: n === 1 ? "template.created" : "template.changed",
  template: { label: "nat", priority: 1, key: "options.natEnabled", op: "set", template: text, tags },
});

const impact = (destructive: boolean): Impact => ({
  changed: 3,
  unchanged: 0,
  failed: 0,
  notPolled: 0,
  destructive,
  foldersLost: destructive ? { photos: 3 } : {},
  devicesLost: {},
  devices: [],
});

const list = [version(9, "false", ["a", "b"]), version(4, "true", ["a"]), version(1, "true")];

test("the two newest versions are compared first, any two on choice", () => {
  let [s, effects] = Versions.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  [s] = Versions.update(s, { kind: "loaded", versions: list });
  assert.equal(s.from, 4);
  assert.equal(s.to, 9);
  let html = render(Versions.view(s, () => {}, Date.parse("2027-01-04T10:05:00Z")));
  assert.match(html, /drift-removed">- tags: a</);
  assert.match(html, /drift-added">\+ tags: a, b</);
  assert.match(html, /drift-added">\+ false</);
  assert.match(html, /5 min ago ann: template.changed/);
  [s] = Versions.update(s, { kind: "compared", side: "from", version: 9 });
  html = render(Versions.view(s, () => {}, Date.now()));
  assert.match(html, /The same\./);
  assert.equal(Versions.changes(list[1], list[2])?.length, 1);
});

test("a restore shows its impact first; one that takes nothing away goes at once, another on a second press", () => {
  let [s] = Versions.update(Versions.init()[0], { kind: "loaded", versions: list });
  let effects;
  [s, effects] = Versions.update(s, { kind: "restoreClicked", version: 4 });
  assert.deepEqual(effects, [{ kind: "impact", version: list[1] }]);
  [s, effects] = Versions.update(s, { kind: "impactAnswered", version: 4, impact: impact(false), error: "" });
  assert.deepEqual(effects, [{ kind: "restore", version: 4 }]);

  [s, effects] = Versions.update(s, { kind: "restoreClicked", version: 1 });
  [s, effects] = Versions.update(s, { kind: "impactAnswered", version: 1, impact: impact(true), error: "" });
  assert.deepEqual(effects, [], "something would be lost: the operator confirms");
  assert.match(render(Versions.view(s, () => {}, Date.now())), /3 devices change; 3 lose folder photos\./);
  assert.match(render(Versions.view(s, () => {}, Date.now())), /Press again to restore/);
  assert.deepEqual(Versions.update(s, { kind: "impactAnswered", version: 4, impact: impact(false), error: "" })[1], [],
    "a late answer of another version restores nothing");
  [s, effects] = Versions.update(s, { kind: "restoreClicked", version: 1 });
  assert.deepEqual(effects, [{ kind: "restore", version: 1 }]);
  const template = { id: 7, label: "nat", priority: 1, key: "options.natEnabled", op: "set", template: "true" };
  [s, effects] = Versions.update(s, { kind: "restored", ok: true, error: "", template });
  assert.deepEqual(effects, [{ kind: "load" }, { kind: "tell", template }]);
  [s] = Versions.update(s, { kind: "restored", ok: false, error: "no such version\n", template: null });
  assert.match(render(Versions.view(s, () => {}, Date.now())), /Restoring failed: no such version/);
});
