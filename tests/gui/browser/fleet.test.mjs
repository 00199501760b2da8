// Every fleet page in a real browser against a server that polls two real Syncthing instances
// sharing a folder: the device form, tags card and status card; the dashboard; the folder page;
// the devices page with 26 devices, its tag filter and error list; two-click delete; the template
// editor with its preview; the drift card after the pusher ran.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  artefacts,
  assertAccessible,
  apiClient,
  eventually,
  freePort,
  logInThroughPage,
  screenshot,
  shareFolder,
  startBrowser,
  startServer,
  startSyncthing,
  tempDir,
} from "../support/peers.mjs";
import { covered, watchAnswers } from "../support/openapi.mjs";

describe("the fleet pages", () => {
  let answerProblems;
  let dir, alpha, beta, server, browser, page, api;

  before(async () => {
    dir = tempDir("fleet");
    [alpha, beta] = await Promise.all([
      startSyncthing(join(dir.path, "a"), "key-of-a"),
      startSyncthing(join(dir.path, "b"), "key-of-b"),
    ]);
    shareFolder(join(dir.path, "data"), alpha, beta);
    server = await startServer(dir.path, ["--check-interval", "1s"]);
    browser = await startBrowser(dir.path);
    page = await browser.newPage();
    answerProblems = watchAnswers(page);
    api = await apiClient(browser, server.url, "admin", "admin-password");
    await browser.clearCookies(); // the page logs in by itself
    await page.goto(`${server.url}/login.html`);
    await logInThroughPage(page, "admin", "admin-password");
    await page.waitForURL(`${server.url}/`);
  });

  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    await Promise.all([alpha?.stop(), beta?.stop()]);
    dir.remove();
    assert.equal(status, 0, "the server stops cleanly");
    // Which described answers this suite checked, for review.
    writeFileSync(join(artefacts, "api-checked-fleet.txt"), [...covered].sort().join("\n") + "\n");
    assert.deepEqual(answerProblems, [], "every answer the console got is as the API's description says");
  });

  const go = async (fragment) => {
    await page.goto(`${server.url}/${fragment}`);
    await page.locator("nav.navbar").waitFor();
  };
  const cardOf = (header) => page.locator(".card", { has: page.locator(".card-header", { hasText: header }) });
  // Reloads the page until the check passes: most pages load their data once, on entry.
  const untilShown = (what, check, limitMs = 90000) =>
    eventually(
      what,
      async () => {
        if (await check()) return true;
        await page.reload();
        await page.locator("nav.navbar").waitFor();
        return false;
      },
      limitMs,
    );

  test("the device form creates a device, the tags card tags it, the status card shows it", async () => {
    await go("#device/new");
    await page.locator("h1", { hasText: "New Device" }).waitFor();
    const create = page.locator("button:has-text('Create')");
    assert.equal(await create.isDisabled(), true, "nothing typed yet");
    await page.fill("#device-id", alpha.deviceID);
    await page.fill("#device-address", "127.0.0.1");
    await page.fill("#device-port", String(alpha.apiPort));
    await page.fill("#device-key", alpha.apiKey);
    await page.fill("#device-label", "alpha");
    await create.click();
    await cardOf("Edit Device").waitFor();
    assert.ok(page.url().endsWith("#device/new"), "the address still reads #device/new");
    // The page loads the device it created: its label becomes the title.
    await page.locator("h1", { hasText: 'Device "alpha"' }).waitFor();
    assert.equal(await page.inputValue("#device-id"), alpha.deviceID);

    const tags = cardOf("Tags");
    await tags.locator("input[placeholder='New tag']").fill(" site-x ");
    await tags.locator("button:has-text('Create')").click();
    await tags.locator("button.btn-info", { hasText: "site-x" }).waitFor();
    await eventually("the tag stored", async () => (await api.get(`/api/v1/devices/${alpha.deviceID}/tags`)).includes("site-x"));

    await go(`#device/${encodeURIComponent(alpha.deviceID)}`);
    await untilShown("the status card", async () => (await cardOf("Device Status").count()) === 1);
    const status = await cardOf("Device Status").innerText();
    assert.match(status, /Version:\s+v\d+\.\d+\.\d+\S* \(\w+/);
    assert.match(status, /Platform:\s+linux\/\w+/);
    assert.match(status, /CPU Usage:\s+\d+\.\d\d\u00a0%/);
    assert.match(status, /RAM Usage:\s+\d+\.\d\d [KMG]iB/);
    await assertAccessible(page, "device");
    await screenshot(page, "device");
  });

  test("the dashboard shows the tag rows, the totals and the shared folder", async () => {
    await api.put(`/api/v1/devices/${beta.deviceID}`, {
      deviceID: beta.deviceID,
      apiKey: beta.apiKey,
      apiPort: beta.apiPort,
      apiAddress: "127.0.0.1",
      label: "beta",
    });
    for (const tag of ["site-x", "site-y"]) await api.put(`/api/v1/devices/${beta.deviceID}/tags/${tag}`);

    await go("#dashboard");
    const rowText = async (selector) => (await page.locator(selector).allInnerTexts()).map((t) => t.split("\t").join(" "));
    await untilShown("both devices online", async () =>
      (await rowText("table tfoot tr")).some((t) => /^Total 2 2 - \d/.test(t)),
    );
    assert.deepEqual(
      (await rowText("table >> nth=0 >> tbody tr")).map((t) => t.split(" ").slice(0, 3).join(" ")),
      ["site-x 2 2", "site-y 1 1"],
    );
    await untilShown("the shared folder", async () => (await page.locator("a[href='#folder/shared']").count()) === 1);
    assert.equal(await page.locator("svg[viewBox='0 0 84 42']").count(), 3);
    assert.ok((await page.locator("circle.donut-segment").count()) >= 1);
    await assertAccessible(page, "dashboard");
    await screenshot(page, "dashboard");
  });

  test("the folder page shows both devices and saves a label", async () => {
    // A file to sync, now that the server follows both event streams: the folder's status on each
    // device reaches the server with the sync's events.
    writeFileSync(join(dir.path, "data", alpha.deviceID, "hello.txt"), "hello from alpha\n");
    await page.click("a[href='#folder/shared']");
    await page.locator("h1", { hasText: "Folder shared" }).waitFor();
    const rows = page.locator(".card:has-text('Per Device Status') tbody tr");
    await untilShown("both devices' folder status", async () => (await rows.count()) === 2);
    const cells = (await rows.allInnerTexts()).map((t) => t.split("\t")[0].split("\u00a0")[0]);
    assert.deepEqual(cells, ["alpha", "beta"]);

    await page.fill("#folder-label", "Shared Photos");
    await page.click(".card:has-text('Edit Folder Label') button:has-text('Save')");
    await page.locator("text=Saved").waitFor();
    assert.equal(await page.locator("h1").innerText(), '\u00a0Folder "Shared Photos"');
    await assertAccessible(page, "folder");
    await screenshot(page, "folder");
    await go("#dashboard");
    await page.locator("a[href='#folder/shared']", { hasText: "Shared Photos" }).waitFor();
  });

  test("the devices page paginates 26 devices, filters by tags and lists errors", async () => {
    const closedPort = await freePort();
    for (let i = 0; i < 24; i++) {
      const id = `STORED-${String(i).padStart(2, "0")}`;
      await api.put(`/api/v1/devices/${id}`, { deviceID: id, apiKey: "k", apiPort: closedPort, apiAddress: "127.0.0.1", label: "" });
    }
    await go("#devices");
    const rows = page.locator("table >> nth=0 >> tbody tr");
    await untilShown("26 devices", async () => (await rows.count()) === 25);
    const pagination = page.locator("ul.pagination");
    await pagination.locator("a", { hasText: "Last" }).click();
    assert.equal(await rows.count(), 1);
    const items = await pagination.locator("li:not(.d-none)").allInnerTexts();
    assert.deepEqual(items, ["First", "Previous", "1", "2", "Next", "Last"]);
    assert.deepEqual(await pagination.locator("li.disabled").allInnerTexts(), ["2", "Next", "Last"]);

    const filter = cardOf("Tag Filter");
    await filter.locator("button", { hasText: "site-y" }).click();
    assert.equal(await page.locator("h1 small").innerText(), "matching site-y (1 of 26)");
    const only = await rows.allInnerTexts();
    assert.equal(only.length, 1);
    assert.match(only[0], /^beta\u00a0[A-Z0-9]{7}\u2011[A-Z0-9]{7}\u2003site-x\s*site-y\t(Online|Syncing|Configuration pending)\t\d+ (s|min) ago\tv\d/);
    await filter.locator("button", { hasText: "site-x" }).click();
    assert.equal(await page.locator("h1 small").innerText(), "matching site-x & site-y (1 of 26)");
    await filter.locator("button", { hasText: "site-y" }).click();
    assert.equal(await rows.count(), 2);

    await untilShown("the device errors", async () => (await page.locator("h2", { hasText: "Device Errors" }).count()) === 1);
    const errors = await page.locator("h2 + table tbody tr").allInnerTexts();
    // The error text as the server keeps it, with its first letter capitalised.
    assert.ok(errors.some((e) => /^STORED\u2011\d\d\s+Performing request: /.test(e)), errors.join("\n"));
    await assertAccessible(page, "devices");
    await screenshot(page, "devices");
  });

  test("the devices page finds a device, sorts the whole list and keeps its view in the address", async () => {
    await go("#devices");
    const rows = page.locator("table >> nth=0 >> tbody tr");
    await untilShown("the devices with their states", async () => (await page.locator("tbody .badge-danger").count()) > 0);
    const entries = await page.evaluate(() => history.length);
    await page.fill("#device-search", "stored-0");
    await eventually("ten devices found", async () => (await rows.count()) === 10);
    assert.equal(await page.locator("h1 small").innerText(), "containing \u201cstored-0\u201d (10 of 26)");
    assert.equal(new URL(page.url()).hash, "#devices?q=stored-0");
    assert.equal(await page.evaluate(() => history.length), entries, "typing adds no history entry");

    // Sorted by status over the whole list: the unreachable devices first, each with its error.
    await page.fill("#device-search", "");
    await page.locator("th a", { hasText: "Status" }).click();
    assert.equal(new URL(page.url()).hash, "#devices?sort=status");
    const first = await rows.first().innerText();
    assert.match(first, /^STORED\u2011\d\d\s+Offline\s+Performing request: /);
    assert.equal(await rows.first().getAttribute("class"), "table-danger");
    await page.locator("th a", { hasText: "Last Seen" }).click();
    await page.locator("th a", { hasText: "Last Seen" }).click();
    assert.equal(new URL(page.url()).hash, "#devices?sort=-lastSeen");
    assert.match(await rows.first().innerText(), /^(alpha|beta)\u00a0/, "the devices seen last come first");

    await page.reload();
    await page.locator("nav.navbar").waitFor();
    await eventually("the view kept after a reload", async () =>
      (await page.locator("th[aria-sort=descending]").innerText()).startsWith("Last Seen"),
    );
    await page.goBack();
    await eventually("Back shows the view before", async () => new URL(page.url()).hash === "#devices?sort=lastSeen");
    await eventually("sorted as before", async () =>
      (await page.locator("th[aria-sort=ascending]").count()) === 1 && /^STORED/.test(await rows.first().innerText()),
    );
    await assertAccessible(page, "devices-sorted");
    await screenshot(page, "devices-sorted");
  });

  test("on a phone's 390-pixel screen no page scrolls sideways, and the menu closes after a choice", async () => {
    const phone = await browser.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    for (const fragment of ["#dashboard", "#devices", "#devices?sort=status", "#templates", "#about"]) {
      await phone.goto(`${server.url}/${fragment}`);
      await phone.locator("nav.navbar").waitFor();
      await phone.waitForTimeout(500);
      const width = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `${fragment} is ${width} pixels wide`);
    }
    const menu = phone.locator(".navbar-collapse");
    await phone.click("button.navbar-toggler");
    assert.match(await menu.getAttribute("class"), /\bshow\b/);
    await phone.click("nav a.nav-link[href='#templates']");
    await phone.locator("h1", { hasText: "Templates" }).waitFor();
    assert.doesNotMatch(await menu.getAttribute("class"), /\bshow\b/);
    await phone.close();
  });

  test("a device is deleted with two clicks", async () => {
    await go("#device/STORED-00");
    await cardOf("Edit Device").waitFor();
    const remove = cardOf("Edit Device").locator("button:has-text('Delete')");
    await remove.click();
    await page.locator("text=Press again to delete").waitFor();
    assert.match(await remove.getAttribute("class"), /btn-danger/);
    await remove.click();
    await page.waitForURL(`${server.url}/#devices`);
    const ids = (await api.get("/api/v1/devices")).map((d) => d.deviceID);
    assert.ok(!ids.includes("STORED-00") && ids.includes("STORED-01"));
  });

  test("a slow delete that ends after the operator left its page moves nobody", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let deleteSeen;
    const seen = new Promise((resolve) => (deleteSeen = resolve));
    await page.route("**/api/v1/devices/STORED-01", async (route) => {
      if (route.request().method() !== "DELETE") return route.continue();
      deleteSeen();
      await held;
      await route.continue();
    });
    await go("#device/STORED-01");
    await cardOf("Edit Device").waitFor();
    const remove = cardOf("Edit Device").locator("button:has-text('Delete')");
    await remove.click();
    await remove.click();
    await seen;
    await go("#templates");
    release();
    // The page stays as it is (no reload): the delete's answer reaches the page that was left.
    await eventually("the device deleted", async () => !(await api.get("/api/v1/devices")).some((d) => d.deviceID === "STORED-01"));
    await page.waitForTimeout(500);
    assert.equal(new URL(page.url()).hash, "#templates", "the answer of a page left behind runs no effect");
    await page.unroute("**/api/v1/devices/STORED-01");
  });

  test("the template editor creates a template, previews it and shows the server's errors", async () => {
    await go("#templates");
    await page.click("a:has-text('New Template')");
    await page.locator("h1", { hasText: "New Template" }).waitFor();
    const create = page.locator("button:has-text('Create')");
    await page.fill("#template-label", "No NAT");
    await page.fill("#template-key", "options.natEnabled");
    assert.equal(await create.isDisabled(), true, "set needs some text");
    await page.fill("#template-text", "false");
    assert.equal(await create.isDisabled(), false);
    await create.click();
    await cardOf("Preview").waitFor();
    assert.ok(page.url().endsWith("#template/0"));
    assert.equal(await page.locator("h1").innerText(), '\u00a0Template "No NAT"');
    await cardOf("Preview").locator("text=The template doesn't currently apply to any devices. Add some tags!").waitFor();

    const tags = cardOf("Tags");
    await tags.locator("button", { hasText: "site-x" }).click();
    await cardOf("Preview").locator("text=The template applies to the following 2 devices:").waitFor();
    // An edit sends the preview a second later.
    await page.fill("#template-text", "false ");
    await page.locator("text=/Applied to device [A-Z0-9-]{63}/").waitFor();
    // The top object is open; its "options" start collapsed.
    const options = page
      .locator("div.js > div.pl-3 > div")
      .filter({ has: page.locator(":scope > span.js-string", { hasText: /^options$/ }) });
    const summary = options.locator(":scope > details > summary");
    assert.match(await summary.innerText(), /^Object with \d+ keys$/);
    await summary.click();
    await options.locator(":scope > details > div.pl-3 > div", { hasText: /^"natEnabled": False$/ }).waitFor();
    await assertAccessible(page, "template");
    await screenshot(page, "template");

    await page.fill("#template-text", "{{ .Nope");
    const error = page.locator("div.card pre.text-danger");
    await error.waitFor();
    assert.match(await error.innerText(), /template/);
    assert.equal(await page.locator("text=/Applied to device/").count(), 0);
    await page.fill("#template-text", "false");
    await page.click("button:has-text('Save')");
    await page.locator("text=Saved").waitFor();

    // Taking the devices' folders away: the impact says so before anything is saved, the first
    // Save asks for a second, and each device's change is there as a diff.
    const impact = cardOf("Impact");
    await page.selectOption("#template-op", "remove");
    await page.fill("#template-key", "folders");
    await impact.locator("text=/2 devices change; 2 lose folder /").waitFor();
    await page.click("button:has-text('Save')");
    await page.locator("text=press Save again to save anyway").waitFor();
    await impact.locator("button", { hasText: "Show the change" }).first().click();
    await impact.locator("pre.drift-diff .drift-removed").first().waitFor();
    await assertAccessible(page, "template-impact");
    await screenshot(page, "template-impact");
    await page.selectOption("#template-op", "set");
    await page.fill("#template-key", "options.natEnabled");
    await page.fill("#template-text", "false");
    await page.locator("text=press Save again to save anyway").waitFor({ state: "detached" });
    await page.click("button:has-text('Save')");
    await page.locator("text=Saved").waitFor();
    assert.equal((await page.locator("#template-key").inputValue()), "options.natEnabled");
    // Its versions, the two newest compared.
    const versions = cardOf("Versions");
    await versions.locator("li", { hasText: "template.created" }).waitFor();
    assert.ok((await versions.locator("li").count()) >= 3, await versions.innerText());
    await assertAccessible(page, "template-versions");

    await go("#templates");
    await page.locator("td a", { hasText: "No NAT" }).waitFor();
    await assertAccessible(page, "templates");
  });

  test("the drift card shows the pushed configuration after the pusher ran", async () => {
    await eventually(
      "the template pushed",
      async () => {
        const pushed = await api.get(`/api/v1/devices/${alpha.deviceID}/config/pushed`).catch(() => null);
        return pushed?.configuration.includes('"natEnabled": false');
      },
      60000,
    );
    await go(`#device/${alpha.deviceID}`);
    const drift = cardOf("Configuration Drift");
    let text = "";
    await untilShown("generated and pushed alike", async () => {
      text = await drift.innerText().catch(() => "");
      return /Generated → Pushed[^\n]*\n+[^\n]*pushed: \d{4}-[^\n]*\n+The same\./.test(text);
    }).catch((e) => assert.fail(`${e.message}: ${text}`));
    assert.doesNotMatch(await drift.innerText(), /generated: never|pushed: never/);
    await assertAccessible(page, "drift");
    await screenshot(page, "drift");
  });

  test("the template editor saves a change as a rollout and watches its waves until it completes", async () => {
    const tmpl = (await api.get("/api/v1/templates")).find((t) => t.label === "No NAT");
    await go(`#template/${tmpl.id}`);
    const rollout = cardOf("Rollout");
    await rollout.waitFor();
    await page.fill("#template-text", "true");
    await page.fill("#rollout-waves", "50, 100");
    await page.fill("#rollout-soak", "2s");
    await rollout.locator("button", { hasText: "Save as rollout" }).click();
    await rollout.locator("text=/Rollout \\d+ is running: wave 1 of 2, each watched for 2s\\./").waitFor();
    assert.equal((await api.get(`/api/v1/templates/${tmpl.id}`)).template, "false", "the template waits for the last wave");
    await rollout.locator("button", { hasText: "1 device" }).first().click();
    await rollout.locator("li a.text-monospace").first().waitFor();
    await assertAccessible(page, "template-rollout");
    await screenshot(page, "template-rollout");
    // The card reads the rollout every two seconds: the first wave passes, the second follows.
    await rollout.locator("text=/Last rollout \\(\\d+\\): completed/").waitFor({ timeout: 90000 });
    assert.equal((await api.get(`/api/v1/templates/${tmpl.id}`)).template, "true");
    assert.equal(await page.inputValue("#template-text"), "true", "the editor reads the template again");
    const [done] = await api.get(`/api/v1/rollouts?templateID=${tmpl.id}`);
    assert.deepEqual(done.waves.map((w) => w.gate), ["passed", "passed"]);
    assert.equal(done.counts.passed, 2);
    for (const device of [alpha, beta]) {
      const pushed = await api.get(`/api/v1/devices/${device.deviceID}/config/pushed`);
      assert.match(pushed.configuration, /"natEnabled": true/);
    }
  });

  // The routes the pages above did not use, each answer checked against the API's description by
  // the client (success and refusal alike).
  test("the rest of the API answers as its description says", async () => {
    const expect = async (method, path, status, data, auth) => {
      const answer = await api.fetch(method, path, data, auth);
      assert.equal(answer.status, status, `${method} ${path}: ${JSON.stringify(answer.body)}`);
      return answer.body;
    };
    const tmpl = (await api.get("/api/v1/templates")).find((t) => t.label === "No NAT");
    const [rollout] = await api.get(`/api/v1/rollouts?templateID=${tmpl.id}`);
    assert.equal((await expect("GET", `/api/v1/rollouts/${rollout.id}`, 200)).state, "completed");
    await expect("POST", `/api/v1/rollouts/${rollout.id}/pause`, 409);
    await expect("GET", `/api/v1/templates/${tmpl.id}/evaluate`, 200);
    await expect("POST", `/api/v1/templates/${tmpl.id}/evaluate`, 200, { key: "options.natEnabled", op: "set", template: "true" });
    await expect("GET", "/api/v1/templates/evaluate", 500);
    const [previous] = (await api.get(`/api/v1/templates/${tmpl.id}/versions`)).slice(1);
    await expect("POST", `/api/v1/templates/${tmpl.id}/versions/${previous.version}/restore`, 200);
    await expect("GET", "/api/v1/folders/shared", 200);
    await expect("PUT", "/api/v1/folders/shared", 204, { label: "Shared" });
    const rule = await expect("POST", "/api/v1/notifications", 200, { label: "down", condition: "offline", webhook: "http://127.0.0.1:9/" });
    await expect("GET", `/api/v1/notifications/${rule.id}`, 200);
    await expect("PUT", `/api/v1/notifications/${rule.id}`, 200, { label: "down", condition: "offline", for: "5m", webhook: "http://127.0.0.1:9/" });
    await expect("DELETE", `/api/v1/notifications/${rule.id}`, 204);
    await expect("GET", `/api/v1/notifications/${rule.id}`, 404);
    await expect("DELETE", `/api/v1/templates/${tmpl.id}/tags/site-y`, 200);
    await expect("DELETE", `/api/v1/devices/${beta.deviceID}/tags/site-y`, 204);
    await expect("DELETE", "/api/v1/tags/site-y", 204);
    await expect("DELETE", `/api/v1/templates/${tmpl.id}`, 204);
    await expect("POST", "/api/v1/forgot", 201, { username: "nobody" }, false);
    await expect("GET", "/api/v1/openapi.json", 200);
    assert.equal(await expect("GET", "/api/v1/devices/NO-SUCH-DEVICE", 500), "no discovery results\n");
    await expect("GET", "/api/v1/system", 200, undefined, false);
    await expect("POST", "/api/v1/logout", 200);
  });
});
