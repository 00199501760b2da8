// The login application: log in with name and password, request a reset link by e-mail, or log
// in with the one-time token of such a link (#token/<token>). Every successful login loads "/".
import { useEffect, useState } from "preact/hooks";
import { ecard, fa, nbsp } from "../bsutil";
import { formField } from "../forms";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import { unknownSystem } from "../requests/records";
import type { System } from "../requests/records";
import { supportLink } from "../support";
import { versionLines } from "../versions";

export type LoginState = "Unknown" | "LoginRequired" | "LoginFailed" | "Forgot" | "TokenRequested" | "TokenFailed";

// The support address is configuration, not a field: resetting the fields keeps it.
export type State = { username: string; password: string; state: LoginState; system: System; supportAddress: string };

export type Msg =
  | { kind: "userLoaded"; ok: boolean }
  | { kind: "systemLoaded"; system: System }
  | { kind: "usernameChanged"; text: string }
  | { kind: "passwordChanged"; text: string }
  | { kind: "send" }
  | { kind: "loggedIn"; ok: boolean }
  | { kind: "forgotClicked" }
  | { kind: "cancelClicked" }
  | { kind: "tokenRequested"; ok: boolean };

export type Effect =
  | { kind: "loginWithToken"; token: string }
  | { kind: "loadSystemAndUser" }
  | { kind: "login"; username: string; password: string }
  | { kind: "requestToken"; username: string }
  | { kind: "enter" };

const resetFields = (supportAddress: string): State => ({
  username: "",
  password: "",
  state: "Unknown",
  system: unknownSystem,
  supportAddress,
});

// Starting, and again whenever the fragment changes.
export function start(hash: string): [State, Effect[]] {
  const segments = (hash.startsWith("#") ? hash.slice(1) : hash).split("/");
  const fresh = resetFields("");
  if (segments.length === 2 && segments[0] === "token") return [fresh, [{ kind: "loginWithToken", token: segments[1] }]];
  return [fresh, [{ kind: "loadSystemAndUser" }]];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "userLoaded":
      return msg.ok ? [s, [{ kind: "enter" }]] : [{ ...s, state: "LoginRequired" }, []];
    case "systemLoaded":
      return [{ ...s, system: msg.system, supportAddress: msg.system.supportAddress ?? s.supportAddress }, []];
    case "usernameChanged":
      return [{ ...s, username: msg.text }, []];
    case "passwordChanged":
      return [{ ...s, password: msg.text, state: "LoginRequired" }, []];
    case "send":
      if (s.state === "Forgot") {
        return s.username === "" ? [s, []] : [s, [{ kind: "requestToken", username: s.username }]];
      }
      if (s.username === "" || s.password === "") return [s, []];
      return [s, [{ kind: "login", username: s.username, password: s.password }]];
    case "loggedIn":
      return msg.ok
        ? [resetFields(s.supportAddress), [{ kind: "enter" }]]
        : [{ ...s, password: "", state: "LoginFailed" }, []];
    case "forgotClicked":
      return [{ ...s, state: "Forgot", username: "" }, []];
    case "cancelClicked":
      return [{ ...s, state: "LoginRequired", username: "", password: "" }, []];
    case "tokenRequested":
      return [{ ...resetFields(s.supportAddress), state: msg.ok ? "TokenRequested" : "TokenFailed" }, []];
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "loginWithToken":
      Requests.loginWithToken(effect.token).then((a) => dispatch({ kind: "loggedIn", ok: a.ok }));
      return;
    case "loadSystemAndUser":
      Requests.getSystem().then((a) => a.ok && dispatch({ kind: "systemLoaded", system: a.value }));
      Requests.getUser().then((a) => dispatch({ kind: "userLoaded", ok: a.ok }));
      return;
    case "login":
      Requests.login(effect.username, effect.password).then((a) => dispatch({ kind: "loggedIn", ok: a.ok }));
      return;
    case "requestToken":
      Requests.requestToken(effect.username).then((a) => dispatch({ kind: "tokenRequested", ok: a.ok }));
      return;
    case "enter":
      window.location.href = "/";
      return;
  }
}

function loginCard(s: State, dispatch: Dispatch<Msg>) {
  const failed = s.state === "LoginFailed";
  const footer = [
    s.system.externalAuth ? (
      <span />
    ) : (
      <button type="button" class="btn btn-outline-secondary" onClick={() => dispatch({ kind: "forgotClicked" })}>
        {fa("meh")}
        {nbsp}I forgot
      </button>
    ),
    failed ? <span class="text-danger">Login failed</span> : <span />,
    <button type="submit" class="btn btn-primary">
      {fa("sign-in")}
      {nbsp}Log in
    </button>,
  ];
  return ecard(
    failed ? { class: "border-danger" } : {},
    failed ? { class: "bg-danger text-white" } : {},
    "Log in",
    {},
    <>
      {formField("username", "User name", { type: "text", value: s.username }, (text) => dispatch({ kind: "usernameChanged", text }))}
      {formField("password", "Password", { type: "password", value: s.password }, (text) => dispatch({ kind: "passwordChanged", text }))}
    </>,
    footer,
  );
}

function resetCard(s: State, dispatch: Dispatch<Msg>) {
  return ecard(
    {},
    {},
    "Request Password Reset",
    {},
    formField("username", "User name or email", { type: "text", value: s.username }, (text) => dispatch({ kind: "usernameChanged", text })),
    [
      <button type="button" class="btn btn-outline-secondary" onClick={() => dispatch({ kind: "cancelClicked" })}>
        {fa("angle-left")}
        {nbsp}Cancel
      </button>,
      <button type="submit" class="btn btn-primary">
        {fa("sign-in")}
        {nbsp}Request Link
      </button>,
    ],
  );
}

function content(s: State, dispatch: Dispatch<Msg>) {
  switch (s.state) {
    case "Unknown":
      return null;
    case "LoginRequired":
    case "LoginFailed":
      return loginCard(s, dispatch);
    case "Forgot":
      return resetCard(s, dispatch);
    case "TokenRequested":
      return <p class="text-center">A token has been requested. Check your inbox! (And spam folder.)</p>;
    case "TokenFailed":
      return (
        <p class="text-center">
          Something went wrong with requesting the reset token. :( Try again, or reach out to{" "}
          {supportLink(s.supportAddress, "support")}.
        </p>
      );
  }
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  // One form around the card, so the Enter key in any field (and either submit button) sends.
  return (
    <div class="container">
      <div class="row justify-content-center">
        <div class="col-md-6">
          <p class="text-center my-4">
            <img src="logo-dark.svg" alt="Pernu" style="height: 6em" />
          </p>
        </div>
      </div>
      <div class="row justify-content-center">
        <div class="col-lg-5 col-md-6 col-sm-8">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              dispatch({ kind: "send" });
            }}
          >
            {content(s, dispatch)}
          </form>
          {versionLines(s.system, "text-center text-muted mt-3")}
        </div>
      </div>
    </div>
  );
}

function LoginPage() {
  const [s, dispatch] = useProgram(() => start(window.location.hash), update, run);
  return view(s, dispatch);
}

// A change of the fragment starts the application afresh.
export function LoginApp() {
  const [visit, setVisit] = useState(0);
  useEffect(() => {
    const follow = () => setVisit((n) => n + 1);
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  return <LoginPage key={visit} />;
}
