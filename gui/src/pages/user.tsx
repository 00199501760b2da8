// The user page: the logged-in user changes name, e-mail address and password, or logs out.
// Read-only while authentication is external (or the system record is not known).
import { card, fa, nbsp } from "../bsutil";
import { formField, keepTouched, loadFailedAlert, stateText as saveStateText, touch } from "../forms";
import type { RecordLoad } from "../forms";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import { unknownSystem } from "../requests/records";
import type { System, User } from "../requests/records";

export type SaveState = "Unchanged" | "Editing" | "Mismatch" | "TooShort" | "Saving" | "Saved" | "SaveFailed";

export type State = {
  user: User;
  record: RecordLoad;
  touched: ("name" | "email")[];
  system: System;
  state: SaveState;
  password1: string;
  password2: string;
};

export type Msg =
  | { kind: "userLoaded"; user: User }
  | { kind: "userLoadFailed" }
  | { kind: "systemLoaded"; system: System }
  | { kind: "nameChanged"; text: string }
  | { kind: "emailChanged"; text: string }
  | { kind: "password1Changed"; text: string }
  | { kind: "password2Changed"; text: string }
  | { kind: "saveClicked" }
  | { kind: "saved"; ok: boolean }
  | { kind: "logoutClicked" }
  | { kind: "loggedOut" };

export type Effect =
  | { kind: "load" }
  | { kind: "save"; user: User; password: string }
  | { kind: "logout" }
  | { kind: "goToLogin" };

export const minimumPasswordLength = 10;

export function passwordCheck(password1: string, password2: string): SaveState {
  const longest = Math.max(password1.length, password2.length);
  if (longest === 0) return "Editing";
  if (longest < minimumPasswordLength) return "TooShort";
  if (password1 !== password2) return "Mismatch";
  return "Editing";
}

export const emptyUser: User = { username: "", name: "", email: "", admin: false };

export function init(): [State, Effect[]] {
  return [
    { user: emptyUser, record: "Loading", touched: [], system: unknownSystem, state: "Unchanged", password1: "", password2: "" },
    [{ kind: "load" }],
  ];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  const checked = (next: State): [State, Effect[]] => [{ ...next, state: passwordCheck(next.password1, next.password2) }, []];
  switch (msg.kind) {
    case "userLoaded":
      return [{ ...s, user: keepTouched(msg.user, s.user, s.touched), record: "Loaded" }, []];
    case "userLoadFailed":
      return [{ ...s, record: "LoadFailed" }, []];
    case "systemLoaded":
      return [{ ...s, system: msg.system }, []];
    case "nameChanged":
      return checked({ ...s, user: { ...s.user, name: msg.text }, touched: touch(s.touched, "name") });
    case "emailChanged":
      return checked({ ...s, user: { ...s.user, email: msg.text }, touched: touch(s.touched, "email") });
    case "password1Changed":
      return checked({ ...s, password1: msg.text });
    case "password2Changed":
      return checked({ ...s, password2: msg.text });
    case "saveClicked":
      if (!canSave(s)) return [s, []];
      return [{ ...s, state: "Saving" }, [{ kind: "save", user: s.user, password: s.password1 }]];
    case "saved":
      return msg.ok ? [{ ...s, password1: "", password2: "", state: "Saved" }, []] : [{ ...s, state: "SaveFailed" }, []];
    case "logoutClicked":
      return [s, [{ kind: "logout" }]];
    case "loggedOut":
      return [s, [{ kind: "goToLogin" }]];
  }
}

export const canSave = (s: State) =>
  s.record === "Loaded" && !s.system.externalAuth && s.state !== "Mismatch" && s.state !== "TooShort" && s.state !== "Saving";

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "load":
      Requests.getUser().then((a) => dispatch(a.ok ? { kind: "userLoaded", user: a.value } : { kind: "userLoadFailed" }));
      Requests.getSystem().then((a) => a.ok && dispatch({ kind: "systemLoaded", system: a.value }));
      return;
    case "save":
      Requests.setUser(effect.user, effect.password).then((a) => dispatch({ kind: "saved", ok: a.ok }));
      return;
    case "logout":
      Requests.logout().then((a) => a.ok && dispatch({ kind: "loggedOut" }));
      return;
    case "goToLogin":
      window.location.href = "/login.html";
      return;
  }
}

function stateText(s: State) {
  switch (s.state) {
    case "Unchanged":
      return s.system.externalAuth ? <span class="text-muted">External authentication in use</span> : <span />;
    case "Editing":
      return <span />;
    case "Mismatch":
      return <span class="text-muted">Passwords fields mismatch</span>;
    case "TooShort":
      return <span class="text-muted">Password must be at least 10 characters long</span>;
    default:
      return saveStateText(s.state, false);
  }
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  const readOnly = s.system.externalAuth;
  const outlined = s.state === "Unchanged" || s.state === "Saved";
  const form = (
    <form onSubmit={(e) => e.preventDefault()}>
      <div class="form-row">
        <div class="col-md-6">
          {formField("user-name", "Name", { type: "text", value: s.user.name, placeholder: "Your name", disabled: readOnly }, (text) =>
            dispatch({ kind: "nameChanged", text }),
          )}
          {formField(
            "user-email",
            "Email Address",
            { type: "email", value: s.user.email, placeholder: "Your email address", disabled: readOnly },
            (text) => dispatch({ kind: "emailChanged", text }),
          )}
        </div>
        <div class="col-md-6">
          {formField("user-password1", "New Password", { type: "password", value: s.password1, disabled: readOnly }, (text) =>
            dispatch({ kind: "password1Changed", text }),
          )}
          {formField("user-password2", "New Password, Again", { type: "password", value: s.password2, disabled: readOnly }, (text) =>
            dispatch({ kind: "password2Changed", text }),
          )}
        </div>
      </div>
    </form>
  );
  const save = (
    <button
      type="button"
      class={`btn ${outlined ? "btn-outline-primary" : "btn-primary"}`}
      disabled={!canSave(s)}
      onClick={() => dispatch({ kind: "saveClicked" })}
    >
      {fa("check")}
      {nbsp}Save
    </button>
  );
  return (
    <>
      <div class="row">
        <div class="col-sm-8">
          <h1 class="display-4">
            User <i>"{s.user.username}"</i>
          </h1>
        </div>
        <div class="col-sm-4 text-right">
          <button type="button" class="btn btn-secondary mt-3" onClick={() => dispatch({ kind: "logoutClicked" })}>
            {fa("sign-out")}
            {nbsp}Log out
          </button>
        </div>
      </div>
      <hr class="mt-0 mb-4" />
      {card(
        "User Settings",
        <>
          {s.record === "LoadFailed" && loadFailedAlert("user")}
          {form}
        </>,
        [stateText(s), save],
      )}
    </>
  );
}

export function UserPage() {
  const [state, dispatch] = useProgram(init, update, run);
  return view(state, dispatch);
}
