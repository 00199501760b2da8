import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import { ago } from "../../../gui/src/bsutil";
import * as Devices from "../../../gui/src/pages/devices";
import { runMessages } from "./run_messages";

const device = (deviceID: string, label?: string, tags?: string[]) => ({ deviceID, apiKey: "k", apiPort: 1, label, tags });

function show(items: Devices.PageItem[]) {
  return items
    .map((i) => (i.kind === "placeholder" ? "_" : i.kind === "ellipsis" ? "..." : `${i.current ? "*" : ""}${i.text}${i.disabled ? "-" : ""}`))
    .join(" ");
}

test("pagination", () => {
  const cases: [number, number, string][] = [
    [1, 2, "First- Previous- _ _ _ _ *1- _ _ _ 2 Next Last"],
    [2, 2, "First Previous 1 _ _ _ *2- _ _ _ _ Next- Last-"],
    [1, 10, "First- Previous- _ _ _ _ *1- 2 ... 9 10 Next Last"],
    [5, 10, "First Previous 1 2 ... 4 *5- 6 ... 9 10 Next Last"],
    [3, 10, "First Previous 1 2 _ _ *3- 4 ... 9 10 Next Last"],
    [4, 10, "First Previous 1 2 _ 3 *4- 5 ... 9 10 Next Last"],
    [8, 10, "First Previous 1 2 ... 7 *8- _ _ 9 10 Next Last"],
    [10, 10, "First Previous 1 2 ... 9 *10- _ _ _ _ Next- Last-"],
  ];
  for (const [page, last, want] of cases) assert.equal(show(Devices.pagination(page, last)), want, `${page}/${last}`);
});

test("26 devices make two pages, cut in the order received and sorted within the page", () => {
  const received = Array.from({ length: 26 }, (_, i) => device(`D${String(25 - i).padStart(2, "0")}`));
  let [state] = runMessages(Devices.update, Devices.init()[0], [{ kind: "devicesLoaded", devices: received }]);
  assert.equal(Devices.pageCount(state), 2);
  const first = Devices.pageRows(state);
  assert.equal(first.length, 25);
  assert.equal(first[0].deviceID, "D01", "sorted within the page");
  assert.ok(!first.some((d) => d.deviceID === "D00"), "the 26th received is on page 2");
  [state] = runMessages(Devices.update, state, [{ kind: "pageChosen", page: 2 }]);
  assert.deepEqual(Devices.pageRows(state).map((d) => d.deviceID), ["D00"]);
  [state] = runMessages(Devices.update, state, [{ kind: "pageChosen", page: 9 }]);
  assert.equal(state.page, 2);
});

test("the tag filter keeps devices with every selected tag and goes back to the first page", () => {
  const received = [
    device("A", "zeta", ["a", "b"]),
    device("B", "Alpha", ["a"]),
    device("C", undefined, ["b", "a", "c"]),
    device("D"),
  ];
  let [state] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "devicesLoaded", devices: received },
    { kind: "tagToggled", tag: "a" },
  ]);
  assert.deepEqual(Devices.pageRows(state).map((d) => d.deviceID), ["B", "C", "A"]);
  [state] = runMessages(Devices.update, state, [{ kind: "tagToggled", tag: "b" }]);
  assert.deepEqual(Devices.passing(state).map((d) => d.deviceID), ["A", "C"]);
  assert.deepEqual(state.filter.currentTags, ["a", "b"]);
});

test("only errors with a text are listed", () => {
  const [state] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "errorsLoaded", errors: [{ deviceID: "A", error: "dial tcp: refused" }, { deviceID: "B" }] },
  ]);
  assert.deepEqual(state.errors, [{ deviceID: "A", error: "dial tcp: refused" }]);
});

test("the error list draws at most 100 rows and counts the rest", () => {
  const errors = Array.from({ length: 1150 }, (_, i) => ({ deviceID: `D${i}`, error: "refused" }));
  const [state] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "devicesLoaded", devices: [device("D0", "first")] },
    { kind: "errorsLoaded", errors },
  ]);
  const html = render(Devices.view(state, () => undefined));
  const errorTable = html.slice(html.indexOf("<h2>Device Errors</h2>"));
  assert.equal((errorTable.match(/<tr>/g) ?? []).length, 101);
  assert.match(errorTable, /<td colSpan="2" class="text-muted">… and 1 050 more<\/td>/i);
  assert.match(errorTable, /<a href="#device\/D0"><span>first\u00a0<small class="text-muted">D0<\/small><\/span><\/a><\/td><td>Refused<\/td>/);
});

const state = (deviceID: string, fields: Record<string, unknown> = {}) => ({
  deviceID,
  online: true,
  folders: "in-sync",
  configInSync: true,
  version: "v1.27.0",
  error: "",
  lastSeen: "2026-12-18T10:00:00Z",
  ...fields,
});

test("the search finds label or ID in any case before paging, and the description counts it", () => {
  const received = [device("NAS-7Q2", "Backup box"), device("OFFICE-1", "nas in the office"), device("LAPTOP")];
  let [s] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "devicesLoaded", devices: received },
    { kind: "searched", text: "NaS" },
  ]);
  assert.deepEqual(Devices.passing(s).map((d) => d.deviceID), ["NAS-7Q2", "OFFICE-1"]);
  assert.equal(Devices.description(s), "containing \u201cNaS\u201d (2 of 3)");
  [s] = runMessages(Devices.update, s, [{ kind: "searched", text: "nothing like it" }]);
  assert.deepEqual(Devices.pageRows(s), []);
  assert.equal(Devices.pageCount(s), 1);
});

test("a sort orders the whole list, stably, and a second choice of the key reverses it", () => {
  const received = Array.from({ length: 30 }, (_, i) => device(`D${String(i).padStart(2, "0")}`));
  const seen = (i: number) => `2026-12-18T10:${String(i % 60).padStart(2, "0")}:00Z`;
  const states = received.map((d, i) =>
    state(d.deviceID, i === 3 ? { online: false, error: "refused", lastSeen: "2026-12-18T09:00:00Z" } : { lastSeen: i === 7 ? undefined : seen(29 - i) }),
  );
  let [s] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "devicesLoaded", devices: received },
    { kind: "statesLoaded", states },
    { kind: "sortChosen", key: "lastSeen" },
  ]);
  // D07 never seen comes first; then from longest ago (D03, offline since 9:00; D29) on, across both pages.
  assert.deepEqual(Devices.pageRows(s).slice(0, 4).map((d) => d.deviceID), ["D07", "D03", "D29", "D28"]);
  [s] = runMessages(Devices.update, s, [{ kind: "sortChosen", key: "lastSeen" }]);
  assert.equal(s.sort?.descending, true);
  assert.equal(Devices.pageRows(s)[0].deviceID, "D00");
  [s] = runMessages(Devices.update, s, [{ kind: "sortChosen", key: "status" }]);
  assert.equal(Devices.pageRows(s)[0].deviceID, "D03", "the offline device first");
  assert.deepEqual(Devices.pageRows(s).slice(1, 3).map((d) => d.deviceID), ["D00", "D01"], "equal ones keep their order");
});

test("each device's standing, worst first", () => {
  const cases: [ReturnType<typeof state> | undefined, Devices.Standing][] = [
    [undefined, "unknown"],
    [state("A", { online: false, lastSeen: undefined }), "unknown"],
    [state("A", { online: false, error: "refused" }), "offline"],
    [state("A", { folders: "errored", configInSync: false }), "errored"],
    [state("A", { folders: "syncing", configInSync: false }), "pending"],
    [state("A", { folders: "syncing" }), "syncing"],
    [state("A"), "online"],
  ];
  for (const [given, want] of cases) assert.equal(Devices.standingOf(given as never), want, JSON.stringify(given));
});

test("the view goes into the address: typing replaces the entry, other choices add one", () => {
  const [s0] = Devices.init({ q: "nas", tags: ["hq"], sort: "-version", page: 2 });
  assert.deepEqual(Devices.viewOf(s0), { q: "nas", tags: ["hq"], sort: "-version", page: 2 });
  const [s1, typed] = runMessages(Devices.update, s0, [{ kind: "searched", text: "nas1" }]);
  assert.deepEqual(typed, [{ kind: "remember", fragment: "#devices?q=nas1&tags=hq&sort=-version", replace: true }]);
  const [, chosen] = runMessages(Devices.update, s1, [{ kind: "sortChosen", key: "status" }, { kind: "tagToggled", tag: "hq" }]);
  assert.deepEqual(chosen, [
    { kind: "remember", fragment: "#devices?q=nas1&tags=hq&sort=status", replace: false },
    { kind: "remember", fragment: "#devices?q=nas1&sort=status", replace: false },
  ]);
  assert.equal(Devices.parseSort("bogus"), null);
});

test("an offline row stands out with its error; the last-seen time is relative with the exact one on hover", () => {
  const [s] = runMessages(Devices.update, Devices.init()[0], [
    { kind: "devicesLoaded", devices: [device("OFF", "cellar")] },
    { kind: "statesLoaded", states: [state("OFF", { online: false, error: "dial tcp: refused" })] },
  ]);
  const html = render(Devices.view(s, () => undefined));
  assert.match(html, /<tr class="table-danger">/);
  assert.match(html, /Offline<\/span><small class="d-block">Dial tcp: refused<\/small>/);
  assert.match(html, /<span title="[^"]+">\d+ (s|min|h|d) ago<\/span>/);
  const cases: [number, string][] = [[5, "5 s ago"], [125, "2 min ago"], [7300, "2 h ago"], [200000, "2 d ago"]];
  for (const [seconds, want] of cases) assert.equal(ago(0, seconds * 1000), want);
});
