// How long the console takes, from navigation to a drawn page, with a large fleet: N stored devices
// (default 10,000) carrying T tags (default 200), the devices page (with its state columns) and the
// dashboard, each opened R times in a fresh page of headless Chromium; then a tag filter click and a
// search on the devices page, to the redrawn table. Prints the median and the slowest; asserts
// nothing.
//
// Chromium keeps nothing in its cache from a site whose certificate it does not trust, so by
// default every navigation downloads the console's files again, as on a first visit. With
// --cached the browser trusts the server's own certificate (by its public key), keeps the files
// for their max-age and measures a returning operator.
//
// usage: node bench/console/console_bench.mjs [--devices N] [--tags T] [--rounds R] [--cached]
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { apiClient, logInThroughPage, startBrowser, startServer, tempDir } from "../../tests/gui/support/peers.mjs";

const { values } = parseArgs({
  options: {
    devices: { type: "string", default: "10000" },
    tags: { type: "string", default: "200" },
    rounds: { type: "string", default: "5" },
    cached: { type: "boolean", default: false },
  },
});
const deviceCount = Number(values.devices);
const tagCount = Number(values.tags);
const rounds = Number(values.rounds);

const dir = tempDir("console-bench");
const server = await startServer(dir.path, ["--check-interval", "30s"]);
// The base64 SHA-256 of the certificate's public key, as Chromium's trust flag takes it. The file
// carries PEM headers that openssl's reader refuses: they are left out.
const publicKeyDigest = () => {
  const pem = readFileSync(join(dir.path, "home/https-cert.pem"), "utf8").replace(/^[A-Za-z-]+: .*\n/gm, "");
  const key = execFileSync("openssl", ["x509", "-pubkey", "-noout"], { input: pem });
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: key });
  return execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
};
const browser = await startBrowser(dir.path, values.cached ? [`--ignore-certificate-errors-spki-list=${publicKeyDigest()}`] : []);
try {
  const api = await apiClient(browser, server.url, "admin", "admin-password");
  const started = Date.now();
  const work = Array.from({ length: deviceCount }, (_, i) => i);
  const worker = async () => {
    for (let i = work.shift(); i !== undefined; i = work.shift()) {
      const id = `BENCH${String(i).padStart(6, "0")}-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG`;
      // No address and no discovery: each poll fails at once, without a connection, as a
      // fleet that cannot be reached right now.
      await api.put(`/api/v1/devices/${id}`, { deviceID: id, apiKey: "k", apiPort: 8384, label: i % 3 ? `device ${i}` : "" });
      await api.put(`/api/v1/devices/${id}/tags/tag-${String(i % tagCount).padStart(3, "0")}`);
      if (i % 2) await api.put(`/api/v1/devices/${id}/tags/site-${i % 7}`);
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
  console.log(`stored ${deviceCount} devices with ${tagCount} tags (and 7 more) in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await browser.clearCookies();
  const login = await browser.newPage();
  await login.goto(`${server.url}/login.html`);
  await logInThroughPage(login, "admin", "admin-password");
  await login.waitForURL(`${server.url}/`);
  await login.close();

  const measure = async (fragment, drawn, arg) => {
    const times = [];
    for (let r = 0; r < rounds; r++) {
      const page = await browser.newPage();
      page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
      await page.goto(`${server.url}/${fragment}`);
      await page.waitForFunction(drawn, arg, { polling: "raf", timeout: 60000 });
      times.push(await page.evaluate(() => performance.now()));
      await page.close();
    }
    times.sort((a, b) => a - b);
    return times;
  };
  const report = (name, times) =>
    console.log(`${name}: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms, slowest ${times[times.length - 1].toFixed(0)} ms (${rounds} navigations)`);

  // The summaries count a device once it was polled: let the first polls (all refused) finish.
  let summary = [];
  for (const end = Date.now() + 90000; Date.now() < end; await new Promise((r) => setTimeout(r, 1000))) {
    summary = await api.get("/api/v1/summary/devices");
    const total = summary.find((row) => row.tag === undefined);
    if (total && total.online + total.offline === deviceCount) break;
  }
  const counted = summary.find((row) => row.tag === undefined);
  console.log(`the summaries count ${counted ? counted.online + counted.offline : 0} devices`);
  report(
    "devices page",
    // The search field, the table with its states, its pagination and the error list (every stored
    // device failed its poll).
    await measure(
      "#devices",
      () =>
        document.querySelector("#device-search") &&
        document.querySelector("#main table")?.querySelectorAll("tbody tr .badge-danger").length === 25 &&
        document.querySelector("ul.pagination") &&
        document.querySelector("h2 + table tbody tr"),
    ),
  );
  const tagRows = summary.filter((row) => row.tag !== undefined).length;
  report(
    `dashboard (${tagRows} tag rows)`,
    await measure(
      "#dashboard",
      (rows) => document.querySelectorAll("#main table")[0]?.querySelectorAll("tbody tr").length === rows,
      tagRows,
    ),
  );
  // Narrowing the devices page by one tag, from the click to the redrawn table.
  const page = await browser.newPage();
  await page.goto(`${server.url}/#devices`);
  await page.waitForFunction(() => document.querySelector("#main table")?.querySelectorAll("tbody tr").length === 25);
  const filterTimes = [];
  for (let r = 0; r < rounds; r++) {
    const tag = `tag-${String(r).padStart(3, "0")}`;
    const start = await page.evaluate(() => performance.now());
    await page.locator(".card", { hasText: "Tag Filter" }).locator("button", { hasText: new RegExp(`^\\W*${tag}$`) }).click();
    await page.waitForFunction((t) => document.querySelector("h1 small")?.textContent.startsWith(`matching ${t} (`), tag, { polling: "raf" });
    filterTimes.push((await page.evaluate(() => performance.now())) - start);
    await page.locator(".card", { hasText: "Tag Filter" }).locator("button", { hasText: new RegExp(`^\\W*${tag}$`) }).click();
    await page.waitForFunction(() => document.querySelector("h1 small")?.textContent === "", undefined, { polling: "raf" });
  }
  filterTimes.sort((a, b) => a - b);
  report("tag filter click", filterTimes);
  // A keystroke in the search field (the whole text at once), to the redrawn table.
  const searchTimes = [];
  for (let r = 0; r < rounds; r++) {
    const text = `device ${1000 + r}`;
    const start = await page.evaluate(() => performance.now());
    await page.fill("#device-search", text);
    await page.waitForFunction((t) => document.querySelector("h1 small")?.textContent.startsWith(`containing \u201c${t}\u201d (`), text, { polling: "raf" });
    searchTimes.push((await page.evaluate(() => performance.now())) - start);
  }
  searchTimes.sort((a, b) => a - b);
  report("search keystroke", searchTimes);
} finally {
  await browser.close();
  await server.stop();
  dir.remove();
}
