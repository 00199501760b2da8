// The dashboard: the fleet at a glance from the summaries, reloaded every 10 seconds while shown.
import type { ComponentChildren } from "preact";
import { displayh1, nbsp, number, sortCaseInsensitiveBy } from "../bsutil";
import { chart } from "../charting";
import type { Segment } from "../charting";
import { useEffect, useRef } from "preact/hooks";
import { useInterval, usePageVisible, useProgram } from "../program";
import type { Dispatch } from "../program";
import type { Answer } from "../requests/http";
import * as Requests from "../requests/requests";
import type { DeviceSummary, FolderLabel, FolderSummary } from "../requests/records";
import { folderLink } from "../main/pages";
import * as Freshness from "../components/freshness";

// pending counts the answers of the last round still awaited: a new round goes out only once
// every answer of the last one came (or failed).
export type State = {
  devices: DeviceSummary[];
  folders: FolderSummary[];
  labels: FolderLabel[];
  pending: number;
  freshness: Freshness.State;
};

export type Msg =
  | { kind: "devicesLoaded"; rows: DeviceSummary[] }
  | { kind: "foldersLoaded"; rows: FolderSummary[] }
  | { kind: "labelsLoaded"; labels: FolderLabel[] }
  | { kind: "loadFailed" }
  | { kind: "roundEnded"; at: number; error: string | null } // after the round's last answer
  | { kind: "tick" };

export type Effect = { kind: "load" };

export const colours = { green: "#20c997", blue: "#17a2b8", red: "#dc3545", yellow: "#ffc107" };

const requestsPerRound = 3;

export function init(): [State, Effect[]] {
  return [
    { devices: [], folders: [], labels: [], pending: requestsPerRound, freshness: Freshness.init() },
    [{ kind: "load" }],
  ];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  const answered = { ...s, pending: Math.max(0, s.pending - 1) };
  switch (msg.kind) {
    case "devicesLoaded":
      return [{ ...answered, devices: msg.rows }, []];
    case "foldersLoaded":
      return [{ ...answered, folders: msg.rows }, []];
    case "labelsLoaded":
      return [{ ...answered, labels: msg.labels }, []];
    case "loadFailed":
      return [answered, []];
    case "roundEnded":
      return [{ ...s, freshness: Freshness.reloaded(s.freshness, msg.at, msg.error) }, []];
    case "tick":
      return s.pending > 0 ? [s, []] : [{ ...s, pending: requestsPerRound }, [{ kind: "load" }]];
  }
}

function run(_: Effect, dispatch: Dispatch<Msg>) {
  // Each answer as a message; the error of a failed one, or null.
  const answer = <T,>(request: Promise<Answer<T>>, loaded: (value: T) => Msg) =>
    request.then((a) => {
      dispatch(a.ok ? loaded(a.value) : { kind: "loadFailed" });
      return a.ok ? null : a.error || "no answer";
    });
  Promise.all([
    answer(Requests.listDeviceSummaries(), (rows) => ({ kind: "devicesLoaded", rows })),
    answer(Requests.listFolderSummaries(), (rows) => ({ kind: "foldersLoaded", rows })),
    answer(Requests.listFolderLabels(), (labels) => ({ kind: "labelsLoaded", labels })),
  ]).then((errors) => dispatch({ kind: "roundEnded", at: Date.now(), error: errors.find((e) => e !== null) ?? null }));
}

// The three gauges' segments, each value a percentage of the devices counted in the totals row,
// and their counts in words for those who cannot see them.
export function gauges(total: DeviceSummary | undefined): { caption: string; text: string; segments: Segment[] }[] {
  const n = total ? total.online + total.offline : 0;
  const pct = (value: number) => (value / n) * 100;
  const t = total ?? { online: 0, offline: 0, inSync: 0, syncing: 0, errored: 0, cfgSynced: 0 };
  const segments = (pairs: [string, number][]) =>
    total ? pairs.map(([colour, value]) => ({ colour, percentage: pct(value) })) : [];
  return [
    {
      caption: "Device Online Status",
      text: `${t.online} online, ${t.offline} offline`,
      segments: segments([
        [colours.green, t.online],
        [colours.red, t.offline],
      ]),
    },
    {
      caption: "Device Sync Status",
      text: `${t.inSync} in sync, ${t.syncing} syncing, ${t.errored} errored`,
      segments: segments([
        [colours.green, t.inSync],
        [colours.blue, t.syncing],
        [colours.yellow, t.errored],
      ]),
    },
    {
      caption: "Device Configuration Status",
      text: `${t.cfgSynced} in sync, ${t.online - t.cfgSynced} pending`,
      segments: segments([
        [colours.green, t.cfgSynced],
        [colours.yellow, t.online - t.cfgSynced],
      ]),
    },
  ];
}

// A count cell: right-aligned, coloured by whether the value is 0, and "-" for a 0 where asked.
export type Cell = { text: string; colour: string | null; light: boolean };
export function countCell(value: number, zeroColour: string | null, otherColour: string | null, dashZero = false, light = false): Cell {
  return { text: dashZero && value === 0 ? "-" : number(value), colour: value === 0 ? zeroColour : otherColour, light };
}

export function deviceCells(row: DeviceSummary): Cell[] {
  return [
    countCell(row.online + row.offline, null, null),
    countCell(row.online, "danger", "success", false, true),
    countCell(row.offline, "muted", "danger", true, true),
    countCell(row.inSync, "warning", "success"),
    countCell(row.syncing, "muted", "info", true),
    countCell(row.errored, "muted", "warning", true),
    countCell(row.cfgSynced, "warning", "success", false, true),
    countCell(row.online - row.cfgSynced, "muted", "warning", true, true),
  ];
}

export function folderCells(row: FolderSummary): Cell[] {
  return [
    countCell(row.online + row.offline, null, null),
    countCell(row.online, "danger", "success", false, true),
    countCell(row.offline, "muted", "danger", true, true),
    countCell(row.inSync, "warning", "success"),
    countCell(row.online - row.inSync, "muted", "info", true),
    countCell(row.errored, "muted", "warning", true),
  ];
}

// The tag rows sorted by tag, and the totals row apart.
export function deviceTable(rows: readonly DeviceSummary[]) {
  return {
    tagged: sortCaseInsensitiveBy(rows.filter((r) => r.tag !== undefined), (r) => r.tag as string),
    total: rows.find((r) => r.tag === undefined),
  };
}

// Folder rows sorted by label, or by ID where the label is missing or empty.
export function folderTable(rows: readonly FolderSummary[], labels: readonly FolderLabel[]) {
  const labelOf = new Map(labels.map((l) => [l.folder, l.label]));
  return sortCaseInsensitiveBy(
    rows.map((row) => ({ row, label: labelOf.get(row.folder) || "" })),
    (r) => r.label || r.row.folder,
  );
}

const renderCell = (cell: Cell) => (
  <td class={["text-right", cell.colour && `text-${cell.colour}`, cell.light && "bg-light"].filter(Boolean).join(" ")}>{cell.text}</td>
);

// The column groups of a count table: title, columns spanned, light background.
type Group = [string, number, boolean];

// A table of counts: two header rows (groups, then columns), one row per item with its name and
// count cells, and an optional footer row.
function countTable(groups: Group[], nameHeader: string, headers: string[], rows: [ComponentChildren, Cell[]][], footer?: Cell[]) {
  const light: boolean[] = groups.flatMap(([, span, isLight]) => Array(span).fill(isLight)).slice(1);
  const row = (name: ComponentChildren, cells: Cell[]) => (
    <tr>
      <td>{name}</td>
      {cells.map(renderCell)}
    </tr>
  );
  // On a narrow screen the table scrolls inside its place instead of widening the page.
  return (
    <div class="table-responsive">
    <table class="table table-sm table-no-top-border">
      <thead>
        <tr>
          {groups.map(([text, span, isLight]) => (
            <th colSpan={span} class={["text-center", isLight && "bg-light"].filter(Boolean).join(" ")}>
              {text}
            </th>
          ))}
        </tr>
        <tr>
          <th>{nameHeader}</th>
          {headers.map((h, i) => (
            <th class={["text-right", light[i] && "bg-light"].filter(Boolean).join(" ")}>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>{rows.map(([name, cells]) => row(name, cells))}</tbody>
      {footer && <tfoot>{row("Total", footer)}</tfoot>}
    </table>
    </div>
  );
}

const missing = (content: ComponentChildren) => <div class="missing-data p-4 text-center">{content}</div>;

function devicesSection(s: State, freshness: ComponentChildren) {
  const { tagged, total } = deviceTable(s.devices);
  const table =
    s.devices.length === 0
      ? missing(
          <>
            There are no devices configured yet. You can add some on the <a href="#devices">devices page</a>.
          </>,
        )
      : countTable(
          [
            ["", 2, false],
            ["Online Status", 2, true],
            ["Sync Status", 3, false],
            ["Config Status", 2, true],
          ],
          "Tag",
          ["Devices", "Online", "Offline", "In Sync", "Syncing", "Errored", "In Sync", "Pending"],
          tagged.map((row) => [row.tag, deviceCells(row)]),
          total && deviceCells(total),
        );
  return (
    <>
      {displayh1("Devices")}
      {freshness}
      <div class="row d-none d-md-flex mb-4">
        {gauges(total).map((g) => (
          <div class="col-md-4 text-center">
            {chart({ class: "w-75", role: "img", "aria-label": `${g.caption}: ${g.text}` }, g.segments)}
            <br />
            <small>{g.caption}</small>
          </div>
        ))}
      </div>
      {table}
    </>
  );
}

function folderName(folder: string, label: string) {
  return (
    <a href={folderLink(folder)}>
      {label ? (
        <>
          {label}
          {nbsp}
          <small class="text-muted">{folder}</small>
        </>
      ) : (
        folder
      )}
    </a>
  );
}

function foldersSection(s: State) {
  const table =
    s.folders.length === 0
      ? missing("There are no folders yet. Folders will show up once they have been polled from devices.")
      : countTable(
          [
            ["", 2, false],
            ["Online Status", 2, true],
            ["Sync Status", 3, false],
          ],
          "Folder",
          ["Devices", "Online", "Offline", "In Sync", "Syncing", "Errored"],
          folderTable(s.folders, s.labels).map(({ row, label }) => [folderName(row.folder, label), folderCells(row)]),
        );
  return (
    <>
      {displayh1("Folders")}
      {table}
    </>
  );
}

export function view(s: State) {
  return (
    <div class="row">
      <div class="col-12">
        {devicesSection(s, <Freshness.Freshness state={s.freshness} />)}
        {foldersSection(s)}
      </div>
    </div>
  );
}

export function DashboardPage() {
  const [state, dispatch] = useProgram(init, update, run);
  const visible = usePageVisible();
  // Hidden, the page polls nothing; shown again, it reloads at once.
  const wasVisible = useRef(visible);
  useEffect(() => {
    if (visible && !wasVisible.current) dispatch({ kind: "tick" });
    wasVisible.current = visible;
  }, [visible]);
  useInterval(visible, 10000, () => dispatch({ kind: "tick" }));
  return view(state);
}
