import { test } from "node:test";
import assert from "node:assert/strict";
import description from "../../../gui/api/v1/openapi.json";
import { shapeOf } from "../../../gui/src/requests/decode";
import type { Decoder } from "../../../gui/src/requests/decode";
import * as R from "../../../gui/src/requests/records";

type Schema = { required?: string[]; properties?: Record<string, unknown> };
const schemas = description.components.schemas as Record<string, Schema>;

// Each console decoder beside the schema of what it reads.
const pairs: [string, Decoder<unknown>, string][] = [
  ["userDecoder", R.userDecoder, "User"],
  ["systemDecoder", R.systemDecoder, "System"],
  ["deviceDecoder", R.deviceDecoder, "Device"],
  ["deviceStateDecoder", R.deviceStateDecoder, "DeviceState"],
  ["auditEntryDecoder", R.auditEntryDecoder, "AuditEntry"],
  ["notificationRuleDecoder", R.notificationRuleDecoder, "NotificationRule"],
  ["templateVersionDecoder", R.templateVersionDecoder, "TemplateVersion"],
  ["rolloutDecoder", R.rolloutDecoder, "Rollout"],
  ["impactDecoder", R.impactDecoder, "Impact"],
  ["deviceStatusDecoder", R.deviceStatusDecoder, "DeviceStatus"],
  ["deviceVersionDecoder", R.deviceVersionDecoder, "DeviceVersion"],
  ["deviceSummaryDecoder", R.deviceSummaryDecoder, "DeviceSummary"],
  ["folderSummaryDecoder", R.folderSummaryDecoder, "FolderSummary"],
  ["folderLabelDecoder", R.folderLabelDecoder, "FolderLabel"],
  ["folderStatusDecoder", R.folderStatusDecoder, "FolderDevice"],
  ["deviceErrorDecoder", R.deviceErrorDecoder, "DeviceError"],
  ["templateDecoder", R.templateDecoder, "Template"],
  ["evaluationDecoder", R.evaluationDecoder, "Evaluation"],
  ["deviceConfigDecoder", R.deviceConfigDecoder, "DeviceConfiguration"],
  ["savedTemplateDecoder", R.savedTemplateDecoder, "IDAnswer"],
];

test("every member a console decoder requires is one the API's description requires, and every other one it describes", () => {
  const problems: string[] = [];
  for (const [name, decoder, schemaName] of pairs) {
    const shape = shapeOf(decoder);
    const schema = schemas[schemaName];
    assert.ok(shape, `${name} is a record decoder`);
    assert.ok(schema, `the description has ${schemaName}`);
    for (const member of shape.required) {
      if (!(schema.required ?? []).includes(member)) problems.push(`${name}.${member}: required here, not in ${schemaName}`);
    }
    for (const member of shape.optional) {
      if (!(member in (schema.properties ?? {}))) problems.push(`${name}.${member}: not in ${schemaName}`);
    }
  }
  assert.deepEqual(problems, []);
});

test("a decoder and a schema that part ways are found", () => {
  const drifted = { ...schemas.Template, required: [] };
  const shape = shapeOf(R.savedTemplateDecoder)!;
  assert.deepEqual(shape.required.filter((m) => !drifted.required.includes(m)), ["id"]);
});

test("members the server leaves out when empty read as empty", () => {
  const t = R.templateDecoder({ id: 2, key: "options.x", op: "set", createdAt: "", updatedAt: "" });
  assert.deepEqual(t, { ok: true, value: { id: 2, priority: 0, label: "", key: "options.x", op: "set" } });
  const s = R.deviceStatusDecoder({ cpuPercent: 1.5 });
  assert.deepEqual(s, { ok: true, value: { alloc: 0, sys: 0, uptime: 0, cpuPercent: 1.5 } });
  assert.equal(R.templateDecoder({ id: 2, label: 5, op: "set" }).ok, false, "a member of the wrong type still fails");
});
