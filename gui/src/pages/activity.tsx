// The activity page (administrators): the audit trail newest first, narrowed by actor, action and
// target, with older entries on demand; a template's change shows as a line diff of its text.
import { Fragment } from "preact";
import { ago, displayh1, renderDeviceLabel } from "../bsutil";
import { difference } from "../components/drift";
import { hunks, lineDiff } from "../diff";
import { deviceLink } from "../main/pages";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { AuditEntry } from "../requests/records";

export const pageSize = 50;

export type Filters = { actor: string; action: string; target: string };

export type State = {
  entries: AuditEntry[];
  filters: Filters; // as typed
  applied: Filters; // as the entries shown were asked for
  more: boolean; // a full page came: older entries may follow
  loading: boolean;
  failure: string | null;
  opened: Set<number>; // entries whose diff is shown
};

export type Msg =
  | { kind: "loaded"; entries: AuditEntry[]; appended: boolean }
  | { kind: "failed"; error: string }
  | { kind: "filterTyped"; field: keyof Filters; text: string }
  | { kind: "filtersApplied" }
  | { kind: "olderAsked" }
  | { kind: "diffToggled"; id: number };

export type Effect = { kind: "load"; filters: Filters; before: number };

const noFilters: Filters = { actor: "", action: "", target: "" };

export function init(): [State, Effect[]] {
  return [
    { entries: [], filters: noFilters, applied: noFilters, more: false, loading: true, failure: null, opened: new Set() },
    [{ kind: "load", filters: noFilters, before: 0 }],
  ];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "loaded":
      return [
        {
          ...s,
          entries: msg.appended ? [...s.entries, ...msg.entries] : msg.entries,
          more: msg.entries.length === pageSize,
          loading: false,
          failure: null,
        },
        [],
      ];
    case "failed":
      return [{ ...s, loading: false, failure: msg.error }, []];
    case "filterTyped":
      return [{ ...s, filters: { ...s.filters, [msg.field]: msg.text } }, []];
    case "filtersApplied": {
      const applied = { actor: s.filters.actor.trim(), action: s.filters.action.trim(), target: s.filters.target.trim() };
      return [{ ...s, applied, loading: true, opened: new Set() }, [{ kind: "load", filters: applied, before: 0 }]];
    }
    case "olderAsked": {
      const last = s.entries[s.entries.length - 1];
      if (!last || s.loading) return [s, []];
      return [{ ...s, loading: true }, [{ kind: "load", filters: s.applied, before: last.id }]];
    }
    case "diffToggled": {
      const opened = new Set(s.opened);
      if (!opened.delete(msg.id)) opened.add(msg.id);
      return [{ ...s, opened }, []];
    }
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  Requests.listAudit({ ...effect.filters, before: effect.before, limit: pageSize }).then((a) =>
    dispatch(a.ok ? { kind: "loaded", entries: a.value, appended: effect.before !== 0 } : { kind: "failed", error: a.error }),
  );
}

type TemplateFields = { label?: unknown; priority?: unknown; key?: unknown; op?: unknown; template?: unknown };

const fieldsOf = (v: unknown): TemplateFields => (typeof v === "object" && v !== null ? (v as TemplateFields) : {});

// A template's state as lines: its settings, then its text.
export function templateLines(t: TemplateFields): string[] {
  const text = typeof t.template === "string" ? t.template : "";
  return [`label: ${String(t.label ?? "")}`, `priority: ${String(t.priority ?? "")}`, `key: ${String(t.key ?? "")}`, `op: ${String(t.op ?? "")}`, "", ...text.split("\n")];
}

// Whether the entry holds a template's text before or after: its change can be drawn as a diff.
export const hasTemplateDiff = (e: AuditEntry) => e.action.startsWith("template.") && ("old" in e.details || "new" in e.details);

export function templateDiff(e: AuditEntry) {
  const before = "old" in e.details ? templateLines(fieldsOf(e.details.old)) : [];
  const after = "new" in e.details ? templateLines(fieldsOf(e.details.new)) : [];
  return hunks(lineDiff(before, after));
}

// The details in one line: each member as name: value, nested objects as old → new.
export function detailsText(details: Record<string, unknown>): string {
  const value = (v: unknown): string => {
    if (typeof v === "object" && v !== null && "old" in v && "new" in v) {
      const change = v as { old: unknown; new: unknown };
      return `${value(change.old)} → ${value(change.new)}`;
    }
    return typeof v === "string" ? `“${v}”` : JSON.stringify(v);
  };
  return Object.entries(details)
    .filter(([name]) => name !== "old" && name !== "new")
    .map(([name, v]) => `${name}: ${value(v)}`)
    .join(", ");
}

function targetView(e: AuditEntry) {
  if (e.target === "") return null;
  if (e.action.startsWith("device.")) return <a href={deviceLink(e.target)}>{renderDeviceLabel({ deviceID: e.target, label: "" })}</a>;
  if (e.action.startsWith("template.")) return <a href={`#template/${e.target}`}>template {e.target}</a>;
  return e.target;
}

function filterInput(s: State, dispatch: Dispatch<Msg>, field: keyof Filters, label: string, placeholder: string) {
  return (
    <div class="form-group col-md-3">
      <label for={`activity-${field}`}>{label}</label>
      <input
        id={`activity-${field}`}
        class="form-control form-control-sm"
        type="text"
        placeholder={placeholder}
        value={s.filters[field]}
        onInput={(e) => dispatch({ kind: "filterTyped", field, text: (e.target as HTMLInputElement).value })}
      />
    </div>
  );
}

export function view(s: State, dispatch: Dispatch<Msg>, now: number) {
  return (
    <>
      {displayh1("Activity")}
      <form
        class="form-row align-items-end"
        onSubmit={(e) => {
          e.preventDefault();
          dispatch({ kind: "filtersApplied" });
        }}
      >
        {filterInput(s, dispatch, "actor", "User", "any")}
        {filterInput(s, dispatch, "action", "Action", "for example template.changed")}
        {filterInput(s, dispatch, "target", "Target", "device ID, template ID, tag…")}
        <div class="form-group col-md-3">
          <button class="btn btn-primary btn-sm" type="submit">
            Show
          </button>
        </div>
      </form>
      {s.failure !== null && (
        <div class="alert alert-danger" role="alert">
          The activity could not be loaded: {s.failure}
        </div>
      )}
      <div class="table-responsive">
        <table class="table table-sm">
          <thead>
            <tr>
              <th>Time</th>
              <th>User</th>
              <th>Action</th>
              <th>Target</th>
              <th>Details</th>
            </tr>
          </thead>
          <tbody>
            {s.entries.map((e) => (
              <Fragment key={e.id}>
                <tr>
                  <td class="text-nowrap" title={e.time}>
                    {ago(Date.parse(e.time), now)}
                  </td>
                  <td>
                    {e.actor}
                    <div class="small text-muted">
                      {e.via}
                      {e.address && ` from ${e.address}`}
                    </div>
                  </td>
                  <td>{e.action}</td>
                  <td>{targetView(e)}</td>
                  <td>
                    {detailsText(e.details)}
                    {hasTemplateDiff(e) && (
                      <button
                        class="btn btn-link btn-sm p-0"
                        type="button"
                        aria-expanded={s.opened.has(e.id)}
                        onClick={() => dispatch({ kind: "diffToggled", id: e.id })}
                      >
                        {s.opened.has(e.id) ? "Hide the change" : "Show the change"}
                      </button>
                    )}
                  </td>
                </tr>
                {s.opened.has(e.id) && (
                  <tr>
                    <td colSpan={5}>{difference(templateDiff(e))}</td>
                  </tr>
                )}
              </Fragment>
            ))}
          </tbody>
        </table>
      </div>
      {!s.loading && s.entries.length === 0 && s.failure === null && <p class="text-muted">No activity recorded.</p>}
      {s.more && (
        <p class="text-center">
          <button class="btn btn-secondary btn-sm" type="button" disabled={s.loading} onClick={() => dispatch({ kind: "olderAsked" })}>
            Older entries
          </button>
        </p>
      )}
    </>
  );
}

export function ActivityPage() {
  const [state, dispatch] = useProgram(init, update, run);
  return view(state, dispatch, Date.now());
}
