// The API's description (gui/api/v1/openapi.json) as a checker of real answers: each answer's
// route, method and status must be described, and a JSON body must match the described schema
// (JSON Schema 2020-12, checked by Ajv).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const source = fileURLToPath(new URL("../../..", import.meta.url));
const require = createRequire(join(source, "gui/package.json"));
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default;

export const documentPath = join(source, "gui/api/v1/openapi.json");
export const description = JSON.parse(readFileSync(documentPath, "utf8"));

const ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
addFormats(ajv);
ajv.addSchema(description, "openapi");
const pointer = (...parts) => parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

// The described path of a request path: literal segments win over variables.
const templates = Object.keys(description.paths).map((p) => ({
  path: p,
  pattern: new RegExp(`^${p.replace(/\{[^}]+\}/g, "[^/]+")}$`),
  literals: p.split("/").filter((s) => s && !s.startsWith("{")).length,
}));
export function describedPath(requestPath) {
  const matches = templates.filter((t) => t.pattern.test(requestPath)).sort((a, b) => b.literals - a.literals);
  return matches[0]?.path ?? null;
}

const validators = new Map();
function validatorOf(path, method, status) {
  const key = `${method} ${path} ${status}`;
  if (!validators.has(key)) {
    const ref = `openapi#/${pointer("paths", path, method, "responses", status, "content", "application/json", "schema")}`;
    validators.set(key, ajv.compile({ $ref: ref }));
  }
  return validators.get(key);
}

// The described operations and statuses answered so far in this process ("GET /api/v1/devices 200").
export const covered = new Set();

// What is wrong with an answer of the API, by the description; [] when nothing is.
export function problemsOf(method, url, status, contentType, body) {
  const { pathname } = new URL(url, "https://x");
  if (!pathname.startsWith("/api/v1/")) return [];
  const path = describedPath(pathname);
  const where = `${method} ${pathname} ${status}`;
  if (!path) return [`${where}: no described path`];
  const operation = description.paths[path][method.toLowerCase()];
  if (!operation) return [`${where}: method not described for ${path}`];
  const response = operation.responses[String(status)];
  if (!response) return [`${where}: status not described for ${path}`];
  covered.add(`${method} ${path} ${status}`);
  const json = response.content?.["application/json"];
  if (!json) return [];
  if (!(contentType ?? "").startsWith("application/json")) return [`${where}: ${contentType} where JSON is described`];
  let value;
  try {
    value = JSON.parse(body);
  } catch (e) {
    return [`${where}: not JSON: ${e.message}`];
  }
  const validate = validatorOf(path, method.toLowerCase(), String(status));
  if (validate(value)) return [];
  return validate.errors.map((e) => `${where}: ${e.instancePath || "/"} ${e.message} (${JSON.stringify(e.params)})`);
}

// Checks every API answer the page receives; the problems found so far.
export function watchAnswers(page) {
  const problems = [];
  page.on("response", async (response) => {
    const request = response.request();
    if (!new URL(response.url()).pathname.startsWith("/api/v1/")) return;
    const body = await response.text().catch(() => null);
    if (body === null) return; // a page left before its answer was read
    problems.push(...problemsOf(request.method(), response.url(), response.status(), response.headers()["content-type"], body));
  });
  return problems;
}
