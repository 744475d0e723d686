// The page of ordalo-run --http in a real headless Chromium, driven over the
// DevTools protocol (Node's own WebSocket; no npm package): the graph is
// drawn, at least one camera picture loads, and the rates on the page change
// while the pipeline runs. Optionally saves a screenshot of the page.
//
//   node http_page_browser_test.js ORDALO_RUN GRAPHS_DIR [SCREENSHOT.png]
//
// GRAPHS_DIR holds demo_synthetic.json and demo_analysis.json; the run is
// the synthetic demo at 25 frames a second, long enough for every check.
//
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, or a Node without
// a WebSocket: 20.10 and later have one behind --experimental-websocket,
// 22 and later by default).
"use strict";
const {spawn} = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [ordaloRun, graphs, screenshot] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const DEADLINE_MS = 90000;  // for each condition; generous for a loaded machine

if (!ordaloRun || !graphs) {
  console.error("usage: http_page_browser_test.js ORDALO_RUN GRAPHS_DIR [SCREENSHOT.png]");
  process.exit(1);
}
if (typeof WebSocket === "undefined") {
  const [major, minor] = process.versions.node.split(".").map(Number);
  if (process.execArgv.includes("--experimental-websocket") || major < 20 ||
      (major === 20 && minor < 10)) {
    console.log(`skipped: Node ${process.versions.node} has no WebSocket`);
    process.exit(77);
  }
  const again = require("child_process").spawnSync(
      process.execPath, ["--experimental-websocket", __filename, ...process.argv.slice(2)],
      {stdio: "inherit"});
  process.exit(again.status === null ? 1 : again.status);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`skipped: no ${CHROMIUM}`);
  process.exit(77);
}

const children = [];
function cleanUp() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
}
process.on("exit", cleanUp);

function fail(message) {
  console.error("FAILED: " + message);
  cleanUp();
  process.exit(1);
}

// Resolves with the first match of `pattern` in the child's standard error.
function lineOf(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no ${what}; stderr:\n${text}`)), DEADLINE_MS);
    child.stderr.on("data", chunk => {
      text += chunk;
      const m = text.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", code => reject(new Error(`${what}: exited with ${code}; stderr:\n${text}`)));
  });
}

async function waitFor(condition, what) {
  const end = Date.now() + DEADLINE_MS;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise(r => setTimeout(r, 200));
  }
}

// One DevTools session over the browser's WebSocket, flattened to one page.
class DevTools {
  constructor(url) {
    this.socket = new WebSocket(url);
    this.next = 1;
    this.pending = new Map();
    this.socket.onmessage = event => {
      const message = JSON.parse(event.data);
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
      else waiter.resolve(message.result);
    };
  }
  open() {
    return new Promise((resolve, reject) => {
      this.socket.onopen = resolve;
      this.socket.onerror = () => reject(new Error("DevTools socket failed"));
    });
  }
  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    this.socket.send(JSON.stringify({id, method, params, sessionId}));
    return new Promise((resolve, reject) => this.pending.set(id, {resolve, reject}));
  }
}

// The synthetic demo beside its subgraph in a folder of its own, at 320x240
// and 25 frames a second for 30 s: the run outlasts the checks.
function writeDemo(folder) {
  const text = fs.readFileSync(path.join(graphs, "demo_synthetic.json"), "utf8");
  const demo = JSON.parse(text.replace(/^\s*\/\/.*$/gm, ""));
  Object.assign(demo.source.custom_params,
                {frames_per_stream: 750, width: 320, height: 240, fps: 25, square_size: 20});
  fs.copyFileSync(path.join(graphs, "demo_analysis.json"), path.join(folder, "demo_analysis.json"));
  const graph = path.join(folder, "demo.json");
  fs.writeFileSync(graph, JSON.stringify(demo, null, 2));
  return graph;
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "ordalo-page-"));
  process.on("exit", () => fs.rmSync(work, {recursive: true, force: true}));
  const graph = writeDemo(work);
  const run = spawn(ordaloRun, [graph, "--http", "127.0.0.1:0", "--noprogress",
                                "--http-picture-fps", "4"],
                    {stdio: ["ignore", "ignore", "pipe"]});
  children.push(run);
  const [, port] = await lineOf(run, /serving http:\/\/127\.0\.0\.1:(\d+)\//, "serving line");

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ordalo-chromium-"));
  const browser = spawn(CHROMIUM, ["--headless", "--no-sandbox", "--disable-gpu",
                                   "--no-first-run", "--remote-debugging-port=0",
                                   `--user-data-dir=${profile}`, "--window-size=1200,820",
                                   "about:blank"],
                        {stdio: ["ignore", "ignore", "pipe"]});
  children.push(browser);
  browser.on("exit", () => fs.rmSync(profile, {recursive: true, force: true}));
  const [, devtools] = await lineOf(browser, /DevTools listening on (ws:\/\/\S+)/, "DevTools");

  const tools = new DevTools(devtools);
  await tools.open();
  const {targetId} = await tools.send("Target.createTarget", {url: "about:blank"});
  const {sessionId} = await tools.send("Target.attachToTarget", {targetId, flatten: true});
  const send = (method, params) => tools.send(method, params, sessionId);
  await send("Emulation.setDeviceMetricsOverride",
             {width: 1200, height: 820, deviceScaleFactor: 1, mobile: false});
  await send("Page.navigate", {url: `http://127.0.0.1:${port}/`});
  const evaluate = async expression => {
    const {result, exceptionDetails} =
        await send("Runtime.evaluate", {expression, returnByValue: true});
    if (exceptionDetails) return undefined;
    return result.value;
  };

  // The graph: one box per module of the demo, and the links between them.
  const modules = await waitFor(
      () => evaluate(`document.querySelectorAll("#graph svg g.node").length >= 5 &&
                      [...document.querySelectorAll("#graph svg g.node")]
                          .map(g => g.dataset.module)`),
      "the graph");
  for (const name of ["source", "preprocess", "analysis/detector", "analysis/stats", "sink"]) {
    if (!modules.includes(name)) fail(`no box for ${name} in ${modules}`);
  }
  const edges = await evaluate(`document.querySelectorAll("#graph svg path.edge").length`);
  if (edges < 5) fail(`${edges} links drawn, expected 5`);

  // A camera picture that decoded.
  const picture = await waitFor(
      () => evaluate(`(() => {
        const img = [...document.querySelectorAll("#cams img")]
            .find(i => i.complete && i.naturalWidth > 0);
        return img ? [img.dataset.stream, img.naturalWidth, img.naturalHeight] : null;
      })()`),
      "a camera picture");

  // The rates change: the figures under a box are rewritten with new values.
  const figures = `document.querySelector('g[data-module="sink"] .figures').textContent`;
  const first = await waitFor(() => evaluate(`/[0-9]/.test(${figures}) && ${figures}`),
                              "the sink's figures");
  const later = await waitFor(async () => {
    const now = await evaluate(figures);
    return now && now !== first ? now : null;
  }, "the sink's figures to change");
  const frames = `document.getElementById("rate").textContent`;
  const framesBefore = await evaluate(frames);
  await waitFor(async () => (await evaluate(frames)) !== framesBefore, "the frame count to grow");

  if (screenshot) {
    // Pictures of every stream, for a screenshot that shows them all.
    await waitFor(() => evaluate(`[...document.querySelectorAll("#cams img")].length >= 4 &&
                                  [...document.querySelectorAll("#cams img")]
                                      .every(i => i.complete && i.naturalWidth > 0)`),
                  "every camera picture");
    const {data} = await send("Page.captureScreenshot", {format: "png"});
    fs.writeFileSync(screenshot, Buffer.from(data, "base64"));
  }
  console.log(`passed: ${modules.length} modules, ${edges} links, picture of ${picture[0]} ` +
              `${picture[1]}x${picture[2]}, sink "${first}" then "${later}"`);
  await tools.send("Browser.close").catch(() => {});
  cleanUp();
  process.exit(0);
}

main().catch(error => fail(error.stack || String(error)));
