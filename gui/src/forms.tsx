// The pieces of the console's edit forms: fields, the footer with its state text, and the
// number fields' rule.
import type { ComponentChildren } from "preact";
import { fa, nbsp } from "./bsutil";
import { useInterval } from "./program";
import type { Dispatch } from "./program";

export type SaveState = "Unchanged" | "Editing" | "Saving" | "Saved" | "SaveFailed" | "DeleteFailed";

// Where an edit form's record stands: Save waits for it, and a failed load says so.
export type RecordLoad = "Loading" | "Loaded" | "LoadFailed";

// The record as loaded, but for the fields the operator already changed: a late answer never
// overwrites what was typed.
export function keepTouched<T extends object>(loaded: T, current: T, touched: readonly (keyof T)[]): T {
  const merged = { ...loaded };
  for (const field of touched) merged[field] = current[field];
  return merged;
}

export const touch = <F,>(touched: readonly F[], field: F): F[] => (touched.includes(field) ? [...touched] : [...touched, field]);

export function loadFailedAlert(what: string) {
  return (
    <div class="alert alert-danger" role="alert">
      The {what} could not be loaded; reload the page to edit it.
    </div>
  );
}

// A number field: text that is not an integer gives 0.
export const integerOf = (text: string) => (/^\s*-?\d+\s*$/.test(text) ? parseInt(text, 10) : 0);

// The state text of a form footer, announced when it changes (a live region); a pending delete
// confirmation overrides it.
export function stateText(state: SaveState, deleting: boolean) {
  return (
    <span role="status" aria-live="polite">
      {stateWords(state, deleting)}
    </span>
  );
}

function stateWords(state: SaveState, deleting: boolean) {
  if (deleting) return <span class="text-danger">Press again to delete</span>;
  switch (state) {
    case "Saving":
      return <span class="text-primary">Saving...</span>;
    case "Saved":
      return <span class="text-success">Saved</span>;
    case "SaveFailed":
      return <span class="text-danger">Failed to save, please retry</span>;
    case "DeleteFailed":
      return <span class="text-danger">Failed to delete, please retry</span>;
    default:
      return <span />;
  }
}

// The footer of an edit form (device or template): Delete, state text and Save for an existing
// item; state text and Create for a new one.
export function formFooter(
  isNew: boolean,
  state: SaveState,
  deleting: boolean,
  valid: boolean,
  onDelete: () => void,
  onSave: () => void,
): ComponentChildren[] {
  const quiet = state === "Unchanged" || state === "Saved";
  // One save at a time: a double click must not create the item twice.
  const saving = state === "Saving";
  if (isNew) {
    return [
      stateText(state, deleting),
      <button type="button" class="btn btn-success" disabled={quiet || saving || !valid} onClick={onSave}>
        {fa("plus-hexagon")}
        {nbsp}Create
      </button>,
    ];
  }
  return [
    <button type="button" class={`btn ${deleting ? "btn-danger" : "btn-outline-secondary"}`} onClick={onDelete}>
      {fa("minus-hexagon")}
      {nbsp}Delete
    </button>,
    stateText(state, deleting),
    <button type="button" class={`btn ${quiet ? "btn-outline-primary" : "btn-primary"}`} disabled={saving || !valid} onClick={onSave}>
      {fa("check")}
      {nbsp}Save
    </button>,
  ];
}

// A labelled input; `help` is a line of advice below it, which the input names as its description.
export function formField(
  id: string,
  label: string,
  input: { type: string; value: string | number; placeholder?: string; readOnly?: boolean; disabled?: boolean; help?: string },
  onInput: (text: string) => void,
) {
  return (
    <div class="form-group">
      <label for={id}>{label}</label>
      <input
        id={id}
        class="form-control"
        type={input.type}
        value={input.value}
        placeholder={input.placeholder}
        readOnly={input.readOnly}
        disabled={input.disabled}
        aria-describedby={input.help ? `${id}-help` : undefined}
        onInput={(e) => onInput(e.currentTarget.value)}
      />
      {input.help && (
        <small id={`${id}-help`} class="form-text text-muted">
          {input.help}
        </small>
      )}
    </div>
  );
}

// Two-click delete: the first click arms it, a second click while armed deletes, and the timer
// (useDeleteTimer) disarms it two seconds after the first click.
export type DeleteMsg = { kind: "deleteClicked" } | { kind: "deleteTimer" } | { kind: "deleted"; ok: boolean };

// The step of a delete message: `remove` is the effect that deletes, `leave` the one after success.
export function deleteStep<S extends { deleting: boolean; state: SaveState }, E>(
  s: S,
  msg: DeleteMsg,
  remove: E,
  leave: E,
): [S, E[]] {
  switch (msg.kind) {
    case "deleteClicked":
      return s.deleting ? [s, [remove]] : [{ ...s, deleting: true }, []];
    case "deleteTimer":
      return [{ ...s, deleting: false }, []];
    case "deleted":
      return msg.ok ? [s, [leave]] : [{ ...s, state: "DeleteFailed" }, []];
  }
}

export function useDeleteTimer(deleting: boolean, dispatch: Dispatch<DeleteMsg>) {
  useInterval(deleting, 2000, () => dispatch({ kind: "deleteTimer" }));
}
