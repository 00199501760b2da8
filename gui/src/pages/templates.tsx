// The templates page: every configuration template in the order the server applies them.
import { displayh1, emsp, fa, nbsp, renderTagBadges } from "../bsutil";
import { useProgram } from "../program";
import type { Dispatch } from "../program";
import * as Requests from "../requests/requests";
import type { Template } from "../requests/records";

export type State = { templates: Template[]; tags: Map<number, string[]> };

export type Msg = { kind: "templatesLoaded"; templates: Template[] } | { kind: "tagsLoaded"; id: number; tags: string[] };

export type Effect = { kind: "loadTemplates" } | { kind: "loadTags"; id: number };

export function init(): [State, Effect[]] {
  return [{ templates: [], tags: new Map() }, [{ kind: "loadTemplates" }]];
}

export function update(s: State, msg: Msg): [State, Effect[]] {
  switch (msg.kind) {
    case "templatesLoaded":
      return [{ ...s, templates: msg.templates }, msg.templates.map((t) => ({ kind: "loadTags", id: t.id }) as Effect)];
    case "tagsLoaded":
      return [{ ...s, tags: new Map(s.tags).set(msg.id, msg.tags) }, []];
  }
}

function run(effect: Effect, dispatch: Dispatch<Msg>) {
  switch (effect.kind) {
    case "loadTemplates":
      Requests.listTemplates().then((a) => a.ok && dispatch({ kind: "templatesLoaded", templates: a.value }));
      return;
    case "loadTags": {
      const id = effect.id;
      Requests.listCategoryTags("templates", String(id)).then((a) => a.ok && dispatch({ kind: "tagsLoaded", id, tags: a.value }));
      return;
    }
  }
}

// By priority, then by label ignoring case.
export function sortedTemplates(templates: readonly Template[]): Template[] {
  const label = (t: Template) => t.label.toLowerCase();
  return [...templates].sort((a, b) => a.priority - b.priority || (label(a) < label(b) ? -1 : label(a) > label(b) ? 1 : 0));
}

export const templateName = (t: Pick<Template, "id" | "label">) => (t.label === "" ? `#${t.id}` : t.label);

export function view(s: State) {
  return (
    <>
      {displayh1("Templates")}
      <table class="table table-sm table-no-top-border">
        <thead>
          <tr>
            <th>Prio</th>
            <th>Template</th>
          </tr>
        </thead>
        <tbody>
          {sortedTemplates(s.templates).map((t) => (
            <tr>
              <td>{t.priority}</td>
              <td>
                <a href={`#template/${t.id}`}>{templateName(t)}</a>
                {emsp}
                {renderTagBadges(s.tags.get(t.id) ?? [])}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="text-right">
        <a class="btn btn-success" href="#template/0">
          {fa("plus-hexagon")}
          {nbsp}New Template
        </a>
      </p>
    </>
  );
}

export function TemplatesPage() {
  const [state] = useProgram(init, update, run);
  return view(state);
}
