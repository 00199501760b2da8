// The drift card's line difference on large configurations: time and peak memory for a 20,000-line
// configuration with 500 changed lines and with 950 (1,900 differences, near the cap of 2,000 at
// which the texts count as replaced whole). Each case runs in a process of its own, whose peak
// resident memory is reported beside the same process's before the difference. Asserts nothing.
//
// usage: node bench/console/diff_bench.mjs [--lines N] [--rounds R]
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const { values } = parseArgs({
  options: {
    lines: { type: "string", default: "20000" },
    rounds: { type: "string", default: "5" },
    changed: { type: "string" },
    module: { type: "string" },
  },
});
const lines = Number(values.lines);
const rounds = Number(values.rounds);

if (values.changed === undefined) {
  const gui = fileURLToPath(new URL("../../gui/", import.meta.url));
  const esbuild = createRequire(join(gui, "package.json"))("esbuild");
  const out = mkdtempSync(join(tmpdir(), "diff-bench-"));
  const module = join(out, "diff.mjs");
  await esbuild.build({ entryPoints: [join(gui, "src/diff.ts")], bundle: true, platform: "node", format: "esm", outfile: module, logLevel: "warning" });
  for (const changed of [500, 950]) {
    const args = [fileURLToPath(import.meta.url), "--lines", String(lines), "--rounds", String(rounds), "--changed", String(changed), "--module", module];
    spawnSync(process.execPath, args, { stdio: "inherit" });
  }
  rmSync(out, { recursive: true });
} else {
  const { lineDiff } = await import(pathToFileURL(values.module).href);
  const changed = Number(values.changed);
  const config = Array.from({ length: lines }, (_, i) => `      "key${i}": "value ${i % 97}",`);
  const every = Math.floor(lines / changed);
  const other = config.map((line, i) => (i % every === 0 ? `${line} // changed` : line));
  const baseline = process.resourceUsage().maxRSS;
  const times = [];
  let differences = 0;
  for (let r = 0; r < rounds; r++) {
    const started = performance.now();
    differences = lineDiff(config, other).filter((l) => l.op !== " ").length;
    times.push(performance.now() - started);
  }
  times.sort((x, y) => x - y);
  const peak = process.resourceUsage().maxRSS;
  console.log(
    `${lines} lines, ${changed} changed (${differences} differences): median ${times[rounds >> 1].toFixed(1)} ms, ` +
      `peak RSS ${(peak / 1024).toFixed(0)} MB (${((peak - baseline) / 1024).toFixed(0)} MB over the inputs)`,
  );
}
