import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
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
