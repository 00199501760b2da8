// Bundles the console's unit tests (TypeScript, importing the console's sources) for Node and runs
// them with Node's own test runner.
// usage: node run_unit.mjs OUTDIR
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const gui = join(here, "../../gui");
const esbuild = createRequire(join(gui, "package.json"))("esbuild");
const outdir = process.argv[2];

const tests = readdirSync(join(here, "unit")).filter((name) => /\.test\.tsx?$/.test(name));
await esbuild.build({
  entryPoints: tests.map((name) => join(here, "unit", name)),
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node18",
  jsx: "automatic",
  jsxImportSource: "preact",
  nodePaths: [join(gui, "node_modules")],
  outdir,
  outExtension: { ".js": ".mjs" },
  logLevel: "warning",
});
const built = tests.map((name) => join(outdir, name.replace(/\.tsx?$/, ".mjs")));
const run = spawnSync(process.execPath, ["--test", ...built], { stdio: "inherit" });
process.exit(run.status ?? 1);
