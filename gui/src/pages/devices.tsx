// The devices page: the fleet 25 to a page, found by label or ID, narrowed by tags, sorted by any
// column over the whole list, each device with its state; and the devices' last errors. What it
// shows (search, tags, sort, page) lives in the fragment.
import {
  ago,
  displayh1,
  emsp,
  fa,
  nbsp,
  number,
  renderBadge,
  renderDeviceLabel,
  renderTagBadges,
  shortDeviceID,
  sortCaseInsensitiveBy,
} from "../bsutil";
import * as TagFilter from "../components/tag_filter";
import { deviceLink, devicesFragment, plainDevicesView } from "../main/pages";
import type { DevicesView } from "../main/pages";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Device, DeviceError, DeviceState } from "../requests/records";

export const pageSize = 25;

export type SortKey = "device" | "status" | "lastSeen" | "version";
export type Sort = { key: SortKey; descending: boolean };

export type State = {
  rawDevices: Device[];
  page: number; // 1-based
  errors: DeviceError[];
  filter: TagFilter.State;
  states: Map<string, DeviceState>;
  query: string;
  sort: Sort | null; // null: the order received, sorted within the page
};

export type Msg =
  | { kind: "devicesLoaded"; devices: Device[] }
  | { kind: "errorsLoaded"; errors: DeviceError[] }
  | { kind: "statesLoaded"; states: DeviceState[] }
  | { kind: "tagsLoaded"; tags: string[] }
  | { kind: "tagToggled"; tag: string }
  | { kind: "searched"; text: string }
  | { kind: "sortChosen"; key: SortKey }
  | { kind: "pageChosen"; page: number };

// "load" at entry; "remember" writes the view into the address (replacing the entry while typing).
export type Effect = { kind: "load" } | { kind: "remember"; fragment: string; replace: boolean };

const sortKeys: SortKey[] = ["device", "status", "lastSeen", "version"];

export function parseSort(text: string): Sort | null {
  const descending = text.startsWith("-");
  const key = (descending ? text.slice(1) : text) as SortKey;
  return sortKeys.includes(key) ? { key, descending } : null;
}

const sortText = (sort: Sort | null) => (sort ? `${sort.descending ? "-" : ""}${sort.key}` : "");

export const viewOf = (s: State): DevicesView => ({
  q: s.query,
  tags: s.filter.currentTags,
  sort: sortText(s.sort),
  page: s.page,
});

export function init(view: DevicesView = plainDevicesView): [State, Effect[]] {
  return [
    {
      rawDevices: [],
      page: view.page,
      errors: [],
      filter: { ...TagFilter.init(), currentTags: view.tags },
      states: new Map(),
      query: view.q,
      sort: parseSort(view.sort),
    },
    [{ kind: "load" }],
  ];
}

const remembered = (s: State, replace = false): [State, Effect[]] => [
  s,
  [{ kind: "remember", fragment: devicesFragment(viewOf(s)), replace }],
];

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "devicesLoaded": {
      const loaded = { ...s, rawDevices: msg.devices };
      return [{ ...loaded, page: Math.min(s.page, pageCount(loaded)) }, []];
    }
    case "errorsLoaded":
      return [{ ...s, errors: msg.errors.filter((e) => e.error !== undefined) }, []];
    case "statesLoaded":
      return [{ ...s, states: new Map(msg.states.map((d) => [d.deviceID, d])) }, []];
    case "tagsLoaded":
      return [{ ...s, filter: { ...s.filter, allTags: msg.tags } }, []];
    case "tagToggled":
      return remembered({ ...s, filter: TagFilter.toggle(s.filter, msg.tag), page: 1 });
    case "searched":
      return remembered({ ...s, query: msg.text, page: 1 }, true);
    case "sortChosen": {
      const descending = s.sort?.key === msg.key && !s.sort.descending;
      return remembered({ ...s, sort: { key: msg.key, descending }, page: 1 });
    }
    case "pageChosen":
      return remembered({ ...s, page: Math.min(Math.max(1, msg.page), pageCount(s)) });
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  if (effect.kind === "remember") {
    if (effect.replace) window.history.replaceState(null, "", effect.fragment);
    else window.history.pushState(null, "", effect.fragment);
    return;
  }
  Requests.listDevices().then((a) => a.ok && dispatch({ kind: "devicesLoaded", devices: a.value }));
  Requests.listDeviceStates().then((a) => a.ok && dispatch({ kind: "statesLoaded", states: a.value }));
  Requests.listDeviceErrors().then((a) => a.ok && dispatch({ kind: "errorsLoaded", errors: a.value }));
  Requests.listTags().then((a) => a.ok && dispatch({ kind: "tagsLoaded", tags: a.value }));
}

// The last filtering, kept while its inputs stay the same: one drawing asks for it several times
// and a list of thousands is filtered once.
let lastPassing: { devices: Device[]; wanted: string[]; text: string; result: Device[] } | null = null;

// The devices that carry every selected tag and whose label or ID contains the search text (in
// any case), in the order received.
export function passing(s: State): Device[] {
  const wanted = s.filter.currentTags;
  const text = s.query.trim().toLowerCase();
  const last = lastPassing;
  if (last && last.devices === s.rawDevices && last.wanted === wanted && last.text === text) return last.result;
  const result = s.rawDevices.filter(
    (d) =>
      wanted.every((tag) => d.tags?.includes(tag)) &&
      (text === "" || d.deviceID.toLowerCase().includes(text) || (d.label ?? "").toLowerCase().includes(text)),
  );
  lastPassing = { devices: s.rawDevices, wanted, text, result };
  return result;
}

export const pageCount = (s: State) => Math.max(1, Math.ceil(passing(s).length / pageSize));

// A device's standing, worst first: what its badge says and how its row stands out.
export type Standing = "offline" | "errored" | "pending" | "syncing" | "online" | "unknown";
const standingOrder: Standing[] = ["offline", "errored", "pending", "syncing", "online", "unknown"];

export function standingOf(state: DeviceState | undefined): Standing {
  if (!state || (!state.online && state.error === "" && state.lastSeen === undefined)) return "unknown";
  if (!state.online) return "offline";
  if (state.folders === "errored") return "errored";
  if (!state.configInSync) return "pending";
  if (state.folders === "syncing") return "syncing";
  return "online";
}

const standingBadge: Record<Standing, [string, string]> = {
  offline: ["danger", "Offline"],
  errored: ["danger", "Errored"],
  pending: ["warning", "Configuration pending"],
  syncing: ["primary", "Syncing"],
  online: ["success", "Online"],
  unknown: ["secondary", "Not polled yet"],
};

// Collators made once: a comparison that builds its own is slow over thousands of devices.
const textOrder = new Intl.Collator();
const versionOrder = new Intl.Collator(undefined, { numeric: true });

// What a device is sorted by, and how two of those compare.
function sortKey(s: State, key: SortKey): [(d: Device) => string | number, (a: never, b: never) => number] {
  const state = (d: Device) => s.states.get(d.deviceID);
  switch (key) {
    case "device":
      return [(d) => (d.label || d.deviceID).toLowerCase(), textOrder.compare];
    case "status":
      return [(d) => standingOrder.indexOf(standingOf(state(d))), (a: number, b: number) => a - b];
    case "lastSeen":
      // Never seen counts as longest ago.
      return [(d) => Date.parse(state(d)?.lastSeen ?? "") || 0, (a: number, b: number) => a - b];
    case "version":
      return [(d) => state(d)?.version ?? "", versionOrder.compare];
  }
}

// The page shown: the one asked for, or the last there is.
export const currentPage = (s: State) => Math.min(Math.max(1, s.page), pageCount(s));

// The current page's devices: cut from the whole list sorted (stable) when a sort is chosen; else
// cut in the order received and sorted by label or ID within the page.
export function pageRows(s: State): Device[] {
  const start = (currentPage(s) - 1) * pageSize;
  if (!s.sort) {
    return sortCaseInsensitiveBy(passing(s).slice(start, start + pageSize), (d) => d.label || d.deviceID);
  }
  // Each device's key is taken once, not at every comparison; the sort is stable.
  const [keyOf, compare] = sortKey(s, s.sort.key);
  const direction = s.sort.descending ? -1 : 1;
  return passing(s)
    .map((device) => ({ device, key: keyOf(device) as never }))
    .sort((a, b) => direction * compare(a.key, b.key))
    .slice(start, start + pageSize)
    .map((keyed) => keyed.device);
}


// One element of the pagination list; a placeholder keeps the place of a link not shown.
export type PageItem =
  | { kind: "link"; text: string; page: number; disabled: boolean; current?: boolean }
  | { kind: "ellipsis" }
  | { kind: "placeholder" };

export function pagination(p: number, last: number): PageItem[] {
  const link = (text: string, page: number, disabled = false): PageItem => ({ kind: "link", text, page, disabled });
  const when = (shown: boolean, item: PageItem): PageItem => (shown ? item : { kind: "placeholder" });
  return [
    link("First", 1, p === 1),
    link("Previous", p - 1, p === 1),
    when(p > 1, link("1", 1)),
    when(p > 2, link("2", 2)),
    when(p > 4, { kind: "ellipsis" }),
    when(p > 3, link(String(p - 1), p - 1)),
    { kind: "link", text: String(p), page: p, disabled: true, current: true },
    when(p < last - 2, link(String(p + 1), p + 1)),
    when(p < last - 3, { kind: "ellipsis" }),
    when(p < last - 1, link(String(last - 1), last - 1)),
    when(p < last, link(String(last), last)),
    link("Next", p + 1, p === last),
    link("Last", last, p === last),
  ];
}

function paginationView(s: State, dispatch: Dispatch<Msg>) {
  const last = pageCount(s);
  const page = currentPage(s);
  if (last <= 1) return null;
  return (
    <nav aria-label="Device pages">
      <ul class="pagination pagination-sm justify-content-center">
        {pagination(page, last).map((item) => {
          if (item.kind === "placeholder") return <li class="d-none" />;
          if (item.kind === "ellipsis") {
            return (
              <li class="page-item disabled">
                <span class="page-link">...</span>
              </li>
            );
          }
          return (
            <li class={`page-item${item.disabled ? " disabled" : ""}${item.current ? " active" : ""}`}>
              <a
                class="page-link"
                href="#devices"
                onClick={(e) => {
                  e.preventDefault();
                  if (!item.disabled) dispatch({ kind: "pageChosen", page: item.page });
                }}
              >
                {item.current ? <b>{item.text}</b> : item.text}
              </a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// The error list shows this many rows and counts the rest: a fleet whose every device fails
// (a network outage) would otherwise draw thousands of rows.
export const errorRowLimit = 100;

function errorList(s: State) {
  if (s.errors.length === 0) return null;
  const labels = new Map(passing(s).map((d) => [d.deviceID, d.label]));
  return (
    <div class="row">
      <div class="col-12">
        <h2>Device Errors</h2>
        <table class="table">
          <tbody>
            {s.errors.slice(0, errorRowLimit).map((e) => (
              <tr>
                <td>
                  <a href={deviceLink(e.deviceID)}>
                    {labels.get(e.deviceID) ? renderDeviceLabel({ deviceID: e.deviceID, label: labels.get(e.deviceID) }) : shortDeviceID(e.deviceID)}
                  </a>
                </td>
                <td>{capitalised(e.error ?? "")}</td>
              </tr>
            ))}
            {s.errors.length > errorRowLimit && (
              <tr>
                <td colSpan={2} class="text-muted">
                  … and {number(s.errors.length - errorRowLimit)} more
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function sortHeader(s: State, dispatch: Dispatch<Msg>, key: SortKey, title: string) {
  const active = s.sort?.key === key;
  const ariaSort = active ? (s.sort!.descending ? "descending" : "ascending") : "none";
  return (
    <th aria-sort={ariaSort}>
      <a
        href={devicesFragment(viewOf(s))}
        class="text-body"
        onClick={(e) => {
          e.preventDefault();
          dispatch({ kind: "sortChosen", key });
        }}
      >
        {title}
        {active && (s.sort!.descending ? " ▼" : " ▲")}
      </a>
    </th>
  );
}

const troubleRow: Partial<Record<Standing, string>> = { offline: "table-danger", errored: "table-danger", pending: "table-warning" };

function deviceRow(s: State, d: Device, now: number) {
  const state = s.states.get(d.deviceID);
  const standing = standingOf(state);
  const [colour, text] = standingBadge[standing];
  const seen = state?.lastSeen;
  return (
    <tr class={troubleRow[standing]}>
      <td>
        <a href={deviceLink(d.deviceID)}>{renderDeviceLabel(d)}</a>
        {emsp}
        {renderTagBadges(d.tags ?? [])}
      </td>
      <td>
        {renderBadge(colour, text)}
        {standing === "offline" && state?.error && <small class="d-block">{capitalised(state.error)}</small>}
      </td>
      <td>{seen ? <span title={new Date(seen).toLocaleString()}>{ago(Date.parse(seen), now)}</span> : "never"}</td>
      <td>{state?.version ?? ""}</td>
    </tr>
  );
}

// "matching a & b", then how many of how many devices, once a search or tag narrows them.
export function description(s: State): string {
  const parts = [TagFilter.description(s.filter)];
  if (s.query.trim()) parts.push(`containing \u201c${s.query.trim()}\u201d`);
  if (s.filter.currentTags.length || s.query.trim()) {
    parts.push(`(${number(passing(s).length)} of ${number(s.rawDevices.length)})`);
  }
  return parts.filter((p) => p !== "").join(" ");
}

export function view(s: State, dispatch: Dispatch<Msg>) {
  const now = Date.now();
  return (
    <>
      {displayh1(
        <>
          Devices <small class="text-muted">{description(s)}</small>
        </>,
      )}
      <div class="row">
        <div class="col-lg-8">
          <label class="sr-only" for="device-search">
            Find a device by label or ID
          </label>
          <input
            id="device-search"
            type="search"
            class="form-control mb-2"
            placeholder="Find a device by label or ID"
            value={s.query}
            onInput={(e) => dispatch({ kind: "searched", text: (e.target as HTMLInputElement).value })}
          />
          <div class="table-responsive">
            <table class="table table-sm table-no-top-border">
              <thead>
                <tr>
                  {sortHeader(s, dispatch, "device", "Device")}
                  {sortHeader(s, dispatch, "status", "Status")}
                  {sortHeader(s, dispatch, "lastSeen", "Last Seen")}
                  {sortHeader(s, dispatch, "version", "Version")}
                </tr>
              </thead>
              <tbody>{pageRows(s).map((d) => deviceRow(s, d, now))}</tbody>
            </table>
          </div>
          {paginationView(s, dispatch)}
          <p class="text-right">
            <a class="btn btn-success" href={deviceLink("new")}>
              {fa("plus-hexagon")}
              {nbsp}New Device
            </a>
          </p>
        </div>
        <div class="col-lg-4">{TagFilter.view(s.filter, (tag) => dispatch({ kind: "tagToggled", tag }))}</div>
      </div>
      {errorList(s)}
    </>
  );
}

export function DevicesPage({ view: shown }: { view: DevicesView }) {
  const [state, dispatch] = useProgram(() => init(shown), update, run);
  return view(state, dispatch);
}
