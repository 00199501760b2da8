// The real peers of the console's browser tests, all on 127.0.0.1: the server itself, a mail
// server, and headless Chromium driven through playwright-core.
import { spawn, spawnSync } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { problemsOf } from "./openapi.mjs";

const source = fileURLToPath(new URL("../../..", import.meta.url));
const { chromium } = createRequire(join(source, "gui/package.json"))("playwright-core");

export const buildDir = process.env.PERNU_BUILD_DIR ?? join(source, "build");
// Screenshots of the main states, for review; not compared.
export const artefacts = join(buildDir, "console-artefacts");

export function tempDir(name) {
  const dir = mkdtempSync(join(tmpdir(), `pernu-${name}-`));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until check() gives something other than undefined/false, or fails after the limit.
export async function eventually(what, check, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A process whose output is kept, for waiting on lines and for failure messages.
function startProcess(argv, env, logPath) {
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const log = createWriteStream(logPath);
  let output = "";
  for (const stream of [child.stdout, child.stderr]) {
    stream.on("data", (chunk) => {
      output += chunk;
      log.write(chunk);
    });
  }
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? 128 + (signal ? 15 : 0))));
  return { child, output: () => output, exited };
}

// pernusrv on the in-memory store with the administrator "admin" (password "admin-password"),
// listening on a port chosen beforehand so that its external URL can name it.
export async function startServer(dir, extra = [], env = {}) {
  const port = await freePort();
  const url = `https://127.0.0.1:${port}`;
  const argv = [
    join(buildDir, "cmd/pernusrv/pernusrv"),
    "--home", join(dir, "home"),
    "--listen-address", `127.0.0.1:${port}`,
    "--admin-password", "admin-password",
    "--use-ram-db",
    "--disable-v4-disco", "--disable-v6-disco",
    "--external-url", url,
    ...extra,
  ];
  const server = startProcess(argv, env, join(dir, "server.log"));
  await eventually("the server to listen", () => server.output().includes("API listening on ") || server.child.exitCode !== null);
  if (server.child.exitCode !== null) throw new Error(`server ended: ${server.output()}`);
  return {
    url,
    output: server.output,
    async stop() {
      server.child.kill("SIGTERM");
      return server.exited;
    },
  };
}

// The mail server of tests/support/smtp_server.py with STARTTLS, trusted through a throwaway
// certificate that the server under test gets as SSL_CERT_FILE.
export async function startMailServer(dir, credentials) {
  const smtpDir = join(dir, "smtp");
  mkdirSync(smtpDir, { recursive: true });
  const certificate = join(smtpDir, "smtp-cert.pem");
  const key = join(smtpDir, "smtp-key.pem");
  const made = spawnSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
    "-out", certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
  ]);
  if (made.status !== 0) throw new Error(`mail server certificate: ${made.stderr}`);
  const server = startProcess(
    ["/usr/bin/python3", join(source, "tests/support/smtp_server.py"), smtpDir, credentials, "--tls", certificate, key],
    {},
    join(smtpDir, "server.log"),
  );
  const portFile = join(smtpDir, "port");
  await eventually("the mail server", () => existsSync(portFile) && readFileSync(portFile, "utf8").trim() !== "");
  const lines = (name) => {
    const path = join(smtpDir, name);
    return existsSync(path) ? readFileSync(path, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)) : [];
  };
  return {
    address: `127.0.0.1:${readFileSync(portFile, "utf8").trim()}`,
    certificate,
    messages: () => lines("messages"),
    stop: () => server.child.kill("SIGTERM"),
  };
}

// Headless Chromium, kept on loopback: every host name but the loopback's fails to resolve.
export async function startBrowser(dir, extraArgs = []) {
  const context = await chromium.launchPersistentContext(join(dir, "chromium"), {
    executablePath: "/usr/lib/chromium/chromium",
    headless: true,
    ignoreHTTPSErrors: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1",
      ...extraArgs,
    ],
  });
  mkdirSync(artefacts, { recursive: true });
  return context;
}

// Runs the accessibility checker (axe-core) over the page as it stands once its transitions have
// ended (a button just enabled fades in for a moment, with colours no one reads): no serious or
// critical violation.
export async function assertAccessible(page, name) {
  await page.addScriptTag({ path: join(source, "gui/node_modules/axe-core/axe.min.js") });
  const found = await page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    const settled = Promise.all(ending.map((a) => a.finished.catch(() => {})));
    await Promise.race([settled, new Promise((resolve) => setTimeout(resolve, 2000))]);
    return (await window.axe.run()).violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.html.slice(0, 160)}: ${n.failureSummary}`));
  });
  if (found.length) throw new Error(`${name}: accessibility violations:\n${found.join("\n")}`);
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
}

// A real Syncthing instance on 127.0.0.1 with its home in dir, a known API key and nothing that
// reaches beyond the machine (tests/support/syncthing_home.py makes the home).
export async function startSyncthing(dir, apiKey) {
  mkdirSync(dir, { recursive: true });
  const home = join(dir, "syncthing");
  const apiPort = await freePort();
  const bepPort = await freePort();
  const made = spawnSync("/usr/bin/python3", [join(source, "tests/support/syncthing_home.py"), home, `${apiPort}`, `${bepPort}`, apiKey]);
  if (made.status !== 0) throw new Error(`syncthing home: ${made.stderr}`);
  const deviceID = made.stdout.toString().split("\n")[0];
  const instance = startProcess(
    ["syncthing", "serve", `--home=${home}`, "--no-browser", "--no-restart", "--no-upgrade", "--logfile=-"],
    { STNODEFAULTFOLDER: "1", STNOUPGRADE: "1", STNORESTART: "1", STMONITORED: "yes" },
    join(dir, "syncthing.log"),
  );
  await eventually("syncthing", () => instance.output().includes("GUI and API listening on"), 60000);
  return {
    deviceID,
    apiKey,
    apiPort,
    bepPort,
    stop() {
      instance.child.kill("SIGTERM");
      return instance.exited;
    },
  };
}

// Makes the instances share the folder "shared", each under data/<its device ID>.
export function shareFolder(data, ...instances) {
  const args = instances.flatMap((s) => [`${s.apiPort}`, s.apiKey, s.deviceID, `${s.bepPort}`]);
  const shared = spawnSync("/usr/bin/python3", [join(source, "tests/support/syncthing_share.py"), "shared", data, ...args]);
  if (shared.status !== 0) throw new Error(`sharing the folder: ${shared.stderr}`);
}

// Logs in through the login page's form.
export async function logInThroughPage(page, username, password) {
  await page.fill("#username", username);
  await page.fill("#password", password);
  await page.click("button:has-text('Log in')");
}

// The server's API with a bearer token, through the browser's request context (which trusts the
// server's own certificate like the pages do), each answer checked against the API's description.
// Its login also leaves a session cookie in the context.
export async function apiClient(browser, url, username, password) {
  const login = await browser.request.post(`${url}/api/v1/login`, { data: { username, password } });
  if (!login.ok()) throw new Error(`login: ${login.status()}`);
  const { token } = await login.json();
  const headers = { Authorization: `Bearer ${token}` };
  // Any answer, checked against the description: { status, body } (body parsed when JSON).
  const fetch = async (method, path, data, auth = true) => {
    const answer = await browser.request.fetch(`${url}${path}`, { method, headers: auth ? headers : {}, data });
    const text = await answer.text();
    const problems = problemsOf(method, `${url}${path}`, answer.status(), answer.headers()["content-type"], text);
    if (problems.length) throw new Error(`not as described: ${problems.join("; ")}`);
    const json = (answer.headers()["content-type"] ?? "").startsWith("application/json");
    return { status: answer.status(), body: json && text !== "" ? JSON.parse(text) : text };
  };
  const call = async (method, path, data) => {
    const { status, body } = await fetch(method, path, data);
    if (status < 200 || status > 299) throw new Error(`${method} ${path}: ${status} ${body}`);
    return body === "" ? null : body;
  };
  return {
    fetch,
    get: (path) => call("GET", path),
    put: (path, data) => call("PUT", path, data ?? ""),
    post: (path, data) => call("POST", path, data),
  };
}
