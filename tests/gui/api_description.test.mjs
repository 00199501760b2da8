// The API's description itself: a valid OpenAPI 3.1 document, and a checker of answers that finds
// an answer unlike it (the browser suites check every answer they get with it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { description, describedPath, problemsOf } from "./support/openapi.mjs";

const source = fileURLToPath(new URL("../..", import.meta.url));
const { Validator } = createRequire(join(source, "gui/package.json"))("@seriousme/openapi-schema-validator");

test("the description is a valid OpenAPI 3.1 document", async () => {
  const validator = new Validator();
  const result = await validator.validate(description);
  assert.equal(validator.version, "3.1");
  assert.deepEqual(result.errors ?? [], []);
  assert.equal(result.valid, true);
});

test("every operation names the statuses of a refusal, and every path variable is declared", () => {
  for (const [path, item] of Object.entries(description.paths)) {
    const declared = new Set((item.parameters ?? []).map((p) => p.name));
    for (const name of path.match(/\{([^}]+)\}/g) ?? []) assert.ok(declared.has(name.slice(1, -1)), `${path}: ${name}`);
    for (const [method, operation] of Object.entries(item).filter(([k]) => k !== "parameters")) {
      for (const status of ["401", "405", "500"]) assert.ok(operation.responses[status], `${method} ${path}: ${status}`);
    }
  }
});

test("the checker finds answers unlike the description", () => {
  const device = { deviceID: "D", apiKey: "k", apiPort: 8384, createdAt: "2027-01-04T10:00:00Z", updatedAt: "2027-01-04T10:00:00Z" };
  assert.equal(describedPath("/api/v1/devices/errors"), "/api/v1/devices/errors", "a literal segment wins");
  assert.equal(describedPath("/api/v1/devices/ABC-DEF"), "/api/v1/devices/{deviceID}");
  assert.equal(describedPath("/api/v1/nothing/here"), null);
  const json = "application/json; charset=utf-8";
  assert.deepEqual(problemsOf("GET", "/api/v1/devices/D", 200, json, JSON.stringify(device)), []);
  assert.deepEqual(problemsOf("GET", "/api/v1/rollouts/9", 404, "text/plain", "not found\n"), []);
  assert.match(problemsOf("GET", "/api/v1/devices/D", 200, json, JSON.stringify({ ...device, apiPort: "8384" }))[0], /\/apiPort must be integer/);
  assert.match(problemsOf("GET", "/api/v1/devices/D", 200, json, JSON.stringify({ deviceID: "D" }))[0], /must have required property/);
  assert.match(problemsOf("GET", "/api/v1/devices/D", 418, json, "{}")[0], /status not described/);
  assert.match(problemsOf("PATCH", "/api/v1/devices/D", 200, json, "{}")[0], /method not described/);
  assert.match(problemsOf("GET", "/api/v1/nothing/here", 200, json, "{}")[0], /no described path/);
  assert.match(problemsOf("GET", "/api/v1/devices/D", 200, "text/html", "<p>")[0], /where JSON is described/);
});
