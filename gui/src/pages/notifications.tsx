// The notifications page (administrators): every rule with what it fires for now, a form to add
// or change one, a test of its channels and its removal (pressed twice). The list reloads every
// ten seconds, as the server evaluates the rules.
import { ago, card, displayh1, fa, nbsp, renderBadge, renderDeviceLabel, renderTagBadges } from "../bsutil";
import * as Fresh from "../components/freshness";
import { formField, stateText } from "../forms";
import type { SaveState } from "../forms";
import { deviceLink } from "../main/pages";
import { useInterval, usePageVisible, useProgram } from "../program";
import type { Dispatch } from "../program";
import type { NotificationRule, NotificationTest, RuleInput } from "../requests/records";
import * as Requests from "../requests/requests";

export const conditions: { value: string; text: string }[] = [
  { value: "offline", text: "Device offline" },
  { value: "folder-not-in-sync", text: "Folder not in sync" },
  { value: "folder-errors", text: "Folder errors" },
  { value: "config-not-in-sync", text: "Configuration not in sync" },
  { value: "version-below", text: "Version below (or mixed)" },
  { value: "server", text: "The server itself" },
];

// The form's fields as typed; lists as comma-separated text.
export type Form = {
  id: number; // 0: a new rule
  label: string;
  condition: string;
  tags: string;
  for: string;
  version: string;
  remind: string;
  email: string;
  webhook: string;
  secret: string; // empty: the rule keeps the one it has
  signed: boolean;
};

export type State = {
  rules: NotificationRule[] | null;
  freshness: Fresh.State;
  form: Form | null;
  saving: SaveState;
  formError: string;
  tests: Map<number, string>; // a rule's last test, in words
  deleting: number | null; // the rule whose removal waits for a second press
};

export type Msg =
  | { kind: "loaded"; rules: NotificationRule[]; at: number }
  | { kind: "loadFailed"; error: string; at: number }
  | { kind: "reload" }
  | { kind: "newRule" }
  | { kind: "editRule"; id: number }
  | { kind: "typed"; field: keyof Form; text: string }
  | { kind: "cancel" }
  | { kind: "save" }
  | { kind: "saved"; ok: boolean; error: string }
  | { kind: "testClicked"; id: number }
  | { kind: "tested"; id: number; text: string }
  | { kind: "deleteClicked"; id: number }
  | { kind: "deleteTimer" }
  | { kind: "deleted"; ok: boolean };

export type Effect =
  | { kind: "load" }
  | { kind: "save"; id: number; rule: RuleInput }
  | { kind: "test"; id: number }
  | { kind: "remove"; id: number };

const blankForm: Form = {
  id: 0,
  label: "",
  condition: "offline",
  tags: "",
  for: "15m",
  version: "",
  remind: "",
  email: "",
  webhook: "",
  secret: "",
  signed: false,
};

const items = (text: string) =>
  text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");

export function formOf(r: NotificationRule): Form {
  return {
    id: r.id,
    label: r.label,
    condition: r.condition,
    tags: r.tags.join(", "),
    for: r.for,
    version: r.version,
    remind: r.remind,
    email: r.email.join(", "),
    webhook: r.webhook,
    secret: "",
    signed: r.webhookSigned,
  };
}

export function ruleOf(f: Form): RuleInput {
  return {
    label: f.label.trim(),
    condition: f.condition,
    tags: f.condition === "server" ? [] : items(f.tags),
    for: f.for.trim(),
    version: f.condition === "version-below" ? f.version.trim() : "",
    remind: f.remind.trim(),
    email: items(f.email),
    webhook: f.webhook.trim(),
    ...(f.secret !== "" ? { webhookSecret: f.secret } : {}),
  };
}

// What the server would refuse at once, in words; empty when the form may be saved.
export function formProblem(f: Form): string {
  if (f.label.trim() === "") return "A rule needs a label.";
  if (items(f.email).length === 0 && f.webhook.trim() === "") return "Give an e-mail address or a webhook.";
  return "";
}

export function testText(answer: NotificationTest): string {
  const parts = Object.entries(answer).map(([channel, error]) =>
    error === "" ? `${channel}: sent` : `${channel}: ${error}`,
  );
  return parts.length ? parts.join("; ") : "No channel to test.";
}

export function init(): [State, Effect[]] {
  return [
    { rules: null, freshness: Fresh.init(), form: null, saving: "Unchanged", formError: "", tests: new Map(), deleting: null },
    [{ kind: "load" }],
  ];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "loaded":
      return [{ ...s, rules: msg.rules, freshness: Fresh.reloaded(s.freshness, msg.at, null) }, []];
    case "loadFailed":
      return [{ ...s, freshness: Fresh.reloaded(s.freshness, msg.at, msg.error.trim()) }, []];
    case "reload":
      return [s, [{ kind: "load" }]];
    case "newRule":
      return [{ ...s, form: blankForm, saving: "Unchanged", formError: "" }, []];
    case "editRule": {
      const rule = s.rules?.find((r) => r.id === msg.id);
      return rule ? [{ ...s, form: formOf(rule), saving: "Unchanged", formError: "" }, []] : [s, []];
    }
    case "typed":
      return s.form ? [{ ...s, form: { ...s.form, [msg.field]: msg.text }, saving: "Editing" }, []] : [s, []];
    case "cancel":
      return [{ ...s, form: null }, []];
    case "save": {
      if (!s.form || s.saving === "Saving") return [s, []];
      const problem = formProblem(s.form);
      if (problem) return [{ ...s, formError: problem }, []];
      return [{ ...s, saving: "Saving", formError: "" }, [{ kind: "save", id: s.form.id, rule: ruleOf(s.form) }]];
    }
    case "saved":
      return msg.ok
        ? [{ ...s, form: null, saving: "Saved" }, [{ kind: "load" }]]
        : [{ ...s, saving: "SaveFailed", formError: msg.error.trim() }, []];
    case "testClicked": {
      const tests = new Map(s.tests);
      tests.set(msg.id, "Sending a test…");
      return [{ ...s, tests }, [{ kind: "test", id: msg.id }]];
    }
    case "tested": {
      const tests = new Map(s.tests);
      tests.set(msg.id, msg.text);
      return [{ ...s, tests }, []];
    }
    case "deleteClicked":
      return s.deleting === msg.id ? [{ ...s, deleting: null }, [{ kind: "remove", id: msg.id }]] : [{ ...s, deleting: msg.id }, []];
    case "deleteTimer":
      return [{ ...s, deleting: null }, []];
    case "deleted":
      return [s, [{ kind: "load" }]];
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "load":
      Requests.listNotifications().then((a) =>
        dispatch(a.ok ? { kind: "loaded", rules: a.value, at: Date.now() } : { kind: "loadFailed", error: a.error, at: Date.now() }),
      );
      return;
    case "save":
      Requests.setNotification(effect.id, effect.rule).then((a) => dispatch({ kind: "saved", ok: a.ok, error: a.ok ? "" : a.error }));
      return;
    case "test":
      Requests.testNotification(effect.id).then((a) =>
        dispatch({ kind: "tested", id: effect.id, text: a.ok ? testText(a.value) : `The test failed: ${a.error}` }),
      );
      return;
    case "remove":
      Requests.deleteNotification(effect.id).then((a) => dispatch({ kind: "deleted", ok: a.ok }));
      return;
  }
}

const conditionText = (value: string) => conditions.find((c) => c.value === value)?.text ?? value;

function ruleSummary(r: NotificationRule) {
  const parts = [conditionText(r.condition)];
  if (r.condition === "version-below" && r.version) parts[0] = `Version below ${r.version}`;
  if (r.for) parts.push(`for ${r.for}`);
  if (r.remind) parts.push(`reminded every ${r.remind}`);
  return parts.join(", ");
}

function channels(r: NotificationRule) {
  const out: string[] = r.email.slice();
  if (r.webhook) out.push(`webhook ${r.webhook.replace(/^(https?:\/\/[^/?#]*).*$/, "$1")}${r.webhookSigned ? " (signed)" : ""}`);
  return out.join(", ");
}

function firingView(r: NotificationRule, now: number) {
  if (r.firing.length === 0) return renderBadge("success", "Quiet");
  return (
    <>
      {renderBadge("danger", `Firing for ${r.firing.length}`)}
      <ul class="list-unstyled small mb-0 mt-1">
        {r.firing.map((f) => (
          <li>
            {r.condition === "server" ? (
              `${f.deviceID}: ${f.label}`
            ) : (
              <a href={deviceLink(f.deviceID)}>{renderDeviceLabel({ deviceID: f.deviceID, label: f.label })}</a>
            )}{" "}
            <span class="text-muted" title={f.since}>
              since {ago(Date.parse(f.since), now)}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

function field(s: Form, dispatch: Dispatch<Msg>, name: keyof Form, label: string, type: string, help?: string) {
  return (
    <div class="col-md-6">
      {formField(`rule-${name}`, label, { type, value: String(s[name]), help }, (text) =>
        dispatch({ kind: "typed", field: name, text }),
      )}
    </div>
  );
}

function formView(s: State, f: Form, dispatch: Dispatch<Msg>) {
  return card(
    f.id === 0 ? "New rule" : `Rule ${f.id}`,
    <form
      onSubmit={(e) => {
        e.preventDefault();
        dispatch({ kind: "save" });
      }}
    >
      <div class="form-row">
        {field(f, dispatch, "label", "Label", "text")}
        <div class="form-group col-md-6">
          <label for="rule-condition">Condition</label>
          <select
            id="rule-condition"
            class="form-control"
            value={f.condition}
            onChange={(e) => dispatch({ kind: "typed", field: "condition", text: e.currentTarget.value })}
          >
            {conditions.map((c) => (
              <option value={c.value}>{c.text}</option>
            ))}
          </select>
        </div>
      </div>
      <div class="form-row">
        {f.condition !== "server" && field(f, dispatch, "tags", "Tags", "text", "Devices carrying all of them, comma-separated; none: every device")}
        {field(f, dispatch, "for", "For", "text", "How long the condition must hold, such as 15m")}
        {f.condition === "version-below" && field(f, dispatch, "version", "Version", "text", "Such as v1.27.0; none: versions mixed")}
        {field(f, dispatch, "remind", "Remind every", "text", "While it fires, such as 24h; none: never")}
      </div>
      <div class="form-row">
        {field(f, dispatch, "email", "E-mail", "text", "Addresses, comma-separated")}
        {field(f, dispatch, "webhook", "Webhook", "url", "An http or https URL")}
        {field(f, dispatch, "secret", "Webhook secret", "password", f.signed ? "Signed: leave empty to keep the secret" : "Signs the body; optional")}
      </div>
      {s.formError && (
        <div class="alert alert-danger" role="alert">
          {s.formError}
        </div>
      )}
      <button type="submit" class="d-none" tabIndex={-1} aria-hidden="true" />
    </form>,
    [
      <button type="button" class="btn btn-outline-secondary" onClick={() => dispatch({ kind: "cancel" })}>
        Cancel
      </button>,
      stateText(s.saving, false),
      <button type="button" class="btn btn-primary" disabled={s.saving === "Saving"} onClick={() => dispatch({ kind: "save" })}>
        {fa("check")}
        {nbsp}
        {f.id === 0 ? "Create" : "Save"}
      </button>,
    ],
  );
}

export function view(s: State, dispatch: Dispatch<Msg>, now: number) {
  return (
    <>
      {displayh1("Notifications")}
      <Fresh.Freshness state={s.freshness} />
      {s.form ? (
        formView(s, s.form, dispatch)
      ) : (
        <p>
          <button type="button" class="btn btn-success" onClick={() => dispatch({ kind: "newRule" })}>
            {fa("plus-hexagon")}
            {nbsp}New rule
          </button>
        </p>
      )}
      {s.rules !== null && s.rules.length === 0 && <p class="text-muted">No rules yet: nobody is told when devices need it.</p>}
      {s.rules !== null && s.rules.length > 0 && (
        <div class="table-responsive">
          <table class="table table-sm">
            <thead>
              <tr>
                <th>Rule</th>
                <th>Scope</th>
                <th>Channels</th>
                <th>Now</th>
                <th>
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {s.rules.map((r) => (
                <tr>
                  <td>
                    <strong>{r.label}</strong>
                    <div class="small text-muted">{ruleSummary(r)}</div>
                  </td>
                  <td>{r.condition === "server" ? "this server" : r.tags.length ? renderTagBadges(r.tags) : "every device"}</td>
                  <td class="small">{channels(r)}</td>
                  <td>{firingView(r, now)}</td>
                  <td class="text-nowrap">
                    <button type="button" class="btn btn-outline-primary btn-sm mr-1" onClick={() => dispatch({ kind: "editRule", id: r.id })}>
                      Edit<span class="sr-only"> {r.label}</span>
                    </button>
                    <button type="button" class="btn btn-outline-secondary btn-sm mr-1" onClick={() => dispatch({ kind: "testClicked", id: r.id })}>
                      Send test<span class="sr-only"> of {r.label}</span>
                    </button>
                    <button
                      type="button"
                      class={`btn btn-sm ${s.deleting === r.id ? "btn-danger" : "btn-outline-secondary"}`}
                      onClick={() => dispatch({ kind: "deleteClicked", id: r.id })}
                    >
                      {s.deleting === r.id ? "Press again to delete" : "Delete"}
                      <span class="sr-only"> {r.label}</span>
                    </button>
                    <div class="small" role="status" aria-live="polite">
                      {s.tests.get(r.id) ?? ""}
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

export function NotificationsPage() {
  const [state, dispatch] = useProgram(init, update, run);
  useInterval(usePageVisible(), 10000, () => dispatch({ kind: "reload" }));
  useInterval(state.deleting !== null, 2000, () => dispatch({ kind: "deleteTimer" }));
  return view(state, dispatch, Date.now());
}
