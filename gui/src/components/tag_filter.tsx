// The tag filter card: selected tags (kept sorted) narrow what the holding page shows.
import { card, sortCaseInsensitive } from "../bsutil";
import { tagButton } from "./tags";

export type State = { currentTags: string[]; allTags: string[] };

export const init = (): State => ({ currentTags: [], allTags: [] });

export function toggle(state: State, tag: string): State {
  const currentTags = state.currentTags.includes(tag)
    ? state.currentTags.filter((t) => t !== tag)
    : [...state.currentTags, tag].sort();
  return { ...state, currentTags };
}

export const description = (state: State) =>
  state.currentTags.length === 0 ? "" : `matching ${state.currentTags.join(" & ")}`;

export function view(state: State, onToggle: (tag: string) => void) {
  const buttons = sortCaseInsensitive(state.allTags).map((tag) =>
    state.currentTags.includes(tag)
      ? tagButton(tag, "info", "check-circle", () => onToggle(tag), true)
      : tagButton(tag, "outline-info", "tag", () => onToggle(tag), false),
  );
  return card("Tag Filter", buttons, []);
}
