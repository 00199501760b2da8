// The template editor: a template's fields, its tags, the devices it applies to, and a live
// preview of the configuration the server renders with it.
import { card, displayh1Back, renderDeviceLabel, sortCaseInsensitiveBy } from "../bsutil";
import { renderValue } from "../components/config_tree";
import { deviceDiff, impactCard } from "../components/impact";
import type { Diffs } from "../components/impact";
import { RecentChanges } from "../components/recent_changes";
import { RolloutCard } from "../components/rollout";
import { Tags } from "../components/tags";
import { Versions } from "../components/versions";
import { deviceLink } from "../main/pages";
import { useInterval, useProgram } from "../program";
import type { Dispatch } from "../program";
import type { AnyValue } from "../requests/decode";
import * as Requests from "../requests/requests";
import type { Device, Impact, Template } from "../requests/records";
import { deleteStep, formField, formFooter, integerOf, keepTouched, loadFailedAlert, touch, useDeleteTimer } from "../forms";
import type { DeleteMsg, RecordLoad, SaveState } from "../forms";
import { templateName } from "./templates";

export type Preview = { kind: "NoPreview" } | { kind: "Error"; text: string } | { kind: "Configuration"; value: AnyValue };

export type State = {
  editing: "New" | "Existing";
  record: RecordLoad;
  touched: Field[];
  state: SaveState;
  deleting: boolean;
  template: Template;
  textEntered: boolean;
  savedLabel: string;
  preview: Preview;
  previewDeviceID: string;
  previewDirty: boolean;
  placeholders: [string, string];
  matchingDevices: Device[];
  // The numbers of the latest preview and device-list requests: only their answers are shown (a
  // slower earlier one would show text the operator already changed).
  previewRequest: number;
  matchingRequest: number;
  // The template whose tags the tags card shows: started once the template is loaded or created.
  tagsFor: number | null;
  // What saving the template as it stands would do (existing templates), worked out with each
  // preview; a destructive one is saved on a second press (confirming).
  impact: Impact | null;
  impactError: string;
  impactRequest: number;
  saveWhenWorkedOut: boolean; // Save was pressed before the impact of the text shown came
  confirming: boolean;
  diffs: Diffs;
  // Moved by every change saved here (fields, tags, a restore): the cards that read the trail and
  // the tags start again.
  epoch: number;
};

export type Field = "label" | "priority" | "key" | "op" | "template";

export type Msg =
  | { kind: "templateLoaded"; template: Template }
  | { kind: "templateLoadFailed"; error: string }
  | { kind: "fieldChanged"; field: Field; text: string }
  | { kind: "previewTick" }
  | { kind: "previewAnswered"; request: number; deviceID: string; configuration: AnyValue }
  | { kind: "previewFailed"; request: number; error: string }
  | { kind: "tagsChanged"; tags: string[] }
  | { kind: "matchingLoaded"; request: number; devices: Device[] }
  | { kind: "saveClicked" }
  | { kind: "saved"; id: number; label: string }
  | { kind: "saveFailed" }
  | { kind: "impactAnswered"; request: number; impact: Impact }
  | { kind: "impactFailed"; request: number; error: string }
  | { kind: "diffToggled"; deviceID: string }
  | { kind: "diffLoaded"; deviceID: string; impact: Impact | null }
  | { kind: "versionRestored"; template: Template }
  | { kind: "rolloutEnded" }
  | DeleteMsg;

export type Effect =
  | { kind: "load"; id: number }
  | { kind: "preview"; request: number; template: Template }
  | { kind: "listMatching"; request: number; tags: string[] }
  | { kind: "save"; template: Template }
  | { kind: "impact"; request: number; template: Template }
  | { kind: "loadDiff"; deviceID: string; template: Template }
  | { kind: "delete"; id: number }
  | { kind: "goToTemplates" };

export const suggestions: [string, string][] = [
  ["options.natEnabled", "true"],
  ["options.upgradeToPreReleases", "true"],
];

export const newTemplate = (): Template => ({ id: 0, priority: 100, label: "", key: "", op: "set" });

// random picks the placeholder suggestion: below 0.5 the first, otherwise the second.
export function init(id: number, random: number): [State, Effect[]] {
  const state: State = {
    editing: id === 0 ? "New" : "Existing",
    record: id === 0 ? "Loaded" : "Loading",
    touched: [],
    state: "Unchanged",
    deleting: false,
    template: { ...newTemplate(), id },
    textEntered: false,
    savedLabel: "",
    preview: { kind: "NoPreview" },
    previewDeviceID: "",
    previewDirty: false,
    placeholders: suggestions[random < 0.5 ? 0 : 1],
    matchingDevices: [],
    previewRequest: 0,
    matchingRequest: 0,
    tagsFor: null,
    impact: null,
    impactError: "",
    impactRequest: 0,
    saveWhenWorkedOut: false,
    confirming: false,
    diffs: new Map(),
    epoch: 0,
  };
  return [state, id === 0 ? [] : [{ kind: "load", id }]];
}

// A key, and for "set" a text that was entered (or loaded).
export const isValid = (s: State) =>
  s.record === "Loaded" && s.template.key !== "" && (s.template.op !== "set" || s.textEntered);

function withField(t: Template, field: Field, text: string): Template {
  return field === "priority" ? { ...t, priority: integerOf(text) } : { ...t, [field]: text };
}

// The configuration preview and, for a stored template, the impact of saving it.
function preview(s: State, template: Template): [State, Effect[]] {
  const request = s.previewRequest + 1;
  const next: State = { ...s, previewRequest: request, previewDirty: false };
  const effects: Effect[] = [{ kind: "preview", request, template }];
  if (s.editing === "Existing" && template.key !== "") {
    next.impactRequest = s.impactRequest + 1;
    next.diffs = new Map();
    effects.push({ kind: "impact", request: next.impactRequest, template });
  }
  return [next, effects];
}

// Saves unless the change is destructive and not yet confirmed.
function saveChecked(s: State): [State, Effect[]] {
  if (s.impact?.destructive && !s.confirming) return [{ ...s, confirming: true, saveWhenWorkedOut: false }, []];
  return [{ ...s, state: "Saving", confirming: false, saveWhenWorkedOut: false }, [{ kind: "save", template: s.template }]];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "templateLoaded": {
      const template = keepTouched(msg.template, s.template, s.touched);
      return preview(
        {
          ...s,
          template,
          record: "Loaded",
          state: s.touched.length ? s.state : "Unchanged",
          savedLabel: msg.template.label,
          textEntered: true,
          tagsFor: msg.template.id,
        },
        template,
      );
    }
    case "templateLoadFailed":
      return [{ ...s, record: "LoadFailed" }, []];
    case "fieldChanged": {
      const template = withField(s.template, msg.field, msg.text);
      const dirty = msg.field === "key" || msg.field === "op" || msg.field === "template";
      return [
        {
          ...s,
          template,
          touched: touch(s.touched, msg.field),
          state: "Editing",
          textEntered: s.textEntered || msg.field === "template",
          previewDirty: s.previewDirty || dirty,
          confirming: false,
        },
        [],
      ];
    }
    case "previewTick":
      return s.previewDirty ? preview(s, s.template) : [s, []];
    case "previewAnswered":
      if (msg.request !== s.previewRequest) return [s, []];
      return [{ ...s, preview: { kind: "Configuration", value: msg.configuration }, previewDeviceID: msg.deviceID }, []];
    case "previewFailed":
      if (msg.request !== s.previewRequest) return [s, []];
      return [{ ...s, preview: { kind: "Error", text: msg.error }, previewDeviceID: "" }, []];
    case "tagsChanged": {
      // Without tags the template applies to no device: nothing to ask.
      const request = s.matchingRequest + 1;
      if (msg.tags.length === 0) return [{ ...s, matchingRequest: request, matchingDevices: [] }, []];
      return [{ ...s, matchingRequest: request }, [{ kind: "listMatching", request, tags: msg.tags }]];
    }
    case "versionRestored": {
      // What was typed gives way to the version restored.
      const restored: State = {
        ...s,
        template: msg.template,
        touched: [],
        state: "Saved",
        savedLabel: msg.template.label,
        textEntered: true,
        confirming: false,
        epoch: s.epoch + 1,
      };
      return preview(restored, restored.template);
    }
    case "rolloutEnded":
      // Its last wave, or a rollback after it, stored the template anew: read it again.
      return [{ ...s, epoch: s.epoch + 1 }, [{ kind: "load", id: s.template.id }]];
    case "matchingLoaded":
      if (msg.request !== s.matchingRequest) return [s, []];
      return [{ ...s, matchingDevices: msg.devices }, []];
    case "saveClicked": {
      if (s.state === "Saving" || !isValid(s)) return [s, []];
      if (s.editing === "New") return [{ ...s, state: "Saving" }, [{ kind: "save", template: s.template }]];
      // The impact of what is typed first: a text not yet worked out may be destructive.
      if (s.previewDirty || s.impact === null) {
        const [next, effects] = preview(s, s.template);
        return [{ ...next, saveWhenWorkedOut: true }, effects];
      }
      return saveChecked(s);
    }
    case "impactAnswered": {
      if (msg.request !== s.impactRequest) return [s, []];
      const next = { ...s, impact: msg.impact, impactError: "" };
      return s.saveWhenWorkedOut ? saveChecked(next) : [next, []];
    }
    case "impactFailed":
      if (msg.request !== s.impactRequest) return [s, []];
      return [{ ...s, impact: null, impactError: msg.error.trim(), saveWhenWorkedOut: false }, []];
    case "diffToggled": {
      const diffs = new Map(s.diffs);
      if (diffs.delete(msg.deviceID)) return [{ ...s, diffs }, []];
      diffs.set(msg.deviceID, "loading");
      return [{ ...s, diffs }, [{ kind: "loadDiff", deviceID: msg.deviceID, template: s.template }]];
    }
    case "diffLoaded": {
      if (s.diffs.get(msg.deviceID) !== "loading") return [s, []];
      const diffs = new Map(s.diffs);
      const device = msg.impact?.devices.find((d) => d.deviceID === msg.deviceID);
      if (device) {
        diffs.set(msg.deviceID, deviceDiff(device));
      } else {
        diffs.delete(msg.deviceID);
      }
      return [{ ...s, diffs }, []];
    }
    case "saved": {
      // What is shown now is what the devices get: the impact is worked out again (none left).
      const saved: State = {
        ...s,
        editing: "Existing",
        state: "Saved",
        savedLabel: msg.label,
        template: { ...s.template, id: msg.id },
        tagsFor: msg.id,
        epoch: s.epoch + 1,
      };
      return preview(saved, saved.template);
    }
    case "saveFailed":
      return [{ ...s, state: "SaveFailed" }, []];
    case "deleteClicked":
    case "deleteTimer":
    case "deleted":
      return deleteStep<State, Effect>(s, msg, { kind: "delete", id: s.template.id }, { kind: "goToTemplates" });
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "load":
      Requests.getTemplate(effect.id).then((a) =>
        dispatch(a.ok ? { kind: "templateLoaded", template: a.value } : { kind: "templateLoadFailed", error: a.error }),
      );
      return;
    case "preview": {
      const request = effect.request;
      Requests.previewTemplate(effect.template).then((a) =>
        dispatch(
          a.ok
            ? { kind: "previewAnswered", request, deviceID: a.value.deviceID, configuration: a.value.configuration }
            : { kind: "previewFailed", request, error: a.error },
        ),
      );
      return;
    }
    case "listMatching": {
      const request = effect.request;
      Requests.listDevices(effect.tags).then((a) => a.ok && dispatch({ kind: "matchingLoaded", request, devices: a.value }));
      return;
    }
    case "save": {
      const label = effect.template.label;
      Requests.setTemplate(effect.template).then((a) =>
        dispatch(a.ok ? { kind: "saved", id: a.value.id, label } : { kind: "saveFailed" }),
      );
      return;
    }
    case "delete":
      Requests.deleteTemplate(effect.id).then((a) => dispatch({ kind: "deleted", ok: a.ok }));
      return;
    case "impact": {
      const request = effect.request;
      Requests.templateImpact(effect.template).then((a) =>
        dispatch(a.ok ? { kind: "impactAnswered", request, impact: a.value } : { kind: "impactFailed", request, error: a.error }),
      );
      return;
    }
    case "loadDiff":
      Requests.templateImpact(effect.template, effect.deviceID).then((a) =>
        dispatch({ kind: "diffLoaded", deviceID: effect.deviceID, impact: a.ok ? a.value : null }),
      );
      return;
    case "goToTemplates":
      window.location.hash = "#templates";
      return;
  }
}

export function matchingText(count: number): string {
  if (count === 0) return "The template doesn't currently apply to any devices. Add some tags!";
  if (count === 1) return "The template applies to the following device:";
  return `The template applies to the following ${count} devices:`;
}

function title(s: State) {
  const name =
    s.editing === "New" ? (
      "New Template"
    ) : (
      <>Template {s.savedLabel ? <i>"{s.savedLabel}"</i> : <i>{templateName({ id: s.template.id, label: "" })}</i>}</>
    );
  return displayh1Back("#templates", name);
}

function formCard(s: State, dispatch: Dispatch<Msg>) {
  const change = (field: Field) => (text: string) => dispatch({ kind: "fieldChanged", field, text });
  const t = s.template;
  const form = (
    <form onSubmit={(e) => e.preventDefault()}>
      <div class="form-row">
        <div class="col-md-6">
          {formField("template-label", "Label", { type: "text", value: t.label, placeholder: "Give the template a descriptive label" }, change("label"))}
        </div>
        <div class="col-md-6">{formField("template-priority", "Priority", { type: "number", value: t.priority }, change("priority"))}</div>
      </div>
      <div class="form-row">
        <div class="col-md-6">
          {formField("template-key", "Key", { type: "text", value: t.key, placeholder: s.placeholders[0] }, change("key"))}
        </div>
        <div class="col-md-6">
          <div class="form-group">
            <label for="template-op">Operation</label>
            <select id="template-op" class="form-control" value={t.op} onChange={(e) => change("op")(e.currentTarget.value)}>
              <option value="set">Set</option>
              <option value="remove">Remove</option>
            </select>
          </div>
        </div>
      </div>
      <div class="form-group">
        <label for="template-text">Template</label>
        <textarea
          id="template-text"
          class="form-control text-monospace"
          rows={5}
          placeholder={s.placeholders[1]}
          disabled={t.op === "remove"}
          value={t.template ?? ""}
          onInput={(e) => change("template")(e.currentTarget.value)}
        />
      </div>
    </form>
  );
  return card(
    s.editing === "New" ? "New Template" : "Edit Template",
    <>
      {s.record === "LoadFailed" && loadFailedAlert("template")}
      {form}
    </>,
    formFooter(
      s.editing === "New",
      s.state,
      s.deleting,
      isValid(s),
      () => dispatch({ kind: "deleteClicked" }),
      () => dispatch({ kind: "saveClicked" }),
    ),
  );
}

function previewCard(s: State) {
  const devices = sortCaseInsensitiveBy(s.matchingDevices, (d) => d.label || d.deviceID);
  let preview = null;
  if (s.preview.kind === "Error") preview = <pre class="text-danger">{s.preview.text}</pre>;
  if (s.preview.kind === "Configuration") preview = <div class="js">{renderValue(s.preview.value)}</div>;
  return card(
    "Preview",
    <>
      <h5>Matching Devices</h5>
      <p>{matchingText(devices.length)}</p>
      {devices.length > 0 && (
        <table class="table table-sm">
          <tbody>
            {devices.map((d) => (
              <tr>
                <td>
                  <a href={deviceLink(d.deviceID)}>{renderDeviceLabel(d)}</a>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h5>Configuration Preview</h5>
      {s.previewDeviceID !== "" && <p class="small text-muted">Applied to device {s.previewDeviceID}</p>}
      {preview}
    </>,
    [],
  );
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  const existing = s.editing === "Existing";
  return (
    <>
      {title(s)}
      <div class="row">
        <div class="col-lg-8">
          {formCard(s, dispatch)}
          {existing && impactCard(s.impact, s.impactError, s.confirming, s.diffs, (deviceID) => dispatch({ kind: "diffToggled", deviceID }))}
          {existing && s.tagsFor !== null && (
            <RolloutCard
              key={s.tagsFor}
              template={s.template}
              valid={isValid(s)}
              destructive={s.impact?.destructive ?? false}
              onEnded={() => dispatch({ kind: "rolloutEnded" })}
            />
          )}
          {existing && previewCard(s)}
        </div>
        <div class="col-lg-4">
          {s.tagsFor !== null && (
            <Tags
              key={`${s.tagsFor}:${s.epoch}`}
              category="templates"
              id={String(s.tagsFor)}
              onChange={(tags) => dispatch({ kind: "tagsChanged", tags })}
            />
          )}
          {s.tagsFor !== null && (
            <Versions
              key={`${s.tagsFor}:${s.epoch}`}
              id={s.tagsFor}
              onRestored={(template) => dispatch({ kind: "versionRestored", template })}
            />
          )}
          {s.tagsFor !== null && <RecentChanges key={`${s.tagsFor}:${s.epoch}`} target={String(s.tagsFor)} />}
        </div>
      </div>
    </>
  );
}

export function TemplatePage({ id }: { id: number }) {
  const [state, dispatch] = useProgram(() => init(id, Math.random()), update, run);
  useInterval(state.previewDirty, 1000, () => dispatch({ kind: "previewTick" }));
  useDeleteTimer(state.deleting, dispatch);
  return view(state, dispatch);
}
