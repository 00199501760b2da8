import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Firing from "../../../gui/src/components/firing_rules";
import * as Notifications from "../../../gui/src/pages/notifications";
import type { NotificationRule } from "../../../gui/src/requests/records";
import { encodeNotificationRule } from "../../../gui/src/requests/records";

const rule = (id: number, overrides: Partial<NotificationRule> = {}): NotificationRule => ({
  id,
  label: `rule ${id}`,
  condition: "offline",
  tags: [],
  for: "15m",
  version: "",
  remind: "",
  email: ["ops@example.org"],
  webhook: "",
  webhookSigned: false,
  firing: [],
  ...overrides,
});

const now = Date.parse("2027-01-04T10:00:00Z");

test("a rule is edited as text fields and stored as lists, its secret sent only when typed", () => {
  const signed = rule(3, { tags: ["hq", "nas"], email: ["a@example.org", "b@example.org"], webhook: "https://h.example.org/x", webhookSigned: true });
  const form = Notifications.formOf(signed);
  assert.equal(form.tags, "hq, nas");
  assert.equal(form.secret, "");
  const kept = Notifications.ruleOf({ ...form, tags: " hq ,, site ", email: "a@example.org,  c@example.org" });
  assert.deepEqual(kept.tags, ["hq", "site"]);
  assert.deepEqual(kept.email, ["a@example.org", "c@example.org"]);
  assert.equal("webhookSecret" in JSON.parse(encodeNotificationRule(kept)), false, "an untouched secret stays the rule's");
  const changed = Notifications.ruleOf({ ...form, secret: "n3w" });
  assert.equal(JSON.parse(encodeNotificationRule(changed)).webhookSecret, "n3w");
  // Fields of other conditions go as nothing.
  const server = Notifications.ruleOf({ ...form, condition: "server", version: "v1" });
  assert.deepEqual(server.tags, []);
  assert.equal(server.version, "");
});

test("save checks the form, stores it, reloads and shows the server's refusal", () => {
  let [s, effects] = Notifications.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  [s] = Notifications.update(s, { kind: "loaded", rules: [rule(1)], at: now });
  [s] = Notifications.update(s, { kind: "newRule" });
  [s, effects] = Notifications.update(s, { kind: "save" });
  assert.deepEqual(effects, []);
  assert.equal(s.formError, "A rule needs a label.");
  [s] = Notifications.update(s, { kind: "typed", field: "label", text: "Site down" });
  [s] = Notifications.update(s, { kind: "typed", field: "email", text: "" });
  [, effects] = Notifications.update(s, { kind: "save" });
  assert.deepEqual(effects, [], "no channel");
  [s] = Notifications.update(s, { kind: "typed", field: "webhook", text: "https://h.example.org/x" });
  [s, effects] = Notifications.update(s, { kind: "save" });
  assert.equal(effects.length, 1);
  assert.equal(effects[0].kind === "save" && effects[0].id, 0);
  assert.equal(s.saving, "Saving");
  assert.deepEqual(Notifications.update(s, { kind: "save" })[1], [], "one save at a time");
  [s] = Notifications.update(s, { kind: "saved", ok: false, error: "for: time: invalid duration \"x\": bad request\n" });
  assert.equal(s.formError, "for: time: invalid duration \"x\": bad request");
  assert.notEqual(s.form, null, "the form stays for another try");
  [s, effects] = Notifications.update(s, { kind: "saved", ok: true, error: "" });
  assert.equal(s.form, null);
  assert.deepEqual(effects, [{ kind: "load" }]);
});

test("the list shows what each rule fires for, its tests and a delete pressed twice", () => {
  const firing = rule(2, {
    label: "HQ down",
    tags: ["hq"],
    webhook: "https://hooks.example.org/secret-path?token=x",
    webhookSigned: true,
    firing: [{ deviceID: "DEVICE1-AAAAAAA", label: "nas", since: "2027-01-04T09:50:00Z" }],
  });
  let [s] = Notifications.init();
  [s] = Notifications.update(s, { kind: "loaded", rules: [rule(1), firing], at: now });
  let html = render(Notifications.view(s, () => {}, now));
  assert.match(html, /Quiet/);
  assert.match(html, /Firing for 1/);
  assert.match(html, /href="#device\/DEVICE1-AAAAAAA"/);
  assert.match(html, /since 10 min ago/);
  assert.match(html, /webhook https:\/\/hooks.example.org \(signed\)/);
  assert.doesNotMatch(html, /token=x/, "a webhook's path and query may hold its credentials");
  let effects;
  [s, effects] = Notifications.update(s, { kind: "testClicked", id: 2 });
  assert.deepEqual(effects, [{ kind: "test", id: 2 }]);
  [s] = Notifications.update(s, { kind: "tested", id: 2, text: Notifications.testText({ email: "", webhook: "dial tcp: refused" }) });
  assert.match(render(Notifications.view(s, () => {}, now)), /email: sent; webhook: dial tcp: refused/);
  [s, effects] = Notifications.update(s, { kind: "deleteClicked", id: 2 });
  assert.deepEqual(effects, []);
  assert.match(render(Notifications.view(s, () => {}, now)), /Press again to delete/);
  [s, effects] = Notifications.update(s, { kind: "deleteClicked", id: 2 });
  assert.deepEqual(effects, [{ kind: "remove", id: 2 }]);
  [s] = Notifications.update(s, { kind: "deleteClicked", id: 1 });
  [s] = Notifications.update(s, { kind: "deleteTimer" });
  assert.equal(s.deleting, null);
  html = render(Notifications.view(Notifications.update(s, { kind: "loadFailed", error: "Forbidden\n", at: now })[0], () => {}, now));
  assert.match(html, /Reloading failed at .*: Forbidden/);
});

test("a device's page lists the rules firing for it", () => {
  const rules = [
    rule(1, { firing: [{ deviceID: "A", label: "", since: "2027-01-04T09:59:00Z" }] }),
    rule(2, { firing: [{ deviceID: "B", label: "", since: "2027-01-04T09:59:00Z" }] }),
    rule(3, { condition: "server", firing: [{ deviceID: "A", label: "a problem named like the device", since: "2027-01-04T09:59:00Z" }] }),
  ];
  assert.deepEqual(Firing.firingFor(rules, "A").map((f) => f.rule.id), [1]);
  assert.match(render(Firing.view({ rules }, "A", now)), /rule 1.*since 1 min ago/s);
  assert.equal(Firing.view({ rules }, "C", now), null);
  assert.equal(Firing.view({ rules: null }, "A", now), null);
});
