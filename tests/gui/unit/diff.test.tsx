import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import { hunks, lineDiff } from "../../../gui/src/diff";
import { comparableText, driftCard } from "../../../gui/src/components/drift";

const show = (a: string, b: string) =>
  lineDiff(a === "" ? [] : a.split(","), b === "" ? [] : b.split(","))
    .map((l) => l.op + l.text)
    .join(",");

test("line differences", () => {
  const cases: [string, string, string][] = [
    ["", "", ""],
    ["a,b,c", "a,b,c", " a, b, c"],
    ["a,b,c", "a,x,c", " a,-b,+x, c"],
    ["", "a", "+a"],
    ["a", "", "-a"],
    ["a,b,c,d", "b,c,d,e", "-a, b, c, d,+e"],
    ["x,a,x,b", "a,b", "-x, a,-x, b"],
  ];
  for (const [a, b, want] of cases) assert.equal(show(a, b), want, `${a} → ${b}`);
  // Applying the difference to the first text gives the second.
  const a = Array.from({ length: 300 }, (_, i) => `line ${i % 17} ${i % 5}`);
  const b = a.filter((_, i) => i % 7 !== 0).concat(["tail"]);
  const d = lineDiff(a, b);
  assert.deepEqual(d.filter((l) => l.op !== "+").map((l) => l.text), a);
  assert.deepEqual(d.filter((l) => l.op !== "-").map((l) => l.text), b);
});

test("hunks keep two lines of context and split where more lie between", () => {
  const a = "1,2,3,4,5,6,7,8,9,10".split(",");
  const b = a.map((x) => (x === "2" || x === "9" ? `${x}!` : x));
  const parts = hunks(lineDiff(a, b)).map((h) => h.map((l) => l.op + l.text).join(","));
  assert.deepEqual(parts, [" 1,-2,+2!, 3, 4", " 7, 8,-9,+9!, 10"]);
  assert.deepEqual(hunks(lineDiff(a, a)), []);
});

test("the drift card compares the stages", () => {
  const config = (stage: string, configuration: string) => ({ stage, configuration, updatedAt: `${stage}-time` });
  const html = render(
    driftCard({
      polled: config("polled", '{\n  "natEnabled": true\n}'),
      generated: config("generated", '{\n  "natEnabled": false\n}'),
      pushed: config("pushed", '{\n  "natEnabled": false\n}'),
    }),
  ).replace(/&quot;/g, '"');
  assert.match(html, /<div class="drift-removed">- {3}"natEnabled": true<\/div><div class="drift-added">\+ {3}"natEnabled": false<\/div>/);
  assert.match(html, /generated: generated-time; pushed: pushed-time<\/p><p class="text-muted">The same.<\/p>/);
  const missing = render(driftCard({ polled: config("polled", "{}") }));
  assert.match(missing, /No generated configuration yet./);
  assert.match(missing, /generated: never/);
});

test("the device's own order of devices and folders is no difference; a changed value is", () => {
  const config = (devices: string[], folderDevices: string[], natEnabled: boolean) =>
    JSON.stringify({
      version: 37,
      options: { natEnabled, listenAddresses: ["b", "a"] },
      devices: devices.map((deviceID) => ({ deviceID, name: deviceID.toLowerCase() })),
      folders: [
        { id: "zeta", devices: folderDevices.map((deviceID) => ({ deviceID })) },
        { id: "alpha", devices: [] },
      ],
    });
  const generated = comparableText(config(["B", "A"], ["A", "B"], false));
  assert.equal(generated, comparableText(config(["A", "B"], ["B", "A"], false)));
  assert.notEqual(generated, comparableText(config(["A", "B"], ["B", "A"], true)));
  // Other lists keep their order: a changed order there is a real change.
  assert.match(generated, /"listenAddresses": \[\n\s+"b",\n\s+"a"\n/);
  assert.match(generated, /"folders": \[\n\s+\{\n\s+"devices": \[\],\n\s+"id": "alpha"/);
  // Text that is not JSON is compared as it stands; a configuration without lists gains none.
  assert.equal(comparableText("not json"), "not json");
  assert.equal(comparableText('{"b":1,"a":{"d":null,"c":[]}}'), '{\n  "a": {\n    "c": [],\n    "d": null\n  },\n  "b": 1\n}');

  const html = render(
    driftCard({
      generated: { stage: "generated", configuration: config(["B", "A"], ["A", "B"], false) },
      pushed: { stage: "pushed", configuration: config(["A", "B"], ["B", "A"], false) },
    }),
  );
  assert.match(html, /generated: never; pushed: never<\/p><p class="text-muted">The same.<\/p>/);
});
