import { test } from "node:test";
import assert from "node:assert/strict";
import { decodedId, deviceLink, devicesFragment, folderLink, navItemOf, parseFragment, plainDevicesView } from "../../../gui/src/main/pages";

test('fragments name pages; IDs stay as they stand in the address', () => {
  const cases: [string, ReturnType<typeof parseFragment>][] = [
    ['', {kind: 'Dashboard'}],
    ['#', {kind: 'Dashboard'}],
    ['#dashboard', {kind: 'Dashboard'}],
    ['#devices', {kind: 'Devices', view: plainDevicesView}],
    [
      '#devices?q=nas%20box&tags=site-hq,a&sort=-lastSeen&page=2',
      {kind: 'Devices', view: {q: 'nas box', tags: ['a', 'site-hq'], sort: '-lastSeen', page: 2}},
    ],
    ['#devices?page=x', {kind: 'Devices', view: plainDevicesView}],
    ['#about?q=x', {kind: 'NotFound'}],
    ['#device/ABC-DEF', {kind: 'Device', id: 'ABC-DEF'}],
    ['#device/new', {kind: 'Device', id: 'new'}],
    ['#folder/a%20b%2Fc', {kind: 'Folder', id: 'a%20b%2Fc'}],
    ['#templates', {kind: 'Templates'}],
    ['#template/0', {kind: 'Template', id: 0}],
    ['#template/42', {kind: 'Template', id: 42}],
    ['#template/x', {kind: 'NotFound'}],
    ['#about', {kind: 'About'}],
    ['#user', {kind: 'User'}],
    ['#activity', {kind: 'Activity'}],
    ['#notifications', {kind: 'Notifications'}],
    ['#nonsense', {kind: 'NotFound'}],
    ['#devices/extra', {kind: 'NotFound'}],
    ['#device/a/b', {kind: 'NotFound'}],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseFragment(hash), want, hash);
});

test("the devices page's view goes into its fragment and back", () => {
  assert.equal(devicesFragment(plainDevicesView), "#devices");
  const view = { q: "a&b #1", tags: ["x", "y z"], sort: "status", page: 3 };
  assert.equal(devicesFragment(view), "#devices?q=a%26b+%231&tags=x%2Cy+z&sort=status&page=3");
  assert.deepEqual(parseFragment(devicesFragment(view)), { kind: "Devices", view });
});

test("links percent-encode IDs and pages decode them back", () => {
  assert.equal(deviceLink("ABC-DEF"), "#device/ABC-DEF");
  assert.equal(folderLink("a b/c"), "#folder/a%20b%2Fc");
  const page = parseFragment(folderLink("a b/c"));
  assert.equal(page.kind === "Folder" && decodedId(page.id), "a b/c");
  assert.equal(decodedId("100%"), "100%");
});

test("each page marks its navigation item", () => {
  const cases: [string, string | null][] = [
    ["#dashboard", "Dashboard"],
    ["#folder/f", "Dashboard"],
    ["#devices", "Devices"],
    ["#device/D", "Devices"],
    ["#templates", "Templates"],
    ["#template/1", "Templates"],
    ["#about", "About"],
    ["#user", "User"],
    ["#notifications", "Notifications"],
    ["#nonsense", null],
  ];
  for (const [hash, want] of cases) assert.equal(navItemOf(parseFragment(hash)), want, hash);
});
