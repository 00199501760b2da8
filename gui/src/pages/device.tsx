// The device page: a device's registration (edit, create, two-click delete), its tags, its status
// as last polled, and how its configuration drifts between the stages.
import type { ComponentChildren } from "preact";
import { ago, bytes, card, displayh1Back, percentage, shortDeviceID } from "../bsutil";
import { deleteStep, formField, formFooter, integerOf, keepTouched, loadFailedAlert, touch, useDeleteTimer } from "../forms";
import type { DeleteMsg, RecordLoad, SaveState } from "../forms";
import { driftCard, stages } from "../components/drift";
import { FiringRules } from "../components/firing_rules";
import { RecentChanges } from "../components/recent_changes";
import type { Configs, Stage } from "../components/drift";
import { Tags } from "../components/tags";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Device, DeviceConfig, DeviceState, DeviceStatus, DeviceVersion } from "../requests/records";

export type State = {
  editing: "New" | "Existing";
  record: RecordLoad;
  touched: Field[];
  state: SaveState;
  deleting: boolean;
  device: Device;
  savedLabel: string;
  status?: DeviceStatus;
  version?: DeviceVersion;
  polled?: DeviceState; // what the pollers last found: online, or the error
  configs: Configs;
};

export type Field = "deviceID" | "apiAddress" | "apiPort" | "apiKey" | "label";

export type Msg =
  | { kind: "deviceLoaded"; device: Device }
  | { kind: "deviceLoadFailed"; error: string }
  | { kind: "statusLoaded"; status: DeviceStatus }
  | { kind: "versionLoaded"; version: DeviceVersion }
  | { kind: "polledLoaded"; polled: DeviceState }
  | { kind: "configLoaded"; stage: Stage; config: DeviceConfig }
  | { kind: "fieldChanged"; field: Field; text: string }
  | { kind: "saveClicked" }
  | { kind: "saved"; ok: boolean }
  | DeleteMsg;

export type Effect =
  | { kind: "load"; id: string }
  | { kind: "save"; device: Device }
  | { kind: "delete"; id: string }
  | { kind: "goToDevices" };

export const newDevice = (): Device => ({ deviceID: "", apiKey: "", apiPort: 8384 });

function existing(id: string): [State, Effect[]] {
  return [
    {
      editing: "Existing",
      record: "Loading",
      touched: [],
      state: "Unchanged",
      deleting: false,
      device: { ...newDevice(), deviceID: id },
      savedLabel: "",
      configs: {},
    },
    [{ kind: "load", id }],
  ];
}

// "new" opens an empty form; any other ID is an existing device.
export function init(id: string): [State, Effect[]] {
  if (id === "new") {
    return [
      { editing: "New", record: "Loaded", touched: [], state: "Unchanged", deleting: false, device: newDevice(), savedLabel: "", configs: {} },
      [],
    ];
  }
  return existing(id);
}

function withField(device: Device, field: Field, text: string): Device {
  switch (field) {
    case "apiPort":
      return { ...device, apiPort: integerOf(text) };
    case "apiAddress":
    case "label":
      return { ...device, [field]: text === "" ? undefined : text };
    default:
      return { ...device, [field]: text };
  }
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "deviceLoaded": {
      const device = keepTouched(msg.device, s.device, s.touched);
      return [
        { ...s, device, record: "Loaded", state: s.touched.length ? s.state : "Unchanged", savedLabel: msg.device.label ?? "" },
        [],
      ];
    }
    case "deviceLoadFailed":
      return [{ ...s, record: "LoadFailed" }, []];
    case "statusLoaded":
      return [{ ...s, status: msg.status }, []];
    case "versionLoaded":
      return [{ ...s, version: msg.version }, []];
    case "polledLoaded":
      return [{ ...s, polled: msg.polled }, []];
    case "configLoaded":
      return [{ ...s, configs: { ...s.configs, [msg.stage]: msg.config } }, []];
    case "fieldChanged":
      return [{ ...s, device: withField(s.device, msg.field, msg.text), touched: touch(s.touched, msg.field), state: "Editing" }, []];
    case "saveClicked":
      if (s.state === "Saving" || s.record !== "Loaded") return [s, []];
      return [{ ...s, state: "Saving" }, [{ kind: "save", device: s.device }]];
    case "saved":
      if (!msg.ok) return [{ ...s, state: "SaveFailed" }, []];
      if (s.editing === "New") return existing(s.device.deviceID);
      return [{ ...s, state: "Saved", savedLabel: s.device.label ?? "" }, []];
    case "deleteClicked":
    case "deleteTimer":
    case "deleted":
      return deleteStep<State, Effect>(s, msg, { kind: "delete", id: s.device.deviceID }, { kind: "goToDevices" });
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "load": {
      const id = effect.id;
      Requests.getDevice(id).then((a) =>
        dispatch(a.ok ? { kind: "deviceLoaded", device: a.value } : { kind: "deviceLoadFailed", error: a.error }),
      );
      Requests.getDeviceStatus(id).then((a) => a.ok && dispatch({ kind: "statusLoaded", status: a.value }));
      Requests.getDeviceVersion(id).then((a) => a.ok && dispatch({ kind: "versionLoaded", version: a.value }));
      Requests.getDeviceState(id).then((a) => a.ok && a.value.length === 1 && dispatch({ kind: "polledLoaded", polled: a.value[0] }));
      for (const stage of stages) {
        Requests.getDeviceConfig(id, stage).then((a) => a.ok && dispatch({ kind: "configLoaded", stage, config: a.value }));
      }
      return;
    }
    case "save":
      Requests.setDevice(effect.device).then((a) => dispatch({ kind: "saved", ok: a.ok }));
      return;
    case "delete":
      Requests.deleteDevice(effect.id).then((a) => dispatch({ kind: "deleted", ok: a.ok }));
      return;
    case "goToDevices":
      window.location.hash = "#devices";
      return;
  }
}

function title(s: State) {
  const name =
    s.editing === "New" ? (
      "New Device"
    ) : (
      <>
        Device {s.savedLabel ? <i>"{s.savedLabel}"</i> : <small>{shortDeviceID(s.device.deviceID)}</small>}
      </>
    );
  return displayh1Back("#devices", name);
}

export function formCard(s: State, dispatch: Dispatch<Msg>) {
  const change = (field: Field) => (text: string) => dispatch({ kind: "fieldChanged", field, text });
  const d = s.device;
  const form = (
    <form onSubmit={(e) => e.preventDefault()}>
      {formField("device-id", "Device ID", { type: "text", value: d.deviceID, readOnly: s.editing === "Existing" }, change("deviceID"))}
      <div class="form-row">
        <div class="col-md-6">
          {formField("device-address", "API Address", { type: "text", value: d.apiAddress ?? "", placeholder: "dynamic" }, change("apiAddress"))}
        </div>
        <div class="col-md-6">{formField("device-port", "API Port", { type: "number", value: d.apiPort }, change("apiPort"))}</div>
      </div>
      <div class="form-row">
        <div class="col-md-6">{formField("device-key", "API Key", { type: "text", value: d.apiKey }, change("apiKey"))}</div>
        <div class="col-md-6">{formField("device-label", "Label", { type: "text", value: d.label ?? "" }, change("label"))}</div>
      </div>
    </form>
  );
  return card(
    s.editing === "New" ? "New Device" : "Edit Device",
    <>
      {s.record === "LoadFailed" && loadFailedAlert("device")}
      {form}
    </>,
    formFooter(
      s.editing === "New",
      s.state,
      s.deleting,
      s.record === "Loaded",
      () => dispatch({ kind: "deleteClicked" }),
      () => dispatch({ kind: "saveClicked" }),
    ),
  );
}

// A time as the page shows it: exact, and how long ago.
const seenAt = (time: string) => `${new Date(time).toLocaleString()} (${ago(Date.parse(time), Date.now())})`;

// An offline device's last error, and when it was last reached.
export function offlineAlert(polled: DeviceState | undefined) {
  if (!polled || polled.online || !polled.error) return null;
  return (
    <div class="alert alert-danger" role="alert">
      Offline: {polled.error}. Last reached: {polled.lastSeen ? seenAt(polled.lastSeen) : "never"}.
    </div>
  );
}

export function statusCard(status: DeviceStatus, version: DeviceVersion) {
  const row = (name: string, value: ComponentChildren) => (
    <tr>
      <th>{name}</th>
      <td>{value}</td>
    </tr>
  );
  return card(
    "Device Status",
    <table class="table table-sm table-no-top-border">
      <tbody>
        {row(
          "Version:",
          <>
            {version.version}
            <span class="text-muted"> ({version.codename})</span>
          </>,
        )}
        {row("Platform:", `${version.os}/${version.arch}`)}
        {row("CPU Usage:", percentage(status.cpuPercent))}
        {row("RAM Usage:", bytes(status.alloc + status.sys))}
        {status.updatedAt && row("Polled:", seenAt(status.updatedAt))}
      </tbody>
    </table>,
    [],
  );
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  return (
    <>
      {title(s)}
      <div class="row">
        <div class="col-lg-8">
          {formCard(s, dispatch)}
          {offlineAlert(s.polled)}
          {s.status && s.version && statusCard(s.status, s.version)}
          {s.editing === "Existing" && driftCard(s.configs)}
        </div>
        <div class="col-lg-4">
          {s.editing === "Existing" && <FiringRules key={s.device.deviceID} deviceID={s.device.deviceID} />}
          {s.editing === "Existing" && <Tags key={s.device.deviceID} category="devices" id={s.device.deviceID} />}
          {s.editing === "Existing" && <RecentChanges key={s.device.deviceID} target={s.device.deviceID} />}
        </div>
      </div>
    </>
  );
}

export function DevicePage({ id }: { id: string }) {
  const [state, dispatch] = useProgram(() => init(id), update, run);
  useDeleteTimer(state.deleting, dispatch);
  return view(state, dispatch);
}
