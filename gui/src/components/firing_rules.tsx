// The notification rules firing for one device, on its page. Only administrators may read the
// rules: for anyone else the request is refused and the card is not shown; nor is it while no rule
// fires for the device.
import { ago, card, renderBadge } from "../bsutil";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import type { NotificationRule } from "../requests/records";
import * as Requests from "../requests/requests";

export type State = { rules: NotificationRule[] | null }; // null: not loaded, or refused

export type Msg = { kind: "loaded"; rules: NotificationRule[] };

export type Effect = { kind: "load" };

export const init = (): [State, Effect[]] => [{ rules: null }, [{ kind: "load" }]];

export const update = (_: State, msg: Msg): [State, Effect[]] => [{ rules: msg.rules }, []];

const run = (_: Effect, dispatch: Dispatch<Msg>) => {
  Requests.listNotifications().then((a) => a.ok && dispatch({ kind: "loaded", rules: a.value }));
};

// The rules firing for the device, each with since when.
export function firingFor(rules: NotificationRule[], deviceID: string) {
  return rules.flatMap((r) =>
    r.condition === "server" ? [] : r.firing.filter((f) => f.deviceID === deviceID).map((f) => ({ rule: r, since: f.since })),
  );
}

export function view(s: State, deviceID: string, now: number) {
  if (s.rules === null) return null;
  const firing = firingFor(s.rules, deviceID);
  if (firing.length === 0) return null;
  return card(
    "Notifications",
    <ul class="list-unstyled mb-0">
      {firing.map(({ rule, since }) => (
        <li class="mb-1">
          {renderBadge("danger", "Firing")} {rule.label}{" "}
          <span class="small text-muted" title={since}>
            since {ago(Date.parse(since), now)}
          </span>
        </li>
      ))}
    </ul>,
    [
      <a href="#notifications" class="small">
        All rules
      </a>,
    ],
  );
}

export function FiringRules({ deviceID }: { deviceID: string }) {
  const [state] = useProgram(init, update, run);
  return view(state, deviceID, Date.now());
}
