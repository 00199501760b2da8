import { test } from "node:test";
import assert from "node:assert/strict";
import * as Login from "../../../gui/src/login/app";
import { runMessages } from "./run_messages";

const system = { version: "v1", buildTime: "t", externalAuth: false, supportAddress: "help@example.org" };

test("a token fragment logs in with the token; anything else asks for the system and the user", () => {
  const cases: [string, Login.Effect[]][] = [
    ["#token/abc", [{ kind: "loginWithToken", token: "abc" }]],
    ["#token/a%2Fb", [{ kind: "loginWithToken", token: "a%2Fb" }]],
    ["", [{ kind: "loadSystemAndUser" }]],
    ["#token", [{ kind: "loadSystemAndUser" }]],
    ["#token/a/b", [{ kind: "loadSystemAndUser" }]],
  ];
  for (const [hash, want] of cases) {
    const [state, effects] = Login.start(hash);
    assert.deepEqual(effects, want, hash);
    assert.equal(state.state, "Unknown");
  }
});

const required = () =>
  runMessages(Login.update, Login.start("")[0], [
    { kind: "systemLoaded", system },
    { kind: "userLoaded", ok: false },
  ])[0];

test("logging in: empty fields send nothing, a failure clears the password until typing", () => {
  let [state, effects] = runMessages(Login.update, required(), [
    { kind: "usernameChanged", text: "admin" },
    { kind: "send" },
  ]);
  assert.deepEqual(effects, []);
  [state, effects] = runMessages(Login.update, state, [{ kind: "passwordChanged", text: "wrong" }, { kind: "send" }]);
  assert.deepEqual(effects, [{ kind: "login", username: "admin", password: "wrong" }]);
  [state] = runMessages(Login.update, state, [{ kind: "loggedIn", ok: false }]);
  assert.deepEqual([state.state, state.password, state.username], ["LoginFailed", "", "admin"]);
  [state] = runMessages(Login.update, state, [{ kind: "usernameChanged", text: "admin2" }]);
  assert.equal(state.state, "LoginFailed");
  [state] = runMessages(Login.update, state, [{ kind: "passwordChanged", text: "r" }]);
  assert.equal(state.state, "LoginRequired");
  [state, effects] = runMessages(Login.update, state, [{ kind: "loggedIn", ok: true }]);
  assert.deepEqual(effects, [{ kind: "enter" }]);
  assert.equal(state.password, "");
});

test("a session already there enters at once", () => {
  assert.deepEqual(Login.update(Login.start("")[0], { kind: "userLoaded", ok: true })[1], [{ kind: "enter" }]);
});

test("the reset request, its cancel and its outcomes", () => {
  let [state, effects] = runMessages(Login.update, required(), [
    { kind: "usernameChanged", text: "admin" },
    { kind: "forgotClicked" },
  ]);
  assert.deepEqual([state.state, state.username], ["Forgot", ""]);
  [state, effects] = runMessages(Login.update, state, [{ kind: "send" }]);
  assert.deepEqual(effects, [], "an empty name sends nothing");
  [state, effects] = runMessages(Login.update, state, [{ kind: "usernameChanged", text: "a@example.org" }, { kind: "send" }]);
  assert.deepEqual(effects, [{ kind: "requestToken", username: "a@example.org" }]);

  const [requested] = runMessages(Login.update, state, [{ kind: "tokenRequested", ok: true }]);
  assert.equal(requested.state, "TokenRequested");
  assert.equal(requested.system.version, "", "the version line goes with the reset fields");
  const [failed] = runMessages(Login.update, state, [{ kind: "tokenRequested", ok: false }]);
  assert.equal(failed.state, "TokenFailed");
  assert.equal(failed.supportAddress, "help@example.org", "the support link keeps its address");

  const [cancelled] = runMessages(Login.update, state, [{ kind: "passwordChanged", text: "x" }, { kind: "cancelClicked" }]);
  assert.deepEqual([cancelled.state, cancelled.username, cancelled.password], ["LoginRequired", "", ""]);
});
