// How current a reloading page's data is: "Updated 8 s ago", or, once a reload failed, a warning
// with the error and the time of the data still shown.
import { useEffect, useState } from "preact/hooks";
import { ago } from "../bsutil";

export type State = {
  loadedAt: number | null; // when the data shown arrived (ms since the epoch); null: not yet
  failure: { error: string; at: number } | null; // the last reload's, while it is the last word
};

export const init = (): State => ({ loadedAt: null, failure: null });

// The outcome of a reload: the error of its first failed request, or null when all succeeded.
export const reloaded = (state: State, at: number, error: string | null): State =>
  error === null ? { loadedAt: at, failure: null } : { ...state, failure: { error, at } };

const clock = (at: number) => new Date(at).toLocaleTimeString();

export function view(state: State, now: number) {
  if (state.failure) {
    const shown = state.loadedAt === null ? "Nothing could be loaded yet." : `The data shown is from ${clock(state.loadedAt)} (${ago(state.loadedAt, now)}).`;
    return (
      <div class="alert alert-warning" role="alert">
        Reloading failed at {clock(state.failure.at)}: {state.failure.error}. {shown}
      </div>
    );
  }
  if (state.loadedAt === null) return null;
  return (
    <p class="text-muted small" role="status">
      Updated {ago(state.loadedAt, now)}
    </p>
  );
}

// The view, redrawn every second so that the age it gives stays true.
export function Freshness({ state }: { state: State }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return view(state, Math.max(now, state.failure?.at ?? 0, state.loadedAt ?? 0));
}
