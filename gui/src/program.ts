// The structure every page and component follows: a state, messages that update it, and effects
// (requests) that the update asks for. Updates are pure functions, so they are tested without a
// browser; the hooks below run them in a component.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";

export type Update<S, M, E> = (state: S, msg: M) => [S, E[]];
export type Dispatch<M> = (msg: M) => void;
export type Runner<E, M> = (effect: E, dispatch: Dispatch<M>) => void;

export function useProgram<S, M, E>(init: () => [S, E[]], update: Update<S, M, E>, run: Runner<E, M>): [S, Dispatch<M>] {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const state = useRef<S | null>(null);
  const live = useRef(true);
  // Once the component is gone (the operator left the page), late answers change nothing and
  // their effects (such as moving to another page) never run.
  const dispatch = useRef<Dispatch<M>>((msg) => {
    if (!live.current) return;
    const [next, effects] = update(state.current as S, msg);
    state.current = next;
    redraw(0);
    for (const effect of effects) run(effect, dispatch.current);
  });
  if (state.current === null) {
    const [first, effects] = init();
    state.current = first;
    // Initial requests go out once, after the first drawing.
    queueMicrotask(() => effects.forEach((effect) => run(effect, dispatch.current)));
  }
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  return [state.current as S, dispatch.current];
}

// Calls tick every interval milliseconds while active and the component is shown.
export function useInterval(active: boolean, interval: number, tick: () => void) {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(() => latest.current(), interval);
    return () => clearInterval(timer);
  }, [active, interval]);
}

// Whether the browser shows the page (document.visibilityState); a hidden tab polls nothing.
export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const follow = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  return visible;
}
