// Builds the console: bundles the two applications into dist/, copies the web libraries into
// vendor/ and writes the light icon style. A file is only rewritten when its content changes, so
// the server is not relinked by a build that changed nothing.
import * as esbuild from "esbuild";
import { readFileSync, writeFileSync, mkdirSync, readdirSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { textPdf } from "./tools/text_pdf.mjs";

const root = dirname(fileURLToPath(import.meta.url));
const modules = join(root, "node_modules");

function writeIfChanged(path, content) {
  const bytes = Buffer.from(content);
  if (existsSync(path) && readFileSync(path).equals(bytes)) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}

function copy(from, to) {
  writeIfChanged(join(root, to), readFileSync(join(modules, from)));
}

async function bundleApplications() {
  const result = await esbuild.build({
    entryPoints: { main: join(root, "src/main.tsx"), login: join(root, "src/login.tsx") },
    bundle: true,
    minify: true,
    format: "iife",
    globalName: "Pernu",
    target: "es2019",
    jsx: "automatic",
    jsxImportSource: "preact",
    outdir: join(root, "dist"),
    write: false,
    logLevel: "warning",
  });
  for (const file of result.outputFiles) writeIfChanged(file.path, file.contents);
}

function copyLibraries() {
  copy("bootstrap/dist/css/bootstrap.min.css", "vendor/bootstrap4/css/bootstrap.min.css");
  copy("bootstrap/dist/js/bootstrap.min.js", "vendor/bootstrap4/js/bootstrap.min.js");
  copy("jquery/dist/jquery.min.js", "vendor/jquery/jquery-3.2.1.min.js");
  copy("popper.js/dist/umd/popper.min.js", "vendor/popper/umd/popper.min.js");
  copy("@fortawesome/fontawesome-free/css/fontawesome.min.css", "vendor/fontawesome/css/fontawesome.min.css");
  for (const font of readdirSync(join(modules, "@fortawesome/fontawesome-free/webfonts"))) {
    if (font === "fa-solid-900.woff2" || font === "fa-solid-900.woff") {
      copy(`@fortawesome/fontawesome-free/webfonts/${font}`, `vendor/fontawesome/webfonts/${font}`);
    }
  }
  copy("@fortawesome/fontawesome-free/LICENSE.txt", "vendor/fontawesome/LICENSE.txt");
  // The API reference page's renderer.
  for (const file of ["swagger-ui-bundle.js", "swagger-ui.css", "LICENSE"]) copy(`swagger-ui-dist/${file}`, `vendor/swagger-ui/${file}`);
}

// The console asks for the light style ("fal"), which the free icon font does not have. This
// style draws every icon from the free solid font instead, and names the free icon closest to
// each light-only name the console uses.
const freeIconFor = {
  "sign-in": "sign-in-alt",
  "sign-out": "sign-out-alt",
  "minus-hexagon": "minus-circle",
  "plus-hexagon": "plus-circle",
};

// The code points of the icons that the free solid font draws, from the font's own metadata.
function freeSolidIconCodes() {
  const codes = new Map();
  let name = null;
  let inStyles = false;
  let solid = false;
  const metadata = readFileSync(join(modules, "@fortawesome/fontawesome-free/metadata/icons.yml"), "utf8");
  for (const line of metadata.split("\n")) {
    const key = /^([a-z0-9-]+):$/.exec(line);
    if (key) [name, solid] = [key[1], false];
    if (/^ {2}\S/.test(line)) inStyles = line === "  styles:";
    if (inStyles && line === "    - solid") solid = true;
    const code = /^ {2}unicode: '?([0-9a-f]+)'?$/.exec(line);
    if (code && name && solid) codes.set(name, code[1]);
  }
  return codes;
}

// Every icon name written in the sources as fa("…"), faVariable("…") or falg("…").
function iconNamesInSources(dir = join(root, "src"), names = new Set()) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) iconNamesInSources(path, names);
    else for (const m of readFileSync(path, "utf8").matchAll(/\b(?:fa|faVariable|falg)\("([a-z0-9-]+)"\)/g)) names.add(m[1]);
  }
  return names;
}

function writeLightStyle() {
  const codes = freeSolidIconCodes();
  const rules = [
    '@font-face{font-family:"Font Awesome 5 Free";font-style:normal;font-weight:900;font-display:block;' +
      'src:url(../webfonts/fa-solid-900.woff2) format("woff2"),url(../webfonts/fa-solid-900.woff) format("woff")}',
    '.fal{font-family:"Font Awesome 5 Free";font-weight:900}',
  ];
  for (const name of [...iconNamesInSources()].sort()) {
    const free = freeIconFor[name] ?? name;
    if (!codes.has(free)) throw new Error(`icon "${name}" has no free counterpart: add it to freeIconFor`);
    if (free !== name) rules.push(`.fal.fa-${name}:before{content:"\\${codes.get(free)}"}`);
  }
  writeIfChanged(join(root, "vendor/fontawesome/css/light.min.css"), rules.join("\n") + "\n");
}

function writeDocuments() {
  for (const name of ["getting-started", "rest-api"]) {
    writeIfChanged(join(root, `${name}.pdf`), textPdf(readFileSync(join(root, `docs/${name}.txt`), "utf8")));
  }
}

await bundleApplications();
copyLibraries();
writeLightStyle();
writeDocuments();
