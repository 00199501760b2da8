// The folder page: one shared folder across the fleet (files and bytes each device has and
// needs), and its friendly label.
import { bytes, card, displayh1Back, fa, nbsp, number, renderDeviceLabel } from "../bsutil";
import { deviceLink } from "../main/pages";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Device, FolderLabel, FolderStatus } from "../requests/records";
import { formField, loadFailedAlert, stateText } from "../forms";
import type { RecordLoad, SaveState } from "../forms";

export type State = {
  folderID: string;
  label: string;
  savedLabel: string;
  state: Exclude<SaveState, "DeleteFailed">;
  record: RecordLoad;
  folderStatus: FolderStatus[];
  devices: Device[];
};

export type Msg =
  | { kind: "labelsLoaded"; labels: FolderLabel[] }
  | { kind: "labelsLoadFailed" }
  | { kind: "statusLoaded"; status: FolderStatus[] }
  | { kind: "devicesLoaded"; devices: Device[] }
  | { kind: "labelChanged"; text: string }
  | { kind: "saveClicked" }
  | { kind: "saved"; ok: boolean; label: string };

export type Effect = { kind: "load"; folderID: string } | { kind: "save"; folderID: string; label: string };

export function init(folderID: string): [State, Effect[]] {
  return [
    { folderID, label: "", savedLabel: "", state: "Unchanged", record: "Loading", folderStatus: [], devices: [] },
    [{ kind: "load", folderID }],
  ];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "labelsLoaded": {
      const label = msg.labels.find((l) => l.folder === s.folderID)?.label ?? "";
      // A label the operator typed meanwhile stays.
      return [{ ...s, label: s.state === "Editing" ? s.label : label, savedLabel: label, record: "Loaded" }, []];
    }
    case "labelsLoadFailed":
      return [{ ...s, record: "LoadFailed" }, []];
    case "statusLoaded":
      return [{ ...s, folderStatus: msg.status }, []];
    case "devicesLoaded":
      return [{ ...s, devices: msg.devices }, []];
    case "labelChanged":
      return [{ ...s, label: msg.text, state: "Editing" }, []];
    case "saveClicked":
      if (!canSave(s)) return [s, []];
      return [{ ...s, state: "Saving" }, [{ kind: "save", folderID: s.folderID, label: s.label }]];
    case "saved":
      return msg.ok ? [{ ...s, state: "Saved", savedLabel: msg.label }, []] : [{ ...s, state: "SaveFailed" }, []];
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "load":
      Requests.listFolderLabels().then((a) => dispatch(a.ok ? { kind: "labelsLoaded", labels: a.value } : { kind: "labelsLoadFailed" }));
      Requests.listFolderStatus(effect.folderID).then((a) => a.ok && dispatch({ kind: "statusLoaded", status: a.value }));
      Requests.listDevices().then((a) => a.ok && dispatch({ kind: "devicesLoaded", devices: a.value }));
      return;
    case "save":
      Requests.setFolderLabel(effect.label, effect.folderID).then((a) =>
        dispatch({ kind: "saved", ok: a.ok, label: effect.label }),
      );
      return;
  }
}

export const canSave = (s: State) => s.record === "Loaded" && s.state !== "Saving";

// One row per device, sorted by the device's label or ID as plain text (upper case first).
export function statusRows(s: State) {
  const devices = new Map(s.devices.map((d) => [d.deviceID, d]));
  const rows = s.folderStatus.map((status) => {
    const device = devices.get(status.device);
    return { status, device: device ?? { deviceID: status.device }, key: device?.label || status.device };
  });
  return rows.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  const quiet = s.state === "Unchanged" || s.state === "Saved";
  return (
    <div class="row">
      <div class="col-12">
        {displayh1Back(
          "#dashboard",
          <>
            Folder <i>{s.savedLabel ? `"${s.savedLabel}"` : s.folderID}</i>
          </>,
        )}
        {card(
          "Edit Folder Label",
          <form onSubmit={(e) => e.preventDefault()}>
            {s.record === "LoadFailed" && loadFailedAlert("folder's label")}
            <div class="form-row">
              <div class="col-md-6">
                {formField("folder-id", "Folder ID", { type: "text", value: s.folderID, readOnly: true }, () => undefined)}
              </div>
              <div class="col-md-6">
                {formField("folder-label", "Label", { type: "text", value: s.label, placeholder: "Friendly label" }, (text) =>
                  dispatch({ kind: "labelChanged", text }),
                )}
              </div>
            </div>
          </form>,
          [
            stateText(s.state, false),
            <button
              type="button"
              class={`btn ${quiet ? "btn-outline-primary" : "btn-primary"}`}
              disabled={!canSave(s)}
              onClick={() => dispatch({ kind: "saveClicked" })}
            >
              {fa("check")}
              {nbsp}Save
            </button>,
          ],
        )}
        {card(
          "Per Device Status",
          <table class="table table-sm table-no-top-border">
            <thead>
              <tr>
                <th>Device</th>
                <th class="text-right">Has Files</th>
                <th class="text-right">Has Bytes</th>
                <th class="text-right">Needs Files</th>
                <th class="text-right">Needs Bytes</th>
              </tr>
            </thead>
            <tbody>
              {statusRows(s).map(({ status, device }) => (
                <tr>
                  <td>
                    <a href={deviceLink(device.deviceID)}>{renderDeviceLabel(device)}</a>
                  </td>
                  <td class="text-right">{number(status.localFiles)}</td>
                  <td class="text-right">{bytes(status.localBytes)}</td>
                  <td class="text-right">{number(status.needFiles)}</td>
                  <td class="text-right">{bytes(status.needBytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>,
          [],
        )}
      </div>
    </div>
  );
}

export function FolderPage({ id }: { id: string }) {
  const [state, dispatch] = useProgram(() => init(id), update, run);
  return view(state, dispatch);
}
