// The devices page: the fleet 25 to a page, narrowed by tags, and the devices' last errors.
import { displayh1, emsp, fa, nbsp, number, renderDeviceLabel, renderTagBadges, shortDeviceID, sortCaseInsensitiveBy } from "../bsutil";
import * as TagFilter from "../components/tag_filter";
import { deviceLink } from "../main/pages";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Device, DeviceError } from "../requests/records";

export const pageSize = 25;

export type State = {
  rawDevices: Device[];
  page: number; // 1-based
  errors: DeviceError[];
  filter: TagFilter.State;
};

export type Msg =
  | { kind: "devicesLoaded"; devices: Device[] }
  | { kind: "errorsLoaded"; errors: DeviceError[] }
  | { kind: "tagsLoaded"; tags: string[] }
  | { kind: "tagToggled"; tag: string }
  | { kind: "pageChosen"; page: number };

export type Effect = { kind: "load" };

export function init(): [State, Effect[]] {
  return [{ rawDevices: [], page: 1, errors: [], filter: TagFilter.init() }, [{ kind: "load" }]];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "devicesLoaded":
      return [{ ...s, rawDevices: msg.devices, page: 1 }, []];
    case "errorsLoaded":
      return [{ ...s, errors: msg.errors.filter((e) => e.error !== undefined) }, []];
    case "tagsLoaded":
      return [{ ...s, filter: { ...s.filter, allTags: msg.tags } }, []];
    case "tagToggled":
      return [{ ...s, filter: TagFilter.toggle(s.filter, msg.tag), page: 1 }, []];
    case "pageChosen":
      return [{ ...s, page: Math.min(Math.max(1, msg.page), pageCount(s)) }, []];
  }
}

function run(_: Effect, dispatch: Dispatch<Msg>) {
  Requests.listDevices().then((a) => a.ok && dispatch({ kind: "devicesLoaded", devices: a.value }));
  Requests.listDeviceErrors().then((a) => a.ok && dispatch({ kind: "errorsLoaded", errors: a.value }));
  Requests.listTags().then((a) => a.ok && dispatch({ kind: "tagsLoaded", tags: a.value }));
}

// The devices that carry every selected tag, in the order received.
export function passing(s: State): Device[] {
  const wanted = s.filter.currentTags;
  if (wanted.length === 0) return s.rawDevices;
  return s.rawDevices.filter((d) => wanted.every((tag) => d.tags?.includes(tag)));
}

export const pageCount = (s: State) => Math.max(1, Math.ceil(passing(s).length / pageSize));

// The current page's devices, sorted by label or ID within the page.
export function pageRows(s: State): Device[] {
  const start = (s.page - 1) * pageSize;
  return sortCaseInsensitiveBy(passing(s).slice(start, start + pageSize), (d) => d.label || d.deviceID);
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
  if (last <= 1) return null;
  return (
    <nav aria-label="Device pages">
      <ul class="pagination pagination-sm justify-content-center">
        {pagination(s.page, last).map((item) => {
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

export function view(s: State, dispatch: Dispatch<Msg>) {
  return (
    <>
      {displayh1(
        <>
          Devices <small class="text-muted">{TagFilter.description(s.filter)}</small>
        </>,
      )}
      <div class="row">
        <div class="col-lg-8">
          <table class="table table-sm table-no-top-border">
            <thead>
              <tr>
                <th>Device</th>
              </tr>
            </thead>
            <tbody>
              {pageRows(s).map((d) => (
                <tr>
                  <td>
                    <a href={deviceLink(d.deviceID)}>{renderDeviceLabel(d)}</a>
                    {emsp}
                    {renderTagBadges(d.tags ?? [])}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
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

export function DevicesPage() {
  const [state, dispatch] = useProgram(init, update, run);
  return view(state, dispatch);
}
