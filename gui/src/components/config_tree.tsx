// A configuration drawn as a tree: values coloured by type, objects with their keys in order, and
// large nested objects (a folder, a device, the options) collapsed under a summary line.
import type { ComponentChildren } from "preact";
import type { AnyValue } from "../requests/decode";

const collapseAbove = 4;

// The summary line of a collapsed object.
export function describeObject(entries: readonly [string, AnyValue][]): string {
  const text = (key: string) => {
    const found = entries.find(([k]) => k === key)?.[1];
    return found?.kind === "string" ? found.value : undefined;
  };
  const id = text("id");
  if (id !== undefined) return `Folder ${id}`;
  const deviceID = text("deviceID");
  if (deviceID !== undefined) return `Device ${deviceID}`;
  return `Object with ${entries.length} keys`;
}

const quoted = (text: string) => (
  <>
    "<span class="js-string">{text}</span>"
  </>
);

export function renderValue(value: AnyValue, level = 0, isKeyValue = false): ComponentChildren {
  switch (value.kind) {
    case "null":
      return <span class="text-secondary">{"<null>"}</span>;
    case "integer":
    case "number":
      return <span class="text-info">{String(value.value)}</span>;
    case "bool":
      return <span class="text-primary">{value.value ? "True" : "False"}</span>;
    case "string":
      return quoted(value.value);
    case "array":
      if (value.items.length === 0) return "[]";
      return (
        <>
          [<div class="pl-3">{value.items.map((item) => <div>{renderValue(item, level + 1)}</div>)}</div>]
        </>
      );
    case "object": {
      if (value.entries.length === 0) return "{}";
      const open = (
        <>
          {"{"}
          <div class="pl-3">
            {value.entries.map(([key, item]) => (
              <div>
                {quoted(key)}: {renderValue(item, level + 1, true)}
              </div>
            ))}
          </div>
          {"}"}
        </>
      );
      if (level === 0 || value.entries.length <= collapseAbove) return open;
      return (
        <details class={isKeyValue ? "pl-4" : undefined}>
          <summary>{describeObject(value.entries)}</summary>
          {open}
        </details>
      );
    }
  }
}
