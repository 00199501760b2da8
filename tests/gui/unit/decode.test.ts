import { test } from "node:test";
import assert from "node:assert/strict";
import { anyValue, decodeText, list, string } from "../../../gui/src/requests/decode";
import * as R from "../../../gui/src/requests/records";

const device = { deviceID: "AAAAAAA-BBBBBBB", apiKey: "key", apiPort: 8384 };

test("records decode with required fields and tolerate bad optional ones", () => {
  const cases: { name: string; decoder: (v: unknown) => unknown; json: string; want: unknown }[] = [
    {
      name: "user",
      decoder: R.userDecoder,
      json: '{"username":"admin","name":"Admin","email":"a@example.org","admin":true,"extra":1}',
      want: { ok: true, value: { username: "admin", name: "Admin", email: "a@example.org", admin: true } },
    },
    {
      name: "device with optional fields",
      decoder: R.deviceDecoder,
      json: JSON.stringify({ ...device, apiAddress: "127.0.0.1", label: "one", tags: ["a", "b"] }),
      want: { ok: true, value: { ...device, apiAddress: "127.0.0.1", label: "one", tags: ["a", "b"] } },
    },
    {
      name: "optional fields null, of another type or with a bad element become none",
      decoder: R.deviceDecoder,
      json: JSON.stringify({ ...device, apiAddress: null, label: 5, tags: ["a", 1] }),
      want: { ok: true, value: device },
    },
    {
      name: "an integer field refuses a fraction",
      decoder: R.deviceDecoder,
      json: JSON.stringify({ ...device, apiPort: 8384.5 }),
      want: { ok: false, error: 'field "apiPort": expecting an integer' },
    },
    {
      name: "a number field takes an integer",
      decoder: R.deviceStatusDecoder,
      json: '{"alloc":1,"sys":2,"uptime":3,"cpuPercent":7}',
      want: { ok: true, value: { alloc: 1, sys: 2, uptime: 3, cpuPercent: 7 } },
    },
    {
      name: "a device error without its error text",
      decoder: R.deviceErrorDecoder,
      json: '{"deviceID":"X","error":null}',
      want: { ok: true, value: { deviceID: "X" } },
    },
    {
      name: "a totals row has no tag",
      decoder: R.deviceSummaryDecoder,
      json: '{"online":1,"offline":2,"inSync":3,"syncing":4,"errored":5,"cfgSynced":6}',
      want: { ok: true, value: { online: 1, offline: 2, inSync: 3, syncing: 4, errored: 5, cfgSynced: 6 } },
    },
    {
      name: "a missing required field",
      decoder: R.systemDecoder,
      json: '{"version":"v1","buildTime":"t"}',
      want: { ok: false, error: 'field "externalAuth": expecting a bool' },
    },
    { name: "not an object", decoder: R.userDecoder, json: "[]", want: { ok: false, error: "expecting an object" } },
  ];
  for (const c of cases) assert.deepEqual(decodeText(c.decoder as never, c.json), c.want, c.name);
});

test("a list fails as a whole when one element fails", () => {
  const lacking = { deviceID: "B", apiPort: 1 };
  const decoded = decodeText(list(R.deviceDecoder), JSON.stringify([device, lacking]));
  assert.deepEqual(decoded, { ok: false, error: 'element 1: field "apiKey": expecting a string' });
  assert.deepEqual(decodeText(list(string), "[]"), { ok: true, value: [] });
  assert.equal(decodeText(list(string), "null").ok, false);
  assert.equal(decodeText(list(string), "not json").ok, false);
});

test("any JSON value is told apart in order, with object keys sorted", () => {
  const decoded = decodeText(anyValue, '{"z":"s","a":[1,1.5,true,null],"m":{"y":{},"b":[]}}');
  assert.deepEqual(decoded, {
    ok: true,
    value: {
      kind: "object",
      entries: [
        [
          "a",
          {
            kind: "array",
            items: [
              { kind: "integer", value: 1 },
              { kind: "number", value: 1.5 },
              { kind: "bool", value: true },
              { kind: "null" },
            ],
          },
        ],
        [
          "m",
          {
            kind: "object",
            entries: [
              ["b", { kind: "array", items: [] }],
              ["y", { kind: "object", entries: [] }],
            ],
          },
        ],
        ["z", { kind: "string", value: "s" }],
      ],
    },
  });
});

test("bodies keep their keys in order and write none as empty text", () => {
  assert.equal(
    R.encodeDevice({ apiPort: 8384, apiKey: "k", deviceID: "D" }),
    '{"deviceID":"D","apiKey":"k","apiPort":8384,"apiAddress":"","label":""}',
  );
  assert.equal(
    R.encodeTemplate({ op: "set", key: "k", label: "L", priority: 2, id: 0 }),
    '{"id":0,"priority":2,"label":"L","key":"k","op":"set","template":""}',
  );
  assert.equal(
    R.encodeUser({ admin: true, email: "e", name: "n", username: "u" }, ""),
    '{"username":"u","name":"n","email":"e","password":""}',
  );
  assert.equal(R.encodeLogin("u", "p"), '{"username":"u","password":"p"}');
  assert.equal(R.encodeTokenLogin("t"), '{"token":"t"}');
  assert.equal(R.encodeResetRequest("a@example.org"), '{"username":"a@example.org","password":""}');
  assert.equal(R.encodeFolderLabel("Photos"), '{"label":"Photos"}');
});
