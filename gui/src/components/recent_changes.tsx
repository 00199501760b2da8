// The recent changes card: the last few audit entries about one device or template, newest first,
// with a link to the whole activity. Only administrators may read the trail: for anyone else the
// request is refused and the card is not shown.
import { ago, card } from "../bsutil";
import { detailsText } from "../pages/activity";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { AuditEntry } from "../requests/records";

export const shownEntries = 5;

export type State = { entries: AuditEntry[] | null }; // null: not loaded, or refused

export type Msg = { kind: "loaded"; entries: AuditEntry[] };

export type Effect = { kind: "load" };

export const init = (): [State, Effect[]] => [{ entries: null }, [{ kind: "load" }]];

export const update = (_: State, msg: Msg): [State, Effect[]] => [{ entries: msg.entries }, []];

const runner = (target: string) => (_: Effect, dispatch: Dispatch<Msg>) => {
  Requests.listAudit({ target, limit: shownEntries }).then((a) => a.ok && dispatch({ kind: "loaded", entries: a.value }));
};

export function view(s: State, now: number) {
  if (s.entries === null) return null;
  return card(
    "Recent Changes",
    s.entries.length === 0 ? (
      <p class="text-muted mb-0">None recorded.</p>
    ) : (
      <ul class="list-unstyled mb-0 small">
        {s.entries.map((e) => (
          <li class="mb-1">
            <span title={e.time}>{ago(Date.parse(e.time), now)}</span> {e.actor}: {e.action}
            {Object.keys(e.details).length > 0 && <div class="text-muted">{detailsText(e.details)}</div>}
          </li>
        ))}
      </ul>
    ),
    [
      <a href="#activity" class="small">
        All activity
      </a>,
    ],
  );
}

export function RecentChanges({ target }: { target: string }) {
  const [state] = useProgram(init, update, runner(target));
  return view(state, Date.now());
}
