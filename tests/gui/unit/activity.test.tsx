import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Activity from "../../../gui/src/pages/activity";
import type { AuditEntry } from "../../../gui/src/requests/records";

const entry = (id: number, action: string, details: Record<string, unknown> = {}): AuditEntry => ({
  id,
  time: "2026-12-18T10:00:00Z",
  actor: "ann",
  via: "cookie",
  address: "::1",
  action,
  target: action.startsWith("template.") ? "3" : "DEV-1",
  details,
});

test("the filters apply on Show, start again from the newest and page on from the last entry", () => {
  let [s, effects] = Activity.init();
  assert.deepEqual(effects, [{ kind: "load", filters: { actor: "", action: "", target: "" }, before: 0 }]);
  const full = Array.from({ length: Activity.pageSize }, (_, i) => entry(100 - i, "device.tagged"));
  [s] = Activity.update(s, { kind: "loaded", entries: full, appended: false });
  assert.equal(s.more, true);
  [s, effects] = Activity.update(s, { kind: "filterTyped", field: "actor", text: " bob " });
  assert.deepEqual(effects, [], "typing loads nothing");
  [s, effects] = Activity.update(s, { kind: "olderAsked" });
  assert.deepEqual(effects, [{ kind: "load", filters: { actor: "", action: "", target: "" }, before: 51 }], "older entries keep the filters shown");
  [s] = Activity.update(s, { kind: "loaded", entries: [entry(50, "logout")], appended: true });
  assert.equal(s.entries.length, Activity.pageSize + 1);
  assert.equal(s.more, false);
  [s, effects] = Activity.update(s, { kind: "filtersApplied" });
  assert.deepEqual(effects, [{ kind: "load", filters: { actor: "bob", action: "", target: "" }, before: 0 }]);
  [s] = Activity.update(s, { kind: "loaded", entries: [entry(7, "logout")], appended: false });
  assert.deepEqual(s.entries.map((e) => e.id), [7]);
  [s] = Activity.update(s, { kind: "failed", error: "Forbidden" });
  assert.match(render(Activity.view(s, () => {}, Date.parse("2026-12-18T10:05:00Z"))), /could not be loaded: Forbidden/);
});

test("details read as one line; a template's change is a line diff of its settings and text", () => {
  assert.equal(
    Activity.detailsText({ label: { old: "a", new: "b" }, apiKey: "changed", apiPort: 8384 }),
    "label: “a” → “b”, apiKey: “changed”, apiPort: 8384",
  );
  const changed = entry(1, "template.changed", {
    old: { label: "t", priority: 1, key: "options", op: "set", template: "one\ntwo" },
    new: { label: "t", priority: 2, key: "options", op: "set", template: "one\nthree" },
  });
  assert.equal(Activity.hasTemplateDiff(changed), true);
  assert.equal(Activity.hasTemplateDiff(entry(2, "template.tagged", { tag: "x" })), false);
  const lines = Activity.templateDiff(changed).flat().filter((l) => l.op !== " ");
  assert.deepEqual(lines.map((l) => `${l.op}${l.text}`), ["-priority: 1", "+priority: 2", "-two", "+three"]);
  let [s] = Activity.update(Activity.init()[0], { kind: "loaded", entries: [changed], appended: false });
  [s] = Activity.update(s, { kind: "diffToggled", id: 1 });
  const html = render(Activity.view(s, () => {}, Date.parse("2026-12-18T10:05:00Z")));
  assert.match(html, /drift-added/);
  assert.match(html, /href="#template\/3"/);
  assert.match(html, /5 min ago/);
});

test("the recent changes card lists the entries it was given, and nothing while refused or loading", async () => {
  const Recent = await import("../../../gui/src/components/recent_changes");
  const [fresh, effects] = Recent.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  assert.equal(Recent.view(fresh, 0), null, "an answer refused (not an administrator) leaves no card");
  const [loaded] = Recent.update(fresh, { kind: "loaded", entries: [entry(4, "device.tagged", { tag: "red" })] });
  const html = render(Recent.view(loaded, Date.parse("2026-12-18T10:00:30Z")) ?? <></>);
  assert.match(html, /Recent Changes/);
  assert.match(html, /30 s ago<\/span> ann: device.tagged/);
  assert.match(html, /tag: “red”/);
  const [none] = Recent.update(fresh, { kind: "loaded", entries: [] });
  assert.match(render(Recent.view(none, 0) ?? <></>), /None recorded/);
});
