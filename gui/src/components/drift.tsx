// The configuration drift card: a device's configuration as polled, generated and pushed, side by
// side as differences. Polled against generated is what the next push will change; generated
// against pushed is whether the last rendering reached the device. The device keeps its lists of
// devices and folders in an order of its own, so these are compared by ID, in any order.
import { Fragment } from "preact";
import { card } from "../bsutil";
import { hunks, lineDiff } from "../diff";
import type { DiffLine } from "../diff";
import type { DeviceConfig } from "../requests/records";

export const stages = ["polled", "generated", "pushed"] as const;
export type Stage = (typeof stages)[number];
export type Configs = Partial<Record<Stage, DeviceConfig>>;

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

const isObject = (v: Json): v is { [key: string]: Json } => typeof v === "object" && v !== null && !Array.isArray(v);

function sortedKeys(v: Json): Json {
  if (Array.isArray(v)) return v.map(sortedKeys);
  if (!isObject(v)) return v;
  const out: { [key: string]: Json } = {};
  for (const key of Object.keys(v).sort()) out[key] = sortedKeys(v[key]);
  return out;
}

// A list of objects ordered by their ID member; left as it is when an element has none.
function byID(list: Json, idKey: string): Json {
  if (!Array.isArray(list) || !list.every((e) => isObject(e) && typeof e[idKey] === "string")) return list;
  const id = (e: Json) => (e as { [key: string]: string })[idKey];
  return [...list].sort((a, b) => (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
}

// The configuration text in a form that leaves out what the device changes by itself: members
// sorted, devices and folders (and each folder's devices) ordered by ID, two blanks of indent.
export function comparableText(configuration: string): string {
  let parsed: Json;
  try {
    parsed = JSON.parse(configuration);
  } catch {
    return configuration;
  }
  if (isObject(parsed)) {
    const config: { [key: string]: Json } = { ...parsed };
    if ("devices" in config) config.devices = byID(config.devices, "deviceID");
    const folders = byID(config.folders, "id");
    if (Array.isArray(folders)) {
      config.folders = folders.map((f) => (isObject(f) && "devices" in f ? { ...f, devices: byID(f.devices, "deviceID") } : f));
    }
    parsed = config;
  }
  return JSON.stringify(sortedKeys(parsed), null, 2);
}

// The hunks between two stages' answers (null when they are the same), worked out once per pair
// of answers: the page around the card redraws at every keystroke.
const comparisons = new WeakMap<DeviceConfig, WeakMap<DeviceConfig, DiffLine[][] | null>>();
export function compared(from: DeviceConfig, to: DeviceConfig): DiffLine[][] | null {
  let byTo = comparisons.get(from);
  if (!byTo) comparisons.set(from, (byTo = new WeakMap()));
  let parts = byTo.get(to);
  if (parts === undefined) {
    const a = comparableText(from.configuration);
    const b = comparableText(to.configuration);
    parts = a === b ? null : hunks(lineDiff(a.split("\n"), b.split("\n")));
    byTo.set(to, parts);
  }
  return parts;
}

// Hunks of a line diff as the drift card draws them; null draws "The same.".
export function difference(parts: DiffLine[][] | null) {
  if (parts === null) return <p class="text-muted">The same.</p>;
  return (
    <pre class="drift-diff small">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <div class="drift-gap">…</div>}
          {part.map((line) => (
            <div class={line.op === "-" ? "drift-removed" : line.op === "+" ? "drift-added" : undefined}>
              {line.op} {line.text}
            </div>
          ))}
        </Fragment>
      ))}
    </pre>
  );
}

function comparison(configs: Configs, from: Stage, to: Stage, title: string) {
  const a = configs[from];
  const b = configs[to];
  const body =
    a && b ? (
      difference(compared(a, b))
    ) : (
      <p class="text-muted">No {!a ? from : to} configuration yet.</p>
    );
  return (
    <>
      <h5>{title}</h5>
      <p class="small text-muted">
        {from}: {a?.updatedAt ?? "never"}; {to}: {b?.updatedAt ?? "never"}
      </p>
      {body}
    </>
  );
}

export function driftCard(configs: Configs) {
  return card(
    "Configuration Drift",
    <>
      {comparison(configs, "polled", "generated", "Polled → Generated: what the next push changes")}
      {comparison(configs, "generated", "pushed", "Generated → Pushed: what has not reached the device")}
    </>,
    [],
  );
}
