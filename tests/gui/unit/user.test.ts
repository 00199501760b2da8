import { test } from "node:test";
import assert from "node:assert/strict";
import * as UserPage from "../../../gui/src/pages/user";
import { runMessages } from "./run_messages";

const ten = "0123456789";

test("the password check", () => {
  const cases: [string, string, UserPage.SaveState][] = [
    ["", "", "Editing"],
    ["012345678", "", "TooShort"],
    ["", "012345678", "TooShort"],
    [ten, "", "Mismatch"],
    [ten, ten, "Editing"],
    [ten, "abcdefghij", "Mismatch"],
    ["abcdefghijk", ten, "Mismatch"],
  ];
  for (const [a, b, want] of cases) assert.equal(UserPage.passwordCheck(a, b), want, `${a}/${b}`);
});

const system = { version: "v1", buildTime: "t", externalAuth: false };
const user = { username: "admin", name: "Admin", email: "a@example.org", admin: true };

function loaded(externalAuth = false) {
  const [start, effects] = UserPage.init();
  assert.deepEqual(effects, [{ kind: "load" }]);
  return runMessages(UserPage.update, start, [
    { kind: "userLoaded", user },
    { kind: "systemLoaded", system: { ...system, externalAuth } },
  ])[0];
}

test("edits, saving and their states", () => {
  let [state, effects] = runMessages(UserPage.update, loaded(), [{ kind: "password1Changed", text: "012345678" }]);
  assert.deepEqual([state.state, UserPage.canSave(state)], ["TooShort", false]);
  [state] = runMessages(UserPage.update, state, [
    { kind: "password1Changed", text: ten },
    { kind: "password2Changed", text: "abcdefghij" },
    { kind: "nameChanged", text: "New" },
  ]);
  assert.deepEqual([state.state, UserPage.canSave(state)], ["Mismatch", false]);
  [state, effects] = runMessages(UserPage.update, state, [{ kind: "password2Changed", text: ten }, { kind: "saveClicked" }]);
  assert.equal(state.state, "Saving");
  assert.deepEqual(effects, [{ kind: "save", user: { ...user, name: "New" }, password: ten }]);
  [state] = runMessages(UserPage.update, state, [{ kind: "saved", ok: true }]);
  assert.deepEqual([state.state, state.password1, state.password2], ["Saved", "", ""]);
  [state] = runMessages(UserPage.update, state, [{ kind: "emailChanged", text: "b@example.org" }, { kind: "saveClicked" }]);
  [state] = runMessages(UserPage.update, state, [{ kind: "saved", ok: false }]);
  assert.equal(state.state, "SaveFailed");
  assert.equal(state.user.email, "b@example.org");
});

test("only the name changed sends an empty password", () => {
  const [, effects] = runMessages(UserPage.update, loaded(), [{ kind: "nameChanged", text: "N" }, { kind: "saveClicked" }]);
  assert.deepEqual(effects, [{ kind: "save", user: { ...user, name: "N" }, password: "" }]);
});

test("external authentication, or none known yet, leaves the page read-only", () => {
  assert.equal(UserPage.canSave(UserPage.init()[0]), false);
  const [state, effects] = runMessages(UserPage.update, loaded(true), [{ kind: "saveClicked" }]);
  assert.equal(UserPage.canSave(state), false);
  assert.deepEqual(effects, []);
});

test("logging out goes to the login page only once the server agreed", () => {
  assert.deepEqual(UserPage.update(loaded(), { kind: "logoutClicked" })[1], [{ kind: "logout" }]);
  assert.deepEqual(UserPage.update(loaded(), { kind: "loggedOut" })[1], [{ kind: "goToLogin" }]);
});

test("the user saves only once loaded; a late answer keeps the typed fields; a failed load says so", () => {
  const [start] = runMessages(UserPage.update, UserPage.init()[0], [
    { kind: "systemLoaded", system: { version: "1", buildTime: "", externalAuth: false } },
  ]);
  let [state, effects] = runMessages(UserPage.update, start, [{ kind: "nameChanged", text: "Typed Name" }, { kind: "saveClicked" }]);
  assert.deepEqual(effects, [], "saving before the user loaded would wipe the e-mail address");
  [state, effects] = runMessages(UserPage.update, state, [
    { kind: "userLoaded", user: { username: "ada", name: "Stored", email: "ada@example.org", admin: true } },
    { kind: "saveClicked" },
    { kind: "saveClicked" },
  ]);
  assert.deepEqual(effects, [
    { kind: "save", user: { username: "ada", name: "Typed Name", email: "ada@example.org", admin: true }, password: "" },
  ]);
  const [failed] = runMessages(UserPage.update, start, [{ kind: "userLoadFailed" }]);
  assert.equal(UserPage.canSave(failed), false);
});
