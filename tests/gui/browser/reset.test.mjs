// A forgotten password, end to end: "I forgot" in the browser, the mail through a real mail
// server with STARTTLS and AUTH, the link in it logs in once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertAccessible, apiClient, eventually, screenshot, startBrowser, startMailServer, startServer, tempDir } from "../support/peers.mjs";

let dir, mail, server, browser, page;

before(async () => {
  dir = tempDir("reset");
  mail = await startMailServer(dir.path, "pernu:s3cret");
  server = await startServer(
    dir.path,
    ["--smtp-server", mail.address, "--smtp-user", "pernu", "--smtp-password", "s3cret", "--smtp-from", "pernu@example.org"],
    { SSL_CERT_FILE: mail.certificate },
  );
  browser = await startBrowser(dir.path);
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  const status = await server?.stop();
  mail?.stop();
  dir.remove();
  assert.equal(status, 0, "the server stops cleanly");
});

test("the mailed link logs in once", async () => {
  // The administrator's address, set through the API with a bearer token.
  const api = await apiClient(browser, server.url, "admin", "admin-password");
  await api.put("/api/v1/user", { username: "admin", name: "Admin", email: "admin@example.org", password: "" });
  await browser.clearCookies();

  await page.goto(`${server.url}/login.html`);
  await page.click("button:has-text('I forgot')");
  await page.locator(".card-header", { hasText: "Request Password Reset" }).waitFor();
  assert.equal(await page.inputValue("#username"), "");
  await page.fill("#username", "admin@example.org");
  await page.click("button:has-text('Request Link')");
  await page.locator("text=A token has been requested. Check your inbox! (And spam folder.)").waitFor();
  assert.equal(await page.locator("text=Version").count(), 0, "the version line goes with the reset");
  await assertAccessible(page, "reset-requested");
  await screenshot(page, "reset-requested");

  const [message] = await eventually("the mail", () => mail.messages().length > 0 && mail.messages());
  assert.deepEqual(message.to, ["admin@example.org"]);
  assert.equal(message.tls, true);
  assert.match(message.content, /^Subject: Pernu password reset\r\nFrom: Pernu <pernu@example\.org>\r\nTo: admin@example\.org\r\n/);
  const link = new RegExp(`\r\n    (${server.url.replace(/\./g, "\\.")}/login\\.html#token/[A-Za-z0-9]{43})\r\n`).exec(message.content);
  assert.ok(link, message.content);

  await page.goto(link[1]);
  await page.waitForURL(`${server.url}/`);
  assert.equal(await page.locator("nav a[href='#user']").innerText(), "\u00a0admin");

  // Used once: the second time the login fails, without "I forgot" and without the version,
  // as the system record is not asked for on this path.
  await browser.clearCookies();
  await page.goto(`${server.url}/login.html`);
  await page.locator("button:has-text('I forgot')").waitFor();
  await page.goto(link[1]);
  await page.locator("text=Login failed").waitFor();
  assert.equal(await page.locator("button:has-text('I forgot')").count(), 0);
  assert.equal(await page.locator("text=Version").count(), 0);
  await assertAccessible(page, "reset-link-used");
  await screenshot(page, "reset-link-used");
});
