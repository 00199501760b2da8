import { test } from "node:test";
import assert from "node:assert/strict";
import * as Requests from "../../../gui/src/requests/requests";

// A stand-in for the browser's XMLHttpRequest: records each request and answers it at once.
type Sent = { method: string; url: string; headers: Record<string, string>; body: unknown };
const sent: Sent[] = [];
let answer = { status: 200, statusText: "OK", body: "{}" };
let networkDown = false;

class FakeXHR {
  private request: Sent = { method: "", url: "", headers: {}, body: null };
  status = 0;
  statusText = "";
  responseText = "";
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  open(method: string, url: string) {
    this.request = { method, url, headers: {}, body: null };
  }
  setRequestHeader(name: string, value: string) {
    this.request.headers[name] = value;
  }
  send(body: unknown) {
    this.request.body = body;
    sent.push(this.request);
    queueMicrotask(() => {
      if (networkDown) return this.onerror?.();
      Object.assign(this, { status: answer.status, statusText: answer.statusText, responseText: answer.body });
      this.onload?.();
    });
  }
}
(globalThis as unknown as { XMLHttpRequest: unknown }).XMLHttpRequest = FakeXHR;

async function lastRequest(call: () => Promise<unknown>) {
  sent.length = 0;
  await call();
  assert.equal(sent.length, 1);
  return sent[0];
}

test("each call goes to its URL with its method and body, IDs percent-encoded", async () => {
  const json = { "Content-Type": "application/json" };
  const cases: [string, () => Promise<unknown>, Partial<Sent>][] = [
    ["user", () => Requests.getUser(), { method: "GET", url: "/api/v1/user", headers: {}, body: null }],
    ["logout", () => Requests.logout(), { method: "POST", url: "/api/v1/logout", headers: json, body: "" }],
    ["devices", () => Requests.listDevices(), { method: "GET", url: "/api/v1/devices" }],
    ["devices with tags", () => Requests.listDevices(["a b", "x,y", "c"]), { url: "/api/v1/devices?tags=a%20b,x%2Cy,c" }],
    ["device", () => Requests.getDevice("A/B C"), { url: "/api/v1/devices/A%2FB%20C" }],
    ["status", () => Requests.getDeviceStatus("D"), { url: "/api/v1/devices/D/status" }],
    ["version", () => Requests.getDeviceVersion("D"), { url: "/api/v1/devices/D/version" }],
    [
      "save device",
      () => Requests.setDevice({ deviceID: "D?", apiKey: "k", apiPort: 1 }),
      { method: "PUT", url: "/api/v1/devices/D%3F", body: '{"deviceID":"D?","apiKey":"k","apiPort":1,"apiAddress":"","label":""}' },
    ],
    ["delete device", () => Requests.deleteDevice("D"), { method: "DELETE", url: "/api/v1/devices/D" }],
    ["errors", () => Requests.listDeviceErrors(), { url: "/api/v1/devices/errors" }],
    ["folder status", () => Requests.listFolderStatus("a b/c"), { url: "/api/v1/folders?folderID=a%20b%2Fc" }],
    ["folder label", () => Requests.setFolderLabel("L", "f&g"), { method: "PUT", url: "/api/v1/folders?folderID=f%26g", body: '{"label":"L"}' }],
    ["delete tag", () => Requests.deleteTag("a/b"), { method: "DELETE", url: "/api/v1/tags/a%2Fb" }],
    ["item tags", () => Requests.listCategoryTags("templates", "7"), { url: "/api/v1/templates/7/tags" }],
    ["tag an item", () => Requests.setCategoryTag("devices", "D 1", "t#"), { method: "PUT", url: "/api/v1/devices/D%201/tags/t%23", body: "" }],
    ["untag an item", () => Requests.deleteCategoryTag("devices", "D", "t"), { method: "DELETE", url: "/api/v1/devices/D/tags/t" }],
    ["new template", () => Requests.setTemplate({ id: 0, priority: 1, label: "", key: "k", op: "set" }), { method: "POST", url: "/api/v1/templates" }],
    ["template", () => Requests.setTemplate({ id: 12, priority: 1, label: "", key: "k", op: "set" }), { method: "PUT", url: "/api/v1/templates/12" }],
    ["preview", () => Requests.previewTemplate({ id: 0, priority: 1, label: "", key: "k", op: "set" }), { method: "POST", url: "/api/v1/templates/evaluate" }],
    ["reset", () => Requests.requestToken("me"), { method: "POST", url: "/api/v1/forgot", body: '{"username":"me","password":""}' }],
  ];
  answer = { status: 200, statusText: "OK", body: "{}" };
  for (const [name, call, want] of cases) {
    const request = await lastRequest(call);
    for (const [key, value] of Object.entries(want)) assert.deepEqual(request[key as keyof Sent], value, `${name}: ${key}`);
  }
});

test("answers: JSON must decode, 'any' takes every 2xx, the rest fail", async () => {
  const cases: { name: string; status: number; body: string; call: () => Promise<{ ok: boolean }>; ok: boolean }[] = [
    { name: "user decodes", status: 200, body: '{"username":"u","name":"","email":"","admin":false}', call: Requests.getUser, ok: true },
    { name: "user does not decode", status: 200, body: '{"username":"u"}', call: Requests.getUser, ok: false },
    { name: "ignored JSON must still be JSON", status: 200, body: "ok", call: () => Requests.login("u", "p"), ok: false },
    { name: "ignored JSON", status: 200, body: '{"result":"ok"}', call: () => Requests.login("u", "p"), ok: true },
    { name: "any with an empty body", status: 204, body: "", call: () => Requests.deleteDevice("D"), ok: true },
    { name: "any refuses 404", status: 404, body: "", call: () => Requests.deleteDevice("D"), ok: false },
    { name: "401", status: 401, body: "Denied", call: Requests.getUser, ok: false },
    { name: "saved template without an id", status: 201, body: "{}", call: () => Requests.setTemplate({ id: 0, priority: 0, label: "", key: "", op: "" }), ok: false },
  ];
  for (const c of cases) {
    answer = { status: c.status, statusText: "", body: c.body };
    assert.equal((await c.call()).ok, c.ok, c.name);
  }
  answer = { status: 400, statusText: "Bad Request", body: "template: no matching device\n" };
  const refused = await Requests.previewTemplate({ id: 0, priority: 0, label: "", key: "k", op: "set" });
  assert.deepEqual(refused, { ok: false, error: "template: no matching device\n" }, "an error status fails with the body");
  answer = { status: 200, statusText: "OK", body: '{"deviceID":"D"}' };
  assert.deepEqual(await Requests.previewTemplate({ id: 0, priority: 0, label: "", key: "k", op: "set" }), {
    ok: false,
    error: 'field "configuration": expecting a JSON value',
  });
  networkDown = true;
  assert.deepEqual(await Requests.listTags(), { ok: false, error: "Network Error" });
  networkDown = false;
});
