// The pieces of the console's edit forms: fields, the footer with its state text, and the
// number fields' rule.
import type { ComponentChildren } from "preact";
import { fa, nbsp } from "./bsutil";

export type SaveState = "Unchanged" | "Editing" | "Saving" | "Saved" | "SaveFailed" | "DeleteFailed";

// A number field: text that is not an integer gives 0.
export const integerOf = (text: string) => (/^\s*-?\d+\s*$/.test(text) ? parseInt(text, 10) : 0);

// The state text of a form footer; a pending delete confirmation overrides it.
export function stateText(state: SaveState, deleting: boolean) {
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
  if (isNew) {
    return [
      stateText(state, deleting),
      <button type="button" class="btn btn-success" disabled={quiet || !valid} onClick={onSave}>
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
    <button type="button" class={`btn ${quiet ? "btn-outline-primary" : "btn-primary"}`} disabled={!valid} onClick={onSave}>
      {fa("check")}
      {nbsp}Save
    </button>,
  ];
}

export function formField(
  id: string,
  label: string,
  input: { type: string; value: string | number; placeholder?: string; readOnly?: boolean; disabled?: boolean },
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
        onInput={(e) => onInput(e.currentTarget.value)}
      />
    </div>
  );
}

