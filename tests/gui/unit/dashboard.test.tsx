import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Freshness from "../../../gui/src/components/freshness";
import * as Dashboard from "../../../gui/src/pages/dashboard";
import { runMessages } from "./run_messages";
import { segmentArcs } from "../../../gui/src/charting";

const row = (tag: string | undefined, online: number, offline: number, inSync: number, syncing: number, errored: number, cfgSynced: number) => ({
  ...(tag === undefined ? {} : { tag }),
  online,
  offline,
  inSync,
  syncing,
  errored,
  cfgSynced,
});

test("a tag row's cells: values, dashes for zeros and colours", () => {
  const cells = Dashboard.deviceCells(row("t", 3, 1, 2, 1, 0, 2));
  assert.deepEqual(
    cells.map((c) => [c.text, c.colour]),
    [
      ["4", null],
      ["3", "success"],
      ["1", "danger"],
      ["2", "success"],
      ["1", "info"],
      ["-", "muted"],
      ["2", "success"],
      ["1", "warning"],
    ],
  );
  assert.deepEqual(cells.map((c) => c.light), [false, true, true, false, false, false, true, true]);
  const zeros = Dashboard.deviceCells(row("t", 0, 0, 0, 0, 0, 0));
  assert.deepEqual(zeros.map((c) => [c.text, c.colour]), [
    ["0", null],
    ["0", "danger"],
    ["-", "muted"],
    ["0", "warning"],
    ["-", "muted"],
    ["-", "muted"],
    ["0", "warning"],
    ["-", "muted"],
  ]);
});

test("a folder row's Syncing is online minus in sync", () => {
  const folder = { folder: "f", online: 5, offline: 0, inSync: 5, syncing: 3, errored: 0 };
  assert.deepEqual(Dashboard.folderCells(folder).map((c) => c.text), ["5", "5", "-", "5", "-", "-"]);
  assert.equal(Dashboard.folderCells({ ...folder, inSync: 2 })[4].text, "3");
});

test("tag rows sort by tag, the totals row stands apart; folders sort by label or ID", () => {
  const { tagged, total } = Dashboard.deviceTable([row("b", 1, 0, 0, 0, 0, 0), row(undefined, 3, 0, 0, 0, 0, 0), row("A", 2, 0, 0, 0, 0, 0)]);
  assert.deepEqual(tagged.map((r) => r.tag), ["A", "b"]);
  assert.equal(total?.online, 3);
  const f = (folder: string) => ({ folder, online: 0, offline: 0, inSync: 0, syncing: 0, errored: 0 });
  const sorted = Dashboard.folderTable([f("zz"), f("b-id"), f("c-id")], [
    { folder: "zz", label: "Alpha" },
    { folder: "b-id", label: "" },
  ]);
  assert.deepEqual(sorted.map((r) => [r.row.folder, r.label]), [
    ["zz", "Alpha"],
    ["b-id", ""],
    ["c-id", ""],
  ]);
});

test("gauges take each value as a share of all devices; without devices they stay empty", () => {
  const gauges = Dashboard.gauges(row(undefined, 3, 1, 2, 1, 0, 2));
  assert.deepEqual(gauges.map((g) => g.caption), ["Device Online Status", "Device Sync Status", "Device Configuration Status"]);
  assert.deepEqual(gauges[0].segments, [
    { colour: "#20c997", percentage: 75 },
    { colour: "#dc3545", percentage: 25 },
  ]);
  assert.deepEqual(gauges[2].segments.map((s) => s.percentage), [50, 25]);
  for (const total of [undefined, row(undefined, 0, 0, 0, 0, 0, 0)]) {
    for (const gauge of Dashboard.gauges(total)) assert.deepEqual(segmentArcs(gauge.segments), []);
  }
});

test("a reload asks for all three summaries again only once the last round ended; answers replace their field", () => {
  const [start, effects] = Dashboard.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  // The first round is still out: a tick sends nothing.
  assert.deepEqual(Dashboard.update(start, { kind: "tick" })[1], []);
  const [loaded] = Dashboard.update(start, { kind: "labelsLoaded", labels: [{ folder: "f", label: "F" }] });
  assert.deepEqual(loaded.labels, [{ folder: "f", label: "F" }]);
  assert.deepEqual(loaded.devices, []);
  assert.deepEqual(Dashboard.update(loaded, { kind: "tick" })[1], []);
  // A failure ends its request as an answer does.
  const [ended] = runMessages(Dashboard.update, loaded, [{ kind: "devicesLoaded", rows: [] }, { kind: "loadFailed" }]);
  const [next, reload] = Dashboard.update(ended, { kind: "tick" });
  assert.deepEqual(reload, [{ kind: "load" }]);
  assert.deepEqual(Dashboard.update(next, { kind: "tick" })[1], [], "one round at a time");
  assert.deepEqual(ended.labels, [{ folder: "f", label: "F" }], "a failed request keeps what was shown");
});

test("the dashboard says when its data came and warns, keeping the data, when a reload fails", () => {
  const at = Date.parse("2026-12-18T10:00:00Z");
  let [s] = runMessages(Dashboard.update, Dashboard.init()[0], [{ kind: "roundEnded", at, error: null }]);
  const text = (now: number) => render(Freshness.view(s.freshness, now) ?? <></>).replace(/<[^>]+>/g, "");
  assert.equal(text(at + 8000), "Updated 8 s ago");
  [s] = runMessages(Dashboard.update, s, [
    { kind: "devicesLoaded", rows: [row(undefined, 1, 0, 1, 0, 0, 1)] },
    { kind: "roundEnded", at: at + 10000, error: "Network Error" },
  ]);
  assert.equal(s.devices.length, 1);
  assert.match(text(at + 12000), /^Reloading failed at [^:]+:\d\d:\d\d[^:]*: Network Error\. The data shown is from .+ \(12 s ago\)\.$/);
  [s] = runMessages(Dashboard.update, s, [{ kind: "roundEnded", at: at + 20000, error: null }]);
  assert.equal(text(at + 21000), "Updated 1 s ago", "a reload that works ends the warning");
  const [never] = runMessages(Dashboard.update, Dashboard.init()[0], [{ kind: "roundEnded", at, error: "Denied" }]);
  assert.match(render(Freshness.view(never.freshness, at) ?? <></>), /Denied\. Nothing could be loaded yet\./);
});
