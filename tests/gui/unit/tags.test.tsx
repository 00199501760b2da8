import { test } from "node:test";
import assert from "node:assert/strict";
import { render } from "preact-render-to-string";
import * as Tags from "../../../gui/src/components/tags";
import * as TagFilter from "../../../gui/src/components/tag_filter";
import { runMessages } from "./run_messages";

const loaded = (all: string[], current: string[]): Tags.State => {
  const [start, effects] = Tags.init("devices", "D");
  assert.deepEqual(effects, [{ kind: "load" }]);
  return runMessages(Tags.update, start, [
    { kind: "allTagsLoaded", tags: all },
    { kind: "currentTagsLoaded", tags: current },
  ])[0];
};

test("a new tag can be created only when it is new, has no slash, is not blank, '.' or '..' and fits in 255 bytes", () => {
  const state = loaded(["prod", "eu"], []);
  const cases: [string, boolean][] = [
    ["", false],
    ["   ", false],
    ["prod", false],
    ["  prod ", false],
    ["a/b", false],
    [".", false],
    [" .. ", false],
    ["...", true],
    ["..a", true],
    ["Prod", true],
    [" staging ", true],
    ["x".repeat(255), true],
    ["x".repeat(256), false],
    ["\u00e9".repeat(127), true], // 254 bytes
    ["\u00e9".repeat(128), false], // 128 characters, 256 bytes
    ["\u{1F600}".repeat(64), false], // 128 UTF-16 units, 256 bytes
  ];
  for (const [field, creatable] of cases) {
    assert.equal(Tags.canCreate({ ...state, newTagField: field }), creatable, JSON.stringify(field));
  }
  assert.equal(Tags.canCreate({ ...state, newTagField: "new", deleting: true }), false);
});

test("clicks tag and untag the item before the server answers", () => {
  const [state, effects] = runMessages(Tags.update, loaded(["a", "b", "c"], ["b"]), [
    { kind: "tagClicked", tag: "c" },
    { kind: "tagClicked", tag: "b" },
    { kind: "fieldChanged", text: " new " },
    { kind: "createClicked" },
  ]);
  assert.deepEqual(state.currentTags, ["new", "c"]);
  assert.deepEqual(state.allTags, ["new", "a", "b", "c"]);
  assert.equal(state.newTagField, "");
  assert.deepEqual(effects, [
    { kind: "setTag", tag: "c" },
    { kind: "unsetTag", tag: "b" },
    { kind: "setTag", tag: "new" },
  ]);
});

test("delete mode deletes tags everywhere and ends five seconds after the last use", () => {
  let [state, effects] = runMessages(Tags.update, loaded(["a", "b", "c"], ["a"]), [
    { kind: "deleteClicked" },
    { kind: "tick" },
    { kind: "tick" },
    { kind: "tagClicked", tag: "a" },
  ]);
  assert.deepEqual(effects, [{ kind: "deleteTag", tag: "a" }]);
  assert.deepEqual([state.allTags, state.currentTags, state.deleting, state.deleteSecondsRemaining], [["b", "c"], [], true, 5]);
  [state] = runMessages(Tags.update, state, Array(4).fill({ kind: "tick" }));
  assert.equal(state.deleting, true);
  [state] = runMessages(Tags.update, state, [{ kind: "tick" }]);
  assert.equal(state.deleting, false);
  // Clicking "Delete" again ends it at once; with text in the field it cannot be switched on.
  [state] = runMessages(Tags.update, state, [{ kind: "deleteClicked" }, { kind: "deleteClicked" }]);
  assert.equal(state.deleting, false);
  [state] = runMessages(Tags.update, state, [{ kind: "fieldChanged", text: "x" }, { kind: "deleteClicked" }]);
  assert.equal(state.deleting, false);
});

test("a failed change reloads both lists", () => {
  assert.deepEqual(Tags.update(loaded([], []), { kind: "changeFailed" })[1], [{ kind: "load" }]);
});

test("the card draws each tag's state and the buttons' classes", () => {
  const html = render(Tags.view({ ...loaded(["b", "A"], ["b"]), newTagField: "x" }, () => undefined));
  assert.match(html, /<h5 class="card-header">Tags<\/h5>/);
  const buttons = [
    ...html.matchAll(/class="btn tag-button mb-2 mr-2 btn-([a-z-]+)" aria-pressed="(true|false)"><i class="fa fal fa-fw fa-([a-z-]+)"[^>]*><\/i>\u00a0(\w+)</g),
  ].map((m) => m.slice(1).join(" "));
  assert.deepEqual(buttons, ["outline-info false tag A", "info true check-circle b"]);
  assert.match(html, /class="form-control btn btn-outline-secondary" disabled/);
  assert.match(html, /class="form-control btn btn-success"><i class="fa fal fa-fw fa-plus-hexagon"/);

  const deleting = render(Tags.view({ ...loaded(["b"], ["b"]), deleting: true }, () => undefined));
  assert.match(deleting, /btn-danger"><i class="fa fal fa-fw fa-minus-hexagon"/, "an action, not a toggle: no aria-pressed");
  assert.match(deleting, /class="form-control btn btn-secondary"><i class="fa fal fa-fw fa-check"/);
  assert.match(deleting, /placeholder="New tag" disabled/i);
});

test("the tag filter keeps its selection sorted and describes it", () => {
  let state = { ...TagFilter.init(), allTags: ["b", "a", "c"] };
  assert.equal(TagFilter.description(state), "");
  state = TagFilter.toggle(TagFilter.toggle(state, "c"), "a");
  assert.deepEqual(state.currentTags, ["a", "c"]);
  assert.equal(TagFilter.description(state), "matching a & c");
  assert.deepEqual(TagFilter.toggle(state, "a").currentTags, ["c"]);
});

test("a template's tag changes once its impact is known: at once when nothing is lost, else on a second press", () => {
  const [start] = Tags.init("templates", "7");
  let [s] = runMessages(Tags.update, start, [
    { kind: "allTagsLoaded", tags: ["hq", "lab"] },
    { kind: "currentTagsLoaded", tags: ["hq"] },
  ]);
  let effects;
  [s, effects] = Tags.update(s, { kind: "tagClicked", tag: "lab" });
  assert.deepEqual(effects, [{ kind: "checkImpact", tag: "lab", tags: ["hq", "lab"] }]);
  assert.deepEqual(s.currentTags, ["hq"], "nothing changes before the impact is known");
  [s, effects] = Tags.update(s, { kind: "impactChecked", tag: "lab", destructive: false, text: "2 devices change." });
  assert.deepEqual(effects, [{ kind: "setTag", tag: "lab" }]);
  assert.deepEqual(s.currentTags, ["lab", "hq"]);

  [s, effects] = Tags.update(s, { kind: "tagClicked", tag: "hq" });
  assert.deepEqual(effects, [{ kind: "checkImpact", tag: "hq", tags: ["lab"] }]);
  [s, effects] = Tags.update(s, { kind: "impactChecked", tag: "hq", destructive: true, text: "3 devices change; 3 lose folder photos." });
  assert.deepEqual(effects, []);
  assert.match(render(Tags.view(s, () => {})), /3 lose folder photos\. Press “hq” again to go ahead\./);
  assert.deepEqual(Tags.update(s, { kind: "impactChecked", tag: "lab", destructive: false, text: "" })[1], [], "a late answer for another tag");
  [s, effects] = Tags.update(s, { kind: "tagClicked", tag: "hq" });
  assert.deepEqual(effects, [{ kind: "unsetTag", tag: "hq" }]);
  assert.equal(s.pending, null);

  // A new tag is shown at once and set once its impact is known.
  [s] = Tags.update(s, { kind: "fieldChanged", text: " site " });
  [s, effects] = Tags.update(s, { kind: "createClicked" });
  assert.deepEqual(effects, [{ kind: "checkImpact", tag: "site", tags: ["lab", "site"] }]);
  assert.ok(s.allTags.includes("site"));
  assert.deepEqual(s.currentTags, ["lab"]);
  // Devices' tags change at once, as before.
  const [device] = Tags.update(loaded(["a"], []), { kind: "tagClicked", tag: "a" });
  assert.deepEqual(device.currentTags, ["a"]);
});
