// Feeds messages through an update function; the final state and every effect asked for.
export function runMessages<S, M, E>(update: (s: S, m: M) => [S, E[]], start: S, messages: M[]): [S, E[]] {
  let state = start;
  const effects: E[] = [];
  for (const msg of messages) {
    const [next, asked] = update(state, msg);
    state = next;
    effects.push(...asked);
  }
  return [state, effects];
}
