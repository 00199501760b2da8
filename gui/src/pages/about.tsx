// The About page: version, build time, documentation and support.
import { useProgram } from "../program";
import * as Requests from "../requests/requests";
import { unknownSystem } from "../requests/records";
import type { System } from "../requests/records";
import { versionLines } from "../versions";
import { supportParagraph } from "../support";

type Msg = { kind: "systemLoaded"; system: System };
type Effect = { kind: "getSystem" };

const update = (_: System, msg: Msg): [System, Effect[]] => [msg.system, []];

function run(_: Effect, dispatch: (msg: Msg) => void) {
  Requests.getSystem().then((a) => a.ok && dispatch({ kind: "systemLoaded", system: a.value }));
}

export function view(system: System) {
  return (
    <div class="row">
      <div class="col-12">
        <p class="text-center my-4">
          <img src="logo-dark.svg" alt="Pernu" style="height: 6em" />
        </p>
        {versionLines(system, "text-center")}
        <h2>Documentation</h2>
        <p>The documentation for the current release is available:</p>
        <ul>
          <li>
            <a href="getting-started.pdf" target="_blank" rel="noopener">
              Getting Started
            </a>
          </li>
          <li>
            <a href="rest-api.pdf" target="_blank" rel="noopener">
              REST API
            </a>
          </li>
          <li>
            <a href="#api">API Reference</a>
          </li>
        </ul>
        <p>
          Pernu manages devices that run Syncthing. What a device does with its configuration, and what each
          setting means, is described on the{" "}
          <a href="https://syncthing.net/" target="_blank" rel="noopener">
            Syncthing web site
          </a>{" "}
          and in the{" "}
          <a href="https://docs.syncthing.net/" target="_blank" rel="noopener">
            Syncthing documentation
          </a>
          .
        </p>
        <h2>Support</h2>
        {supportParagraph(system)}
      </div>
    </div>
  );
}

export function AboutPage() {
  const [system] = useProgram<System, Msg, Effect>(() => [unknownSystem, [{ kind: "getSystem" }]], update, run);
  return view(system);
}
