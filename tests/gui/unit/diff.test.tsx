import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import { hunks, lineDiff } from "../../../gui/src/diff";
import { comparableText, compared, driftCard } from "../../../gui/src/components/drift";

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

// The length of a longest common subsequence, the plain way.
function lcsLength(a: readonly string[], b: readonly string[]): number {
  let row = new Array<number>(b.length + 1).fill(0);
  for (const x of a) {
    const next = [0];
    for (let j = 0; j < b.length; j++) next.push(x === b[j] ? row[j] + 1 : Math.max(row[j + 1], next[j]));
    row = next;
  }
  return row[b.length];
}

test("the differences are always a shortest edit script", () => {
  let seed = 7;
  const random = (n: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let round = 0; round < 400; round++) {
    const text = (length: number) => Array.from({ length }, () => "abcd"[random(4)]);
    const a = text(random(25));
    const b = random(3) === 0 ? text(random(25)) : a.filter(() => random(4) !== 0).map((x) => (random(6) === 0 ? "e" : x));
    const d = lineDiff(a, b);
    assert.deepEqual(d.filter((l) => l.op !== "+").map((l) => l.text), a, `${a} → ${b}`);
    assert.deepEqual(d.filter((l) => l.op !== "-").map((l) => l.text), b, `${a} → ${b}`);
    assert.equal(d.filter((l) => l.op === " ").length, lcsLength(a, b), `${a} → ${b}`);
  }
});

test("a large configuration with many changes is compared line by line; past 2,000 differences it is replaced whole", () => {
  const a = Array.from({ length: 20000 }, (_, i) => `  "key${i}": ${i},`);
  const b = a.map((line, i) => (i % 40 === 0 ? `${line} // changed` : line));
  const d = lineDiff(a, b);
  assert.equal(d.filter((l) => l.op === "-").length, 500);
  assert.equal(d.filter((l) => l.op === " ").length, 19500);
  const many = a.map((line, i) => (i % 8 === 0 ? `${line} // changed` : line));
  const whole = lineDiff(a, many);
  assert.equal(whole.filter((l) => l.op === " ").length, 0, "2,500 changed lines are 5,000 differences");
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

test("two answers are compared once, however often the card is drawn", () => {
  const polled = { stage: "polled", configuration: '{"a": 1}' };
  const generated = { stage: "generated", configuration: '{"a": 2}' };
  const first = compared(polled, generated);
  assert.ok(first !== null && first.length === 1);
  assert.equal(compared(polled, generated), first);
  assert.notEqual(compared(polled, { ...generated }), first, "a new answer is compared anew");
  assert.equal(compared(polled, { stage: "pushed", configuration: '{ "a" : 1 }' }), null);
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
