// The tags card: an item (device or template) gets and loses tags, tags are created, and in delete
// mode removed from the server altogether. Lists change before the server answers; a failed
// change reloads both from the server. A template's tag is changed once the impact of the change
// is known: at once when it takes nothing away from devices, else on a second press.
import { useEffect, useRef } from "preact/hooks";
import { card, fa, nbsp, sortCaseInsensitive } from "../bsutil";
import { useInterval, useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Category } from "../requests/requests";
import { impactText } from "./impact";

export type State = {
  category: Category;
  id: string;
  currentTags: string[];
  allTags: string[];
  newTagField: string;
  deleting: boolean;
  deleteSecondsRemaining: number;
  // A template's tag change waiting for its impact (checking), or for a second press (pending,
  // with what it would do).
  checking: string | null;
  pending: { tag: string; text: string } | null;
};

export type Msg =
  | { kind: "allTagsLoaded"; tags: string[] }
  | { kind: "currentTagsLoaded"; tags: string[] }
  | { kind: "tagClicked"; tag: string }
  | { kind: "fieldChanged"; text: string }
  | { kind: "createClicked" }
  | { kind: "deleteClicked" }
  | { kind: "tick" }
  | { kind: "changeFailed" }
  | { kind: "impactChecked"; tag: string; destructive: boolean; text: string };

export type Effect =
  | { kind: "load" }
  | { kind: "setTag"; tag: string }
  | { kind: "unsetTag"; tag: string }
  | { kind: "deleteTag"; tag: string }
  | { kind: "checkImpact"; tag: string; tags: string[] };

const deleteModeSeconds = 5;

export function init(category: Category, id: string): [State, Effect[]] {
  return [
    {
      category,
      id,
      currentTags: [],
      allTags: [],
      newTagField: "",
      deleting: false,
      deleteSecondsRemaining: 0,
      checking: null,
      pending: null,
    },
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

// The tag set or taken away, before the server answers.
function toggled(state: State, tag: string): [State, Effect[]] {
  if (state.currentTags.includes(tag)) {
    return [{ ...state, currentTags: state.currentTags.filter((t) => t !== tag) }, [{ kind: "unsetTag", tag }]];
  }
  return [
    { ...state, currentTags: [tag, ...state.currentTags], allTags: state.allTags.includes(tag) ? state.allTags : [tag, ...state.allTags] },
    [{ kind: "setTag", tag }],
  ];
}

// A template's tag change asks for its impact first.
function checked(state: State, tag: string): [State, Effect[]] {
  const tags = state.currentTags.includes(tag) ? state.currentTags.filter((t) => t !== tag) : [...state.currentTags, tag];
  return [{ ...state, checking: tag, pending: null }, [{ kind: "checkImpact", tag, tags }]];
}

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
      if (state.category === "templates" && state.pending?.tag !== msg.tag) return checked(state, msg.tag);
      return toggled({ ...state, pending: null }, msg.tag);
    }
    case "impactChecked": {
      if (state.checking !== msg.tag) return [state, []];
      const done = { ...state, checking: null };
      if (!msg.destructive) return toggled({ ...done, pending: null }, msg.tag);
      return [{ ...done, pending: { tag: msg.tag, text: msg.text } }, []];
    }
    case "fieldChanged":
      return [{ ...state, newTagField: msg.text }, []];
    case "createClicked": {
      if (!canCreate(state)) return [state, []];
      const tag = state.newTagField.trim();
      // Shown at once, so that a change waiting for a second press has its button.
      if (state.category === "templates") return checked({ ...state, newTagField: "", allTags: [tag, ...state.allTags] }, tag);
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
      case "checkImpact": {
        const tag = effect.tag;
        Requests.tagsImpact(Number(id), effect.tags).then((a) =>
          dispatch(
            a.ok
              ? { kind: "impactChecked", tag, destructive: a.value.destructive, text: `${impactText(a.value)}.` }
              : { kind: "impactChecked", tag, destructive: true, text: `Its impact could not be worked out: ${a.error.trim()}.` },
          ),
        );
        return;
      }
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
      {state.pending && (
        <div class="alert alert-danger small" role="alert">
          {state.pending.text} Press “{state.pending.tag}” again to go ahead.
        </div>
      )}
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
