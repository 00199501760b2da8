// A template's versions on its editor (administrators: the versions come from the audit trail,
// and the card is not shown when it is refused): who saved each and when, the difference between
// any two, and a version restored once its impact is shown (a second press when it takes folders
// or devices away).
import { ago, card } from "../bsutil";
import { hunks, lineDiff } from "../diff";
import { templateLines } from "../pages/activity";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import type { Impact, Template, TemplateVersion } from "../requests/records";
import * as Requests from "../requests/requests";
import { difference } from "./drift";
import { impactText } from "./impact";

export type State = {
  versions: TemplateVersion[] | null; // null: not loaded, or refused
  from: number; // the versions compared, by number
  to: number;
  restoring: { version: number; impact: Impact | null; error: string } | null;
  restoreError: string;
};

export type Msg =
  | { kind: "loaded"; versions: TemplateVersion[] }
  | { kind: "compared"; side: "from" | "to"; version: number }
  | { kind: "restoreClicked"; version: number }
  | { kind: "impactAnswered"; version: number; impact: Impact | null; error: string }
  | { kind: "restored"; ok: boolean; error: string; template: Template | null }
  | { kind: "cancelled" };

export type Effect =
  | { kind: "load" }
  | { kind: "impact"; version: TemplateVersion }
  | { kind: "restore"; version: number }
  | { kind: "tell"; template: Template };

export const init = (): [State, Effect[]] => [
  { versions: null, from: 0, to: 0, restoring: null, restoreError: "" },
  [{ kind: "load" }],
];

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "loaded": {
      const [present, before] = msg.versions;
      return [{ ...s, versions: msg.versions, to: present?.version ?? 0, from: (before ?? present)?.version ?? 0 }, []];
    }
    case "compared":
      return [{ ...s, [msg.side]: msg.version }, []];
    case "restoreClicked": {
      const v = s.versions?.find((x) => x.version === msg.version);
      if (!v) return [s, []];
      // The second press of a version whose impact is shown restores it.
      if (s.restoring?.version === msg.version && s.restoring.impact) return [s, [{ kind: "restore", version: msg.version }]];
      return [{ ...s, restoring: { version: msg.version, impact: null, error: "" }, restoreError: "" }, [{ kind: "impact", version: v }]];
    }
    case "impactAnswered": {
      if (s.restoring?.version !== msg.version) return [s, []];
      const restoring = { version: msg.version, impact: msg.impact, error: msg.error };
      // A restore that takes nothing away goes at once.
      if (msg.impact && !msg.impact.destructive) return [{ ...s, restoring }, [{ kind: "restore", version: msg.version }]];
      return [{ ...s, restoring }, []];
    }
    case "restored":
      if (!msg.ok || !msg.template) return [{ ...s, restoreError: msg.error.trim() }, []];
      return [{ ...s, restoring: null }, [{ kind: "load" }, { kind: "tell", template: msg.template }]];
    case "cancelled":
      return [{ ...s, restoring: null }, []];
  }
}

const runner = (id: number, onRestored: (t: Template) => void) => (effect: Effect, dispatch: Dispatch<Msg>) => {
  switch (effect.kind) {
    case "load":
      Requests.listTemplateVersions(id).then((a) => a.ok && dispatch({ kind: "loaded", versions: a.value }));
      return;
    case "impact": {
      const version = effect.version.version;
      Requests.versionImpact(id, effect.version).then((a) =>
        dispatch({ kind: "impactAnswered", version, impact: a.ok ? a.value : null, error: a.ok ? "" : a.error }),
      );
      return;
    }
    case "restore":
      Requests.restoreTemplateVersion(id, effect.version).then((a) =>
        dispatch({ kind: "restored", ok: a.ok, error: a.ok ? "" : a.error, template: a.ok ? a.value : null }),
      );
      return;
    case "tell":
      onRestored(effect.template);
      return;
  }
};

// A version as lines: its tags, its settings, then its text.
export const versionLines = (v: TemplateVersion) => [`tags: ${v.template.tags.join(", ")}`, ...templateLines(v.template)];

// The hunks from one version to another; null when they are the same.
export function changes(from: TemplateVersion, to: TemplateVersion) {
  const parts = hunks(lineDiff(versionLines(from), versionLines(to)));
  return parts.length ? parts : null;
}

const versionName = (v: TemplateVersion, i: number) =>
  i === 0 ? `now (${v.version || "before the trail"})` : v.version === 0 ? "before the trail" : `${v.version}`;

export function view(s: State, dispatch: Dispatch<Msg>, now: number) {
  if (s.versions === null) return null;
  const versions = s.versions;
  const from = versions.find((v) => v.version === s.from);
  const to = versions.find((v) => v.version === s.to);
  const select = (side: "from" | "to", label: string) => (
    <div class="form-group col-6 mb-2">
      <label for={`versions-${side}`} class="small">
        {label}
      </label>
      <select
        id={`versions-${side}`}
        class="form-control form-control-sm"
        value={String(s[side])}
        onChange={(e) => dispatch({ kind: "compared", side, version: Number(e.currentTarget.value) })}
      >
        {versions.map((v, i) => (
          <option value={String(v.version)}>{versionName(v, i)}</option>
        ))}
      </select>
    </div>
  );
  return card(
    "Versions",
    <>
      <ul class="list-unstyled small mb-2">
        {versions.map((v, i) => (
          <li class="mb-1">
            <strong>{versionName(v, i)}</strong>{" "}
            {v.version !== 0 && (
              <span title={v.time}>
                {ago(Date.parse(v.time), now)} {v.actor}: {v.action}
              </span>
            )}{" "}
            {i > 0 && (
              <button class="btn btn-link btn-sm p-0" type="button" onClick={() => dispatch({ kind: "restoreClicked", version: v.version })}>
                {s.restoring?.version === v.version && s.restoring.impact?.destructive ? "Press again to restore" : "Restore"}
                <span class="sr-only"> version {versionName(v, i)}</span>
              </button>
            )}
            {s.restoring?.version === v.version && (
              <div role="status" aria-live="polite" class={s.restoring.impact?.destructive ? "text-danger" : undefined}>
                {s.restoring.error
                  ? `The impact could not be worked out: ${s.restoring.error}`
                  : s.restoring.impact
                    ? `${impactText(s.restoring.impact)}.`
                    : "Working out its impact…"}
              </div>
            )}
          </li>
        ))}
      </ul>
      {s.restoreError && <p class="text-danger small">Restoring failed: {s.restoreError}</p>}
      {versions.length > 1 && (
        <>
          <div class="form-row">
            {select("from", "Compare")}
            {select("to", "with")}
          </div>
          {from && to && difference(changes(from, to))}
        </>
      )}
    </>,
    [],
  );
}

export function Versions({ id, onRestored }: { id: number; onRestored: (t: Template) => void }) {
  const [state, dispatch] = useProgram(init, update, runner(id, onRestored));
  return view(state, dispatch, Date.now());
}
