// The "Version … / Build …" lines of the login and About pages, shown once the version is known.
import type { System } from "./requests/records";

export function versionLines(system: System, paragraphClass: string) {
  if (system.version === "") return null;
  return (
    <p class={paragraphClass}>
      Version {system.version}
      <br />
      <small class="text-muted">Build {system.buildTime}</small>
    </p>
  );
}
