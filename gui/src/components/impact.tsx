// What saving a template would do to the devices it applies to: totals, the devices that lose
// folders or devices or fail to render, and each device's change on demand as a line diff (the
// drift card's). Destructive outcomes are confirmed by a second Save.
import { Fragment } from "preact";
import { card, renderBadge } from "../bsutil";
import { comparableText, difference } from "./drift";
import { hunks, lineDiff } from "../diff";
import type { DiffLine } from "../diff";
import type { DeviceImpact, Impact, ImpactSummary } from "../requests/records";

const plural = (n: number, one: string, many: string) => `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;

// "3,412 devices change; 12 lose folder photos; 2 fail to render".
export function impactText(impact: Impact): string {
  const parts = [`${plural(impact.changed, "device changes", "devices change")}`];
  for (const [folder, n] of Object.entries(impact.foldersLost)) parts.push(`${Number(n).toLocaleString("en-US")} lose folder ${folder}`);
  for (const [device, n] of Object.entries(impact.devicesLost)) parts.push(`${Number(n).toLocaleString("en-US")} lose device ${device}`);
  if (impact.failed) parts.push(`${plural(impact.failed, "fails", "fail")} to render`);
  if (impact.notPolled) parts.push(`${plural(impact.notPolled, "is", "are")} not polled yet`);
  return parts.join("; ");
}

// One device's change in a line: what it gains and loses.
export function summaryText(s: ImpactSummary): string {
  if (!s.polled) return "not polled yet";
  if (s.failed) return `fails to render: ${s.error}`;
  const parts: string[] = [];
  const list = (what: string, items: string[]) => items.length && parts.push(`${what} ${items.join(", ")}`);
  list("loses folder", s.foldersRemoved);
  list("gains folder", s.foldersAdded);
  list("loses device", s.devicesRemoved);
  list("gains device", s.devicesAdded);
  list("options", s.optionsChanged);
  list("changes", s.othersChanged);
  return parts.length ? parts.join("; ") : "changes within its folders or devices";
}

// The two texts of a device as the drift card shows a difference.
export const deviceDiff = (d: DeviceImpact): DiffLine[][] =>
  hunks(lineDiff(comparableText(d.before ?? "").split("\n"), comparableText(d.after ?? "").split("\n")));

export type Diffs = Map<string, DiffLine[][] | "loading">;

export function impactCard(
  impact: Impact | null,
  error: string,
  confirming: boolean,
  diffs: Diffs,
  toggle: (deviceID: string) => void,
) {
  if (error) return card("Impact", <p class="text-danger mb-0">The impact could not be worked out: {error}</p>, []);
  if (!impact) return null;
  const shown = impact.devices.filter((d) => d.changed || d.summary.failed);
  return card(
    "Impact",
    <>
      <p class={impact.destructive ? "text-danger" : undefined}>{impactText(impact)}.</p>
      {confirming && (
        <div class="alert alert-danger" role="alert">
          Saving takes folders or devices away from devices, or makes templates fail: press Save again to save anyway.
        </div>
      )}
      {shown.length > 0 && (
        <div class="table-responsive">
          <table class="table table-sm mb-0">
            <tbody>
              {shown.map((d) => (
                <Fragment key={d.deviceID}>
                  <tr>
                    <td class="text-nowrap">{d.deviceID.slice(0, 15)}</td>
                    <td>
                      {(d.summary.failed || d.summary.foldersRemoved.length > 0 || d.summary.devicesRemoved.length > 0) &&
                        renderBadge("danger", "Loses")}{" "}
                      {summaryText(d.summary)}
                    </td>
                    <td class="text-right">
                      {!d.summary.failed && (
                        <button class="btn btn-link btn-sm p-0" type="button" aria-expanded={diffs.has(d.deviceID)} onClick={() => toggle(d.deviceID)}>
                          {diffs.has(d.deviceID) ? "Hide the change" : "Show the change"}
                        </button>
                      )}
                    </td>
                  </tr>
                  {diffs.has(d.deviceID) && (
                    <tr>
                      <td colSpan={3}>{diffs.get(d.deviceID) === "loading" ? "Loading…" : difference(diffs.get(d.deviceID) as DiffLine[][])}</td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>,
    [],
  );
}
