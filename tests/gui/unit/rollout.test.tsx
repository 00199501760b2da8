import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as R from "../../../gui/src/components/rollout";
import type { Rollout, Template } from "../../../gui/src/requests/records";

const template: Template = { id: 3, label: "relays", priority: 1, key: "options.relaysEnabled", op: "set", template: "true" };

const rollout = (id: number, state: string, gates: string[]): Rollout => ({
  id,
  templateID: 3,
  state,
  reason: state === "paused" ? "wave 2: 1 device failed the health gate; DEV2: configuration not as generated" : "",
  gateFailed: state === "paused",
  wave: 1,
  soak: "5m",
  createdBy: "ann",
  createdAt: "2027-01-04T10:00:00Z",
  updatedAt: "2027-01-04T10:05:00Z",
  counts: { waiting: 0, passed: 1, failed: 1, pending: 0, gone: 0, notStarted: 2 },
  template: { label: "relays", priority: 1, key: "options.relaysEnabled", op: "set", template: "true", tags: ["lab"] },
  waves: gates.map((gate, i) => ({
    percent: [10, 50, 100][i],
    gate,
    ...(gate === "not started" ? {} : { startedAt: "2027-01-04T10:00:00Z" }),
    devices: [{ deviceID: `DEV${i + 1}-ABCDEFG`, status: gate === "failed" ? "failed" : "passed", reason: gate === "failed" ? "configuration not as generated" : "", before: { folderErrors: 0, folders: "in-sync" } }],
  })),
});

test("waves are whole percentages separated by commas", () => {
  assert.deepEqual(R.wavesOf("1, 10,50 ,100"), [1, 10, 50, 100]);
  assert.deepEqual(R.wavesOf("100"), [100]);
  assert.equal(R.wavesOf(""), null);
  assert.equal(R.wavesOf("10, half"), null);
  assert.equal(R.wavesOf("1.5, 100"), null);
});

test("a change is saved as a rollout, a destructive one on a second press", () => {
  let [s, effects] = R.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  [s] = R.update(s, { kind: "loaded", rollouts: [] });
  [s] = R.update(s, { kind: "wavesChanged", text: "10, fifty" });
  [s, effects] = R.update(s, { kind: "startClicked", template, destructive: false });
  assert.deepEqual(effects, []);
  assert.match(s.error, /whole percentages/);
  [s] = R.update(s, { kind: "wavesChanged", text: "10, 50, 100" });
  [s, effects] = R.update(s, { kind: "startClicked", template, destructive: true });
  assert.deepEqual(effects, []);
  assert.match(render(R.view(s, () => {}, template, true, true)), /Press again to roll out/);
  [s, effects] = R.update(s, { kind: "startClicked", template, destructive: true });
  assert.deepEqual(effects, [{ kind: "start", template, waves: [10, 50, 100], soak: "10m" }]);
  [s, effects] = R.update(s, { kind: "startClicked", template, destructive: true });
  assert.deepEqual(effects, [], "one start at a time");
  [s, effects] = R.update(s, { kind: "answered", rollout: rollout(7, "running", ["passed", "waiting", "not started"]), error: "" });
  assert.deepEqual(effects, []);
  assert.equal(R.activeOf(s)?.id, 7);
});

test("a paused rollout shows why, its waves and what can be done", () => {
  let [s] = R.init();
  [s] = R.update(s, { kind: "loaded", rollouts: [rollout(7, "paused", ["passed", "failed", "not started"])] });
  let html = render(R.view(s, () => {}, template, true, false));
  assert.match(html, /Rollout 7 is <strong>paused<\/strong>: wave 2 of 3, each watched for 5m/);
  assert.match(html, /text-danger">wave 2: 1 device failed the health gate/);
  assert.match(html, /failed \(1 failed\)/);
  assert.match(html, /not started/);
  assert.match(html, />Resume</);
  assert.doesNotMatch(html, />Pause</);
  assert.doesNotMatch(html, /DEV2-ABC/, "devices listed on demand");
  [s] = R.update(s, { kind: "waveToggled", wave: 1 });
  html = render(R.view(s, () => {}, template, true, false));
  assert.match(html, /DEV2-AB<\/a> <span class="text-danger">failed: configuration not as generated/);
  let effects;
  [s, effects] = R.update(s, { kind: "actClicked", action: "rollback" });
  assert.deepEqual(effects, [{ kind: "act", id: 7, action: "rollback" }]);
  [s, effects] = R.update(s, { kind: "answered", rollout: { ...rollout(7, "rolledBack", ["passed", "failed", "not started"]), reason: "rolled back by ann" }, error: "" });
  assert.deepEqual(effects, [{ kind: "tellEnded" }], "the editor reads the template again");
  html = render(R.view(s, () => {}, template, true, false));
  assert.match(html, /Last rollout \(7\): rolled back — rolled back by ann/);
  assert.match(html, /Save as rollout/);
});

test("a rollout that ends while watched is told once; a refusal is shown", () => {
  let [s] = R.init();
  [s] = R.update(s, { kind: "loaded", rollouts: [rollout(7, "running", ["passed", "passed", "waiting"])] });
  let effects;
  [s, effects] = R.update(s, { kind: "loaded", rollouts: [rollout(7, "running", ["passed", "passed", "waiting"])] });
  assert.deepEqual(effects, []);
  [s, effects] = R.update(s, { kind: "loaded", rollouts: [rollout(7, "completed", ["passed", "passed", "passed"])] });
  assert.deepEqual(effects, [{ kind: "tellEnded" }]);
  [s, effects] = R.update(s, { kind: "loaded", rollouts: [rollout(7, "completed", ["passed", "passed", "passed"])] });
  assert.deepEqual(effects, []);
  [s, effects] = R.update(s, { kind: "startClicked", template, destructive: false });
  [s, effects] = R.update(s, { kind: "answered", rollout: null, error: "template 3 has an active rollout already: conflict\n" });
  assert.deepEqual(effects, [{ kind: "load" }]);
  assert.match(render(R.view(s, () => {}, template, true, false)), /role="alert">template 3 has an active rollout already: conflict</);
});
