// A template's staged rollout on its editor: the change typed so far saved as a rollout (waves
// and soak), and while one runs, its waves with each device's gate, and pause, resume, roll back
// and abort. Read again every two seconds while a rollout is active.
import { card } from "../bsutil";
import { formField } from "../forms";
import { deviceLink } from "../main/pages";
import { useInterval, useProgram } from "../program";
import type { Dispatch } from "../program";
import type { Answer } from "../requests/http";
import type { Rollout, RolloutWave, Template } from "../requests/records";
import * as Requests from "../requests/requests";

export type Action = "pause" | "resume" | "rollback" | "abort";

export type State = {
  rollouts: Rollout[] | null; // the template's, newest first; null: not loaded
  waves: string;
  soak: string;
  confirming: boolean; // a destructive change waits for a second press
  error: string;
  busy: boolean;
  shown: number[]; // the waves whose devices are listed
};

export type Msg =
  | { kind: "loaded"; rollouts: Rollout[] }
  | { kind: "tick" }
  | { kind: "wavesChanged"; text: string }
  | { kind: "soakChanged"; text: string }
  | { kind: "startClicked"; template: Template; destructive: boolean }
  | { kind: "answered"; rollout: Rollout | null; error: string }
  | { kind: "actClicked"; action: Action }
  | { kind: "waveToggled"; wave: number };

export type Effect =
  | { kind: "load" }
  | { kind: "start"; template: Template; waves: number[]; soak: string }
  | { kind: "act"; id: number; action: Action }
  | { kind: "tellEnded" };

export const isActive = (r: Rollout) => r.state === "running" || r.state === "paused";
export const activeOf = (s: State) => (s.rollouts?.[0] && isActive(s.rollouts[0]) ? s.rollouts[0] : null);

// "1, 10, 50, 100" as numbers; null when a part is not a whole number.
export function wavesOf(text: string): number[] | null {
  const parts = text.split(",").map((p) => p.trim()).filter((p) => p !== "");
  if (parts.length === 0 || parts.some((p) => !/^\d+$/.test(p))) return null;
  return parts.map(Number);
}

export const init = (): [State, Effect[]] => [
  { rollouts: null, waves: "1, 10, 50, 100", soak: "10m", confirming: false, error: "", busy: false, shown: [] },
  [{ kind: "load" }],
];

// The rollouts with one answered in place (or first when new).
function withRollout(rollouts: Rollout[], r: Rollout): Rollout[] {
  return rollouts.some((x) => x.id === r.id) ? rollouts.map((x) => (x.id === r.id ? r : x)) : [r, ...rollouts];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "loaded": {
      const wasActive = activeOf(s);
      const next = { ...s, rollouts: msg.rollouts };
      // One that ended (by its last wave, or elsewhere) may have changed the template.
      const ended = wasActive !== null && activeOf(next)?.id !== wasActive.id;
      return [next, ended ? [{ kind: "tellEnded" }] : []];
    }
    case "tick":
      return [s, [{ kind: "load" }]];
    case "wavesChanged":
      return [{ ...s, waves: msg.text, confirming: false, error: "" }, []];
    case "soakChanged":
      return [{ ...s, soak: msg.text, confirming: false, error: "" }, []];
    case "startClicked": {
      if (s.busy) return [s, []];
      const waves = wavesOf(s.waves);
      if (!waves) return [{ ...s, error: "Waves: whole percentages separated by commas, such as 1, 10, 50, 100." }, []];
      if (msg.destructive && !s.confirming) return [{ ...s, confirming: true }, []];
      return [{ ...s, busy: true, confirming: false, error: "" }, [{ kind: "start", template: msg.template, waves, soak: s.soak.trim() }]];
    }
    case "answered": {
      const next = { ...s, busy: false, error: msg.error.trim() };
      if (!msg.rollout || s.rollouts === null) return [next, [{ kind: "load" }]];
      const rollouts = withRollout(s.rollouts, msg.rollout);
      return [{ ...next, rollouts }, isActive(msg.rollout) ? [] : [{ kind: "tellEnded" }]];
    }
    case "actClicked": {
      const active = activeOf(s);
      if (!active || s.busy) return [s, []];
      return [{ ...s, busy: true, error: "" }, [{ kind: "act", id: active.id, action: msg.action }]];
    }
    case "waveToggled": {
      const shown = s.shown.includes(msg.wave) ? s.shown.filter((w) => w !== msg.wave) : [...s.shown, msg.wave];
      return [{ ...s, shown }, []];
    }
  }
}

const runner = (templateID: number, onEnded: () => void) => (effect: Effect, dispatch: Dispatch<Msg>) => {
  const answered = (a: Answer<Rollout>) =>
    dispatch({ kind: "answered", rollout: a.ok ? a.value : null, error: a.ok ? "" : a.error });
  switch (effect.kind) {
    case "load":
      Requests.listRollouts(templateID).then((a) => a.ok && dispatch({ kind: "loaded", rollouts: a.value }));
      return;
    case "start":
      Requests.startRollout(effect.template, effect.waves, effect.soak).then(answered);
      return;
    case "act":
      Requests.actOnRollout(effect.id, effect.action).then(answered);
      return;
    case "tellEnded":
      onEnded();
      return;
  }
};

const stateNames: Record<string, string> = {
  running: "running",
  paused: "paused",
  completed: "completed",
  rolledBack: "rolled back",
  aborted: "aborted",
};

// "3 passed, 1 pending" of a begun wave's devices.
export function waveCounts(w: RolloutWave): string {
  const counts = new Map<string, number>();
  for (const d of w.devices) counts.set(d.status, (counts.get(d.status) ?? 0) + 1);
  return [...counts].map(([status, n]) => `${n} ${status}`).join(", ");
}

const gateClass = (gate: string) => (gate === "failed" ? "text-danger" : gate === "passed" ? "text-success" : undefined);

function wavesTable(r: Rollout, s: State, dispatch: Dispatch<Msg>) {
  return (
    <table class="table table-sm small">
      <thead>
        <tr>
          <th scope="col">Wave</th>
          <th scope="col">Devices</th>
          <th scope="col">Gate</th>
        </tr>
      </thead>
      <tbody>
        {r.waves.map((w, i) => (
          <>
            <tr class={i === r.wave && isActive(r) ? "table-active" : undefined}>
              <td>
                {i + 1} ({w.percent}%)
              </td>
              <td>
                {w.devices.length === 0 ? (
                  "none"
                ) : (
                  <button class="btn btn-link btn-sm p-0" type="button" aria-expanded={s.shown.includes(i)} onClick={() => dispatch({ kind: "waveToggled", wave: i })}>
                    {w.devices.length} {w.devices.length === 1 ? "device" : "devices"}
                  </button>
                )}
              </td>
              <td class={gateClass(w.gate)}>{w.startedAt ? `${w.gate}${w.devices.length ? ` (${waveCounts(w)})` : ""}` : "not started"}</td>
            </tr>
            {s.shown.includes(i) && (
              <tr>
                <td colSpan={3}>
                  <ul class="list-unstyled mb-0">
                    {w.devices.map((d) => (
                      <li>
                        <a href={deviceLink(d.deviceID)} class="text-monospace">
                          {d.deviceID.slice(0, 7)}
                        </a>{" "}
                        <span class={d.status === "failed" ? "text-danger" : undefined}>
                          {w.startedAt ? d.status : "not started"}
                          {d.reason && `: ${d.reason}`}
                        </span>
                      </li>
                    ))}
                  </ul>
                </td>
              </tr>
            )}
          </>
        ))}
      </tbody>
    </table>
  );
}

function activeView(r: Rollout, s: State, dispatch: Dispatch<Msg>) {
  const button = (action: Action, label: string, style: string) => (
    <button type="button" class={`btn btn-sm ${style} mr-2`} disabled={s.busy} onClick={() => dispatch({ kind: "actClicked", action })}>
      {label}
    </button>
  );
  return (
    <>
      <p role="status" aria-live="polite">
        Rollout {r.id} is <strong>{stateNames[r.state]}</strong>: wave {r.wave + 1} of {r.waves.length}, each watched for {r.soak}.
      </p>
      {r.reason && <p class={r.gateFailed ? "text-danger" : "text-muted"}>{r.reason}</p>}
      {wavesTable(r, s, dispatch)}
      {r.state === "running" ? button("pause", "Pause", "btn-outline-secondary") : button("resume", "Resume", "btn-primary")}
      {button("rollback", "Roll back", "btn-outline-danger")}
      {button("abort", "Abort", "btn-outline-danger")}
    </>
  );
}

function startView(s: State, dispatch: Dispatch<Msg>, template: Template, valid: boolean, destructive: boolean) {
  const last = s.rollouts?.[0];
  return (
    <>
      <p class="small text-muted">
        Save the change in waves instead of at once: each wave's devices are watched for the soak time, and a device that gets worse
        pauses the rollout before the next wave.
      </p>
      <div class="form-row">
        <div class="col-7">
          {formField("rollout-waves", "Waves (% of the devices)", { type: "text", value: s.waves }, (text) =>
            dispatch({ kind: "wavesChanged", text }),
          )}
        </div>
        <div class="col-5">
          {formField("rollout-soak", "Soak", { type: "text", value: s.soak }, (text) => dispatch({ kind: "soakChanged", text }))}
        </div>
      </div>
      <button
        type="button"
        class={`btn btn-sm ${s.confirming ? "btn-danger" : "btn-primary"}`}
        disabled={!valid || s.busy}
        onClick={() => dispatch({ kind: "startClicked", template, destructive })}
      >
        {s.confirming ? "Press again to roll out a change that takes something away" : "Save as rollout"}
      </button>
      {last && (
        <p class="small mt-3 mb-0">
          Last rollout ({last.id}): {stateNames[last.state]}
          {last.reason && ` — ${last.reason}`}
        </p>
      )}
    </>
  );
}

export function view(s: State, dispatch: Dispatch<Msg>, template: Template, valid: boolean, destructive: boolean) {
  const active = activeOf(s);
  return card(
    "Rollout",
    <>
      {active ? activeView(active, s, dispatch) : startView(s, dispatch, template, valid, destructive)}
      {s.error && (
        <p class="text-danger small mt-2" role="alert">
          {s.error}
        </p>
      )}
    </>,
    [],
  );
}

export function RolloutCard(props: { template: Template; valid: boolean; destructive: boolean; onEnded: () => void }) {
  const [state, dispatch] = useProgram(init, update, runner(props.template.id, props.onEnded));
  useInterval(state.rollouts !== null && activeOf(state) !== null, 2000, () => dispatch({ kind: "tick" }));
  return view(state, dispatch, props.template, props.valid, props.destructive);
}
