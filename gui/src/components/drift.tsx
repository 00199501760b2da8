// The configuration drift card: a device's configuration as polled, generated and pushed, side by
// side as differences. Polled against generated is what the next push will change; generated
// against pushed is whether the last rendering reached the device.
import { Fragment } from "preact";
import { card } from "../bsutil";
import { hunks, lineDiff } from "../diff";
import type { DeviceConfig } from "../requests/records";

export const stages = ["polled", "generated", "pushed"] as const;
export type Stage = (typeof stages)[number];
export type Configs = Partial<Record<Stage, DeviceConfig>>;

function comparison(configs: Configs, from: Stage, to: Stage, title: string) {
  const a = configs[from];
  const b = configs[to];
  let body;
  if (!a || !b) {
    body = <p class="text-muted">No {!a ? from : to} configuration yet.</p>;
  } else if (a.configuration === b.configuration) {
    body = <p class="text-muted">The same.</p>;
  } else {
    const parts = hunks(lineDiff(a.configuration.split("\n"), b.configuration.split("\n")));
    body = (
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
