import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import { hunks, lineDiff } from "../../../gui/src/diff";
import { driftCard } from "../../../gui/src/components/drift";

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
