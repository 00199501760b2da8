// The console in a real browser against a real server: the way to the login page, logging in,
// the navigation bar, the CSRF header, the About and User pages, logging out, the dashboard's polling
// while the tab is hidden, its freshness and its warning when reloads fail, a page that fails while
// drawing.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { get as httpsGet } from "node:https";
import { join } from "node:path";
import { artefacts, assertAccessible, logInThroughPage, screenshot, startBrowser, startServer, tempDir } from "../support/peers.mjs";
import { covered, watchAnswers } from "../support/openapi.mjs";

describe("the console", () => {
  let answerProblems;
  let dir, server, browser, page;
  const apiRequests = [];

  before(async () => {
    dir = tempDir("console");
    server = await startServer(dir.path, [
      "--support-address", "help@example.org",
      "--check-interval", "2s", "--notification-interval", "1s", "--notification-group-wait", "0s",
    ]);
    browser = await startBrowser(dir.path);
    page = await browser.newPage();
    answerProblems = watchAnswers(page);
    page.on("request", (request) => {
      if (new URL(request.url()).pathname.startsWith("/api/")) {
        apiRequests.push({ path: new URL(request.url()).pathname, csrf: request.headers()["x-csrf-token"] });
      }
    });
  });

  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    dir.remove();
    assert.equal(status, 0, "the server stops cleanly");
    // Which described answers this suite checked, for review.
    writeFileSync(join(artefacts, "api-checked-console.txt"), [...covered].sort().join("\n") + "\n");
    assert.deepEqual(answerProblems, [], "every answer the console got is as the API's description says");
  });

  const loginCard = () => page.locator(".card", { has: page.locator(".card-header", { hasText: "Log in" }) });
  const activeItem = () => page.locator("nav .nav-item.active").innerText();

  const logIn = (username, password) => logInThroughPage(page, username, password);

  test("without a session the console sends the browser to the login page", async () => {
    await page.goto(`${server.url}/#about`);
    await page.waitForURL(`${server.url}/login.html`);
    await loginCard().waitFor();
    assert.equal(await page.locator("#main nav").count(), 0);
    assert.match(await page.locator("p.text-muted").innerText(), /^Version \S+\nBuild \S+$/);
    assert.equal(await page.locator("button:has-text('I forgot')").count(), 1);
    const seen = apiRequests.map((r) => r.path);
    assert.ok(seen.includes("/api/v1/user") && seen.includes("/api/v1/system"), seen.join(" "));
    for (const request of apiRequests) assert.equal(request.csrf, "null", `${request.path} before any login`);
    await assertAccessible(page, "login");
    await screenshot(page, "login");
  });

  test("a refused login says so until the password is typed again; an empty password sends nothing", async () => {
    apiRequests.length = 0;
    await logIn("admin", "");
    await page.fill("#password", "");
    await page.press("#username", "Enter");
    await page.waitForTimeout(300);
    assert.deepEqual(apiRequests, [], "nothing sent without a password");

    await logIn("admin", "wrong password");
    await page.locator("text=Login failed").waitFor();
    assert.match(await loginCard().getAttribute("class"), /border-danger/);
    assert.match(await page.locator(".card-header").getAttribute("class"), /bg-danger text-white/);
    assert.equal(await page.inputValue("#password"), "");
    assert.equal(await page.inputValue("#username"), "admin");
    await assertAccessible(page, "login-failed");
    await screenshot(page, "login-failed");

    await page.type("#password", "x");
    assert.equal(await page.locator("text=Login failed").count(), 0);
    assert.doesNotMatch(await page.locator(".card-header").getAttribute("class"), /bg-danger/);
  });

  test("an accepted login opens the console, whose every request carries the CSRF cookie", async () => {
    await page.fill("#password", "");
    await logIn("admin", "admin-password");
    await page.waitForURL(`${server.url}/`);
    await page.locator("nav.navbar.fixed-top").waitFor();
    assert.equal(await activeItem(), "\u00a0Dashboard");
    assert.equal(await page.locator("nav a[href='#user']").innerText(), "\u00a0admin");

    const cookie = (await browser.cookies()).find((c) => c.name === "pernu-csrf-token");
    assert.ok(cookie && cookie.value.length > 0);
    apiRequests.length = 0;
    await page.click("nav a[href='#user']");
    await page.locator("h1", { hasText: "User" }).waitFor();
    assert.ok(apiRequests.length >= 2);
    for (const request of apiRequests) assert.equal(request.csrf, cookie.value, request.path);
  });

  test("the navigation bar follows the fragment", async () => {
    const cases = [
      ["#about", "\u00a0About"],
      ["#templates", "\u00a0Templates"],
      ["#template/3", "\u00a0Templates"],
      ["#devices", "\u00a0Devices"],
      ["#device/ABC-DEF", "\u00a0Devices"],
      ["#folder/a%20b%2Fc", "\u00a0Dashboard"],
      ["#user", "\u00a0admin"],
      ["", "\u00a0Dashboard"],
    ];
    for (const [fragment, active] of cases) {
      await page.goto(`${server.url}/${fragment}`);
      await page.locator("nav.navbar").waitFor();
      assert.equal(await activeItem(), active, fragment);
    }
    await page.goto(`${server.url}/#nonsense`);
    await page.locator("nav.navbar").waitFor();
    assert.equal(await page.locator("nav .nav-item.active").count(), 0);
    assert.equal(await page.locator("#main > div > .container").innerHTML(), "");
    // The icons come from the icon font.
    const font = await page.locator("nav .fa-tv").evaluate((icon) => getComputedStyle(icon).fontFamily);
    assert.match(font, /Font Awesome 5 Free/);
  });

  test("the About page shows the version, the manuals and the support address", async () => {
    await page.click("nav a[href='#about']");
    await page.locator("h2", { hasText: "Documentation" }).waitFor();
    // The version comes with the system record, after the page is drawn.
    await page.locator("p.text-center", { hasText: /^Version / }).waitFor();
    assert.match(await page.locator("p.text-center").last().innerText(), /^Version \S+\nBuild \S+$/);
    for (const name of ["getting-started.pdf", "rest-api.pdf"]) {
      assert.equal(await page.locator(`a[href='${name}']`).getAttribute("target"), "_blank");
      const answer = await browser.request.get(`${server.url}/${name}`);
      assert.equal(answer.status(), 200, name);
      assert.equal(answer.headers()["content-type"], "application/pdf");
      assert.equal((await answer.body()).subarray(0, 5).toString(), "%PDF-");
    }
    assert.equal(await page.locator("a[href='mailto:help@example.org']").innerText(), "help@example.org");
    await assertAccessible(page, "about");
    await screenshot(page, "about");
  });

  test("the API reference draws the server's own description of every route, with nothing fetched from elsewhere", async () => {
    const foreign = [];
    const watch = (request) => new URL(request.url()).host !== new URL(server.url).host && foreign.push(request.url());
    page.on("request", watch);
    await page.click("nav a[href='#about']");
    await page.click("a[href='#api']");
    await page.locator("h1", { hasText: "API Reference" }).waitFor();
    assert.equal(await activeItem(), "\u00a0About");
    await page.locator("#api-reference .opblock").first().waitFor();
    const operations = await page.locator("#api-reference .opblock").count();
    assert.ok(operations >= 50, `${operations} operations drawn`);
    assert.ok(await page.locator("#api-reference .opblock-summary-path", { hasText: "/api/v1/rollouts/{rolloutID}/{action}" }).count() >= 1);
    assert.equal(await page.locator("#api-reference .try-out__btn").count(), 0, "nothing is sent from the reference");
    await screenshot(page, "api");
    page.off("request", watch);
    assert.deepEqual(foreign, []);
    // The description needs a session, as the rest of the API: without one (and without the
    // browser's cookies), 401.
    const status = await new Promise((resolve, reject) =>
      httpsGet(`${server.url}/api/v1/openapi.json`, { rejectUnauthorized: false }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on("error", reject),
    );
    assert.equal(status, 401);
  });

  test("the user page edits the user and checks the new password", async () => {
    await page.click("nav a[href='#user']");
    await page.locator("h1", { hasText: 'User "admin"' }).waitFor();
    const save = page.locator("button:has-text('Save')");
    assert.match(await save.getAttribute("class"), /btn-outline-primary/);

    await page.fill("#user-name", "Ada Admin");
    await page.fill("#user-email", "ada@example.org");
    assert.match(await save.getAttribute("class"), /btn btn-primary/);
    await save.click();
    await page.locator("text=Saved").waitFor();

    await page.fill("#user-password1", "123456789");
    await page.locator("text=Password must be at least 10 characters long").waitFor();
    assert.equal(await save.isDisabled(), true);
    await page.fill("#user-password1", "new password");
    await page.fill("#user-password2", "new passw0rd");
    await page.locator("text=Passwords fields mismatch").waitFor();
    assert.equal(await save.isDisabled(), true);
    await page.fill("#user-password2", "new password");
    assert.equal(await save.isDisabled(), false);
    await assertAccessible(page, "user");
    await screenshot(page, "user");
    await save.click();
    await page.locator("text=Saved").waitFor();
    assert.equal(await page.inputValue("#user-password1"), "");

    await page.reload();
    await page.locator("h1", { hasText: "User" }).waitFor();
    await page.waitForFunction(() => document.querySelector("#user-name")?.value === "Ada Admin");
    assert.equal(await page.inputValue("#user-email"), "ada@example.org");
  });

  test("logging out ends at the login page; the new password logs in, the old one not", async () => {
    const before = (await browser.cookies()).find((c) => c.name === "pernu-csrf-token").value;
    await page.click("button:has-text('Log out')");
    await page.waitForURL(`${server.url}/login.html`);
    await loginCard().waitFor();
    await logIn("admin", "admin-password");
    await page.locator("text=Login failed").waitFor();
    await logIn("admin", "new password");
    await page.waitForURL(`${server.url}/`);
    await page.locator("nav.navbar").waitFor();
    const after = (await browser.cookies()).find((c) => c.name === "pernu-csrf-token").value;
    assert.notEqual(after, before, "a new login, a new CSRF token");
    apiRequests.length = 0;
    await page.click("nav a[href='#about']");
    await page.locator("h2", { hasText: "Documentation" }).waitFor();
    for (const request of apiRequests) assert.equal(request.csrf, after, request.path);
  });

  // A change made through the console's own session (its XMLHttpRequest carries the CSRF header).
  const send = (method, path, body) =>
    page.evaluate(
      ([method, path, body]) =>
        new Promise((resolve) => {
          const xhr = new XMLHttpRequest();
          xhr.open(method, path);
          xhr.onload = () => resolve(xhr.status);
          xhr.send(body);
        }),
      [method, path, body],
    );

  test("the Activity page lists who changed what, narrows by action and shows a template's change as a diff", async () => {
    assert.equal(await send("POST", "/api/v1/templates", JSON.stringify({ label: "ntp", priority: 1, key: "options.natEnabled", op: "set", template: "true" })), 200);
    assert.equal(await send("PUT", "/api/v1/templates/1", JSON.stringify({ label: "ntp", priority: 1, key: "options.natEnabled", op: "set", template: "false" })), 200);
    await page.click("nav a[href='#activity']");
    const changed = page.locator("tr", { has: page.locator("td", { hasText: /^template\.changed$/ }) });
    await changed.waitFor();
    assert.equal(await activeItem(), "\u00a0Activity");
    assert.match(await changed.innerText(), /admin\s+cookie from 127\.0\.0\.1/);
    assert.equal(await changed.locator("a[href='#template/1']").count(), 1);
    await changed.locator("button", { hasText: "Show the change" }).click();
    const diff = page.locator("pre.drift-diff");
    await diff.waitFor();
    assert.equal(await diff.locator(".drift-removed").innerText(), "- true");
    assert.equal(await diff.locator(".drift-added").innerText(), "+ false");
    await assertAccessible(page, "activity");
    await screenshot(page, "activity");
    // Narrowed to one action: the user page's change alone, with what changed (never a hash).
    await page.fill("#activity-action", "user.changed");
    await page.click("button:has-text('Show')");
    await page.waitForFunction(() => [...document.querySelectorAll("#main tbody tr")].every((r) => r.innerText.includes("user.changed")));
    const rows = (await page.locator("#main tbody tr").allInnerTexts()).join("\n");
    assert.match(rows, /name: “Admin Istrator” → “Ada Admin”/);
    assert.match(rows, /password: “changed”/);
    assert.doesNotMatch(rows, /\$2b\$/);
  });

  test("the Notifications page makes a rule, shows one firing for an unreachable device and its test; the device page says so", async () => {
    const id = "CELLAR1-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG";
    const device = { deviceID: id, apiKey: "k", apiPort: 9, apiAddress: "127.0.0.1", label: "cellar nas" };
    assert.equal(await send("PUT", `/api/v1/devices/${id}`, JSON.stringify(device)), 200);
    await page.click("nav a[href='#notifications']");
    await page.locator("h1", { hasText: "Notifications" }).waitFor();
    assert.equal(await activeItem(), "\u00a0Notifications");
    await page.click("button:has-text('New rule')");
    await page.fill("#rule-label", "Cellar down");
    await page.fill("#rule-for", "");
    await page.fill("#rule-webhook", "http://127.0.0.1:9/hook");
    await page.fill("#rule-secret", "s3cret");
    await assertAccessible(page, "notification-form");
    await page.click("button:has-text('Create')");
    const row = page.locator("tbody tr", { hasText: "Cellar down" });
    await row.waitFor();
    assert.match(await row.innerText(), /every device/);
    assert.match(await row.innerText(), /webhook http:\/\/127\.0\.0\.1:9 \(signed\)/);
    // The server finds the device offline within a round or two; the page reloads every ten seconds.
    await row.locator("text=Firing for 1").waitFor({ timeout: 30000 });
    assert.match(await row.locator(`a[href='#device/${id}']`).innerText(), /^cellar nas\s+CELLAR1/);
    await row.locator("button", { hasText: "Send test" }).click();
    await row.locator("text=webhook: dial tcp 127.0.0.1:9").waitFor();
    await assertAccessible(page, "notifications");
    await screenshot(page, "notifications");
    await row.locator(`a[href='#device/${id}']`).click();
    const card = page.locator(".card", { has: page.locator(".card-header", { hasText: "Notifications" }) });
    await card.waitFor();
    assert.match(await card.innerText(), /Firing\s+Cellar down\s+since/);
    assert.equal(await send("DELETE", `/api/v1/devices/${encodeURIComponent(id)}`), 204);
  });

  test("the dashboard polls nothing while the tab is hidden and reloads at once when it is shown again", async () => {
    const tab = await browser.newPage();
    await tab.clock.install();
    let loads = 0;
    tab.on("request", (request) => {
      if (new URL(request.url()).pathname === "/api/v1/summary/devices") loads += 1;
    });
    const setVisibility = (state) =>
      tab.evaluate((state) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    const loadsAfter = async (expected) => {
      await tab.waitForTimeout(300);
      assert.equal(loads, expected);
    };
    await tab.goto(`${server.url}/#dashboard`);
    await tab.locator("nav.navbar").waitFor();
    await loadsAfter(1);
    await tab.clock.runFor(10000);
    await loadsAfter(2);
    await setVisibility("hidden");
    await tab.clock.runFor(60000);
    await loadsAfter(2);
    await setVisibility("visible");
    await loadsAfter(3);
    await tab.clock.runFor(10000);
    await loadsAfter(4);
    await tab.close();
  });

  test("the dashboard says when its data came, and warns while the server does not answer", async () => {
    const tab = await browser.newPage();
    await tab.clock.install();
    await tab.goto(`${server.url}/#dashboard`);
    await tab.locator("text=/^Updated \\d+ s ago$/").waitFor();
    await tab.route("**/api/v1/summary/**", (route) => route.abort());
    await tab.clock.runFor(10000);
    const warning = tab.locator(".alert-warning");
    await warning.waitFor();
    assert.match(await warning.innerText(), /^Reloading failed at .+: Network Error\. The data shown is from .+ \(1\d s ago\)\.$/);
    await tab.unroute("**/api/v1/summary/**");
    await tab.clock.runFor(10000);
    await tab.locator("text=/^Updated \\d+ s ago$/").waitFor();
    assert.equal(await warning.count(), 0);
    await tab.close();
  });

  test("a page that fails while drawing says so, and the rest of the console still works", async () => {
    const tab = await browser.newPage();
    // The gauges of a fleet with one device online draw a segment of 100 %, whose check breaks.
    await tab.addInitScript(() => {
      const isFinite = Number.isFinite;
      Number.isFinite = (value) => {
        if (value === 100) throw new Error("no numbers today");
        return isFinite(value);
      };
    });
    const oneDevice = [{ online: 1, offline: 0, inSync: 1, syncing: 0, errored: 0, cfgSynced: 1 }];
    await tab.route("**/api/v1/summary/devices", (route) => route.fulfill({ json: oneDevice }));
    await tab.goto(`${server.url}/#dashboard`);
    await tab.locator("text=This page failed: no numbers today. Reload the page to try again.").waitFor();
    await tab.click("nav a[href='#about']");
    await tab.locator("h2", { hasText: "Documentation" }).waitFor();
    await tab.close();
  });

  test("a session that ends while the console is open sends it to the login page at the next request", async () => {
    await page.click("nav a[href='#templates']");
    await page.locator("h1", { hasText: "Templates" }).waitFor();
    await browser.clearCookies();
    await page.evaluate(() => {
      window.location.hash = "#dashboard";
    });
    await page.waitForURL(`${server.url}/login.html`);
    await loginCard().waitFor();
  });
});
