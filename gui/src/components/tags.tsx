// The tags card: an item (device or template) gets and loses tags, tags are created, and in delete
// mode removed from the server altogether. Lists change before the server answers; a failed
// change reloads both from the server.
import { useEffect, useRef } from "preact/hooks";
import { card, fa, nbsp, sortCaseInsensitive } from "../bsutil";
import { useInterval, useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Category } from "../requests/requests";

export type State = {
  category: Category;
  id: string;
  currentTags: string[];
  allTags: string[];
  newTagField: string;
  deleting: boolean;
  deleteSecondsRemaining: number;
};

export type Msg =
  | { kind: "allTagsLoaded"; tags: string[] }
  | { kind: "currentTagsLoaded"; tags: string[] }
  | { kind: "tagClicked"; tag: string }
  | { kind: "fieldChanged"; text: string }
  | { kind: "createClicked" }
  | { kind: "deleteClicked" }
  | { kind: "tick" }
  | { kind: "changeFailed" };

export type Effect =
  | { kind: "load" }
  | { kind: "setTag"; tag: string }
  | { kind: "unsetTag"; tag: string }
  | { kind: "deleteTag"; tag: string };

const deleteModeSeconds = 5;

export function init(category: Category, id: string): [State, Effect[]] {
  return [
    { category, id, currentTags: [], allTags: [], newTagField: "", deleting: false, deleteSecondsRemaining: 0 },
    [{ kind: "load" }],
  ];
}

// The server keeps tags of up to 255 bytes of UTF-8.
export const maxTagBytes = 255;
const utf8 = new TextEncoder();

// A tag the server takes as a path segment of its own: not blank, no slash, not "." or ".." (they
// would name the item or its parent), and short enough counted in bytes.
export function canCreate(state: State): boolean {
  const trimmed = state.newTagField.trim();
  return (
    !state.deleting &&
    trimmed !== "" &&
    trimmed !== "." &&
    trimmed !== ".." &&
    !state.newTagField.includes("/") &&
    utf8.encode(trimmed).length <= maxTagBytes &&
    !state.allTags.includes(trimmed)
  );
}

export const canToggleDelete = (state: State) => state.newTagField === "";

export function update(state: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "allTagsLoaded":
      return [{ ...state, allTags: msg.tags }, []];
    case "currentTagsLoaded":
      return [{ ...state, currentTags: msg.tags }, []];
    case "tagClicked": {
      const without = (tags: string[]) => tags.filter((t) => t !== msg.tag);
      if (state.deleting) {
        return [
          {
            ...state,
            currentTags: without(state.currentTags),
            allTags: without(state.allTags),
            deleteSecondsRemaining: deleteModeSeconds,
          },
          [{ kind: "deleteTag", tag: msg.tag }],
        ];
      }
      if (state.currentTags.includes(msg.tag)) {
        return [{ ...state, currentTags: without(state.currentTags) }, [{ kind: "unsetTag", tag: msg.tag }]];
      }
      return [{ ...state, currentTags: [msg.tag, ...state.currentTags] }, [{ kind: "setTag", tag: msg.tag }]];
    }
    case "fieldChanged":
      return [{ ...state, newTagField: msg.text }, []];
    case "createClicked": {
      if (!canCreate(state)) return [state, []];
      const tag = state.newTagField.trim();
      return [
        { ...state, allTags: [tag, ...state.allTags], currentTags: [tag, ...state.currentTags], newTagField: "" },
        [{ kind: "setTag", tag }],
      ];
    }
    case "deleteClicked":
      if (!canToggleDelete(state)) return [state, []];
      return [{ ...state, deleting: !state.deleting, deleteSecondsRemaining: deleteModeSeconds }, []];
    case "tick": {
      if (!state.deleting) return [state, []];
      const remaining = state.deleteSecondsRemaining - 1;
      return [{ ...state, deleteSecondsRemaining: remaining, deleting: remaining > 0 }, []];
    }
    case "changeFailed":
      return [state, [{ kind: "load" }]];
  }
}

function runner(category: Category, id: string) {
  return (effect: Effect, dispatch: Dispatch<Msg>) => {
    const afterChange = (answer: { ok: boolean }) => {
      if (!answer.ok) dispatch({ kind: "changeFailed" });
    };
    switch (effect.kind) {
      case "load":
        Requests.listTags().then((a) => a.ok && dispatch({ kind: "allTagsLoaded", tags: a.value }));
        Requests.listCategoryTags(category, id).then((a) => a.ok && dispatch({ kind: "currentTagsLoaded", tags: a.value }));
        return;
      case "setTag":
        Requests.setCategoryTag(category, id, effect.tag).then(afterChange);
        return;
      case "unsetTag":
        Requests.deleteCategoryTag(category, id, effect.tag).then(afterChange);
        return;
      case "deleteTag":
        Requests.deleteTag(effect.tag).then(afterChange);
        return;
    }
  };
}

// The button of one tag, as the tags card and the tag filter draw it.
// `pressed`: whether a toggle button is on; undefined for a button that acts at once.
export function tagButton(tag: string, colour: string, icon: string, onClick: () => void, pressed?: boolean) {
  return (
    <button type="button" class={`btn tag-button mb-2 mr-2 btn-${colour}`} aria-pressed={pressed} onClick={onClick}>
      {fa(icon)}
      {nbsp}
      {tag}
    </button>
  );
}

export function view(state: State, dispatch: Dispatch<Msg>) {
  const buttons = sortCaseInsensitive(state.allTags).map((tag) => {
    const click = () => dispatch({ kind: "tagClicked", tag });
    if (state.deleting) return tagButton(tag, "danger", "minus-hexagon", click);
    return state.currentTags.includes(tag)
      ? tagButton(tag, "info", "check-circle", click, true)
      : tagButton(tag, "outline-info", "tag", click, false);
  });
  const creatable = canCreate(state);
  const body = (
    <>
      <div class="row">
        <div class="col">{buttons}</div>
      </div>
      <div class="row">
        <div class="col">
          <div class="form-group">
            <label class="sr-only" for="new-tag">
              New tag
            </label>
            <input
              id="new-tag"
              type="text"
              class="form-control"
              placeholder="New tag"
              disabled={state.deleting}
              value={state.newTagField}
              onInput={(e) => dispatch({ kind: "fieldChanged", text: e.currentTarget.value })}
            />
          </div>
          <div class="form-row">
            <div class="col-6">
              <button
                type="button"
                class={`form-control btn ${state.deleting ? "btn-secondary" : "btn-outline-secondary"}`}
                disabled={!canToggleDelete(state)}
                onClick={() => dispatch({ kind: "deleteClicked" })}
              >
                {state.deleting ? fa("check") : fa("minus-hexagon")}
                {nbsp}Delete
              </button>
            </div>
            <div class="col-6">
              <button
                type="button"
                class={`form-control btn ${creatable ? "btn-success" : "btn-outline-success"}`}
                disabled={!creatable}
                onClick={() => dispatch({ kind: "createClicked" })}
              >
                {fa("plus-hexagon")}
                {nbsp}Create
              </button>
            </div>
          </div>
        </div>
      </div>
    </>
  );
  return card("Tags", body, []);
}

// The card as a component of its own, with its requests and its delete-mode timer; onChange hears
// the item's tags whenever they change (loaded or clicked).
export function Tags({ category, id, onChange }: { category: Category; id: string; onChange?: (tags: string[]) => void }) {
  const [state, dispatch] = useProgram(() => init(category, id), update, runner(category, id));
  useInterval(state.deleting, 1000, () => dispatch({ kind: "tick" }));
  const heard = useRef<string[] | null>(null);
  useEffect(() => {
    if (heard.current === state.currentTags) return;
    heard.current = state.currentTags;
    onChange?.(state.currentTags);
  });
  return view(state, dispatch);
}
