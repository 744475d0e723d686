// The page of GET /: one file, its script and style inline, nothing loaded
// from elsewhere, so that it works on a machine without internet access.
#include <cstdio>
#include <string>

#include "http_formats.h"

namespace ordalo {
namespace run {

namespace {

// A template: FormatPage fills @PIPELINE@ in the title and heading and @PICTURE_FPS@ in the
// script. poll() reads /status by the keys FormatStatus writes, redraws the graph only when module
// names or edges change, and sets its next timer after the reply or failure, so polls do not
// overlap. Each picture likewise asks for its successor after loading or failing. The picture
// delay is at least 100 ms: 2 pictures a second give 500 ms, 50 would give 20 and are held at 100.
// Names from /status go in as textContent or attributes, so the script needs no HTML escaping.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ordalo-run: @PIPELINE@</title>
<style>
body{font:14px system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2430}
header{background:#1d2430;color:#fff;padding:10px 18px;display:flex;gap:24px;align-items:baseline}
header h1{font-size:18px;margin:0}
header span{opacity:.85}
main{padding:14px 18px}
h2{font-size:15px;margin:18px 0 8px}
#graph{background:#fff;border:1px solid #d5d9e0;border-radius:6px;overflow:auto}
#graph svg{display:block}
.node rect{fill:#eef3fb;stroke:#5b7fb8;rx:6}
.node.root rect{fill:#eaf6ee;stroke:#4f9a68}
.node text{font-size:12px}
.node .name{font-weight:600}
.edge{stroke:#8a94a6;stroke-width:1.5;fill:none;marker-end:url(#arrow)}
#cams{display:flex;flex-wrap:wrap;gap:12px}
.cam{background:#fff;border:1px solid #d5d9e0;border-radius:6px;padding:8px}
.cam img{display:block;width:264px;min-height:90px;background:#ccd}
.cam .cap{margin-top:4px;font-size:12px}
table{border-collapse:collapse;background:#fff}
td,th{border:1px solid #d5d9e0;padding:3px 8px;text-align:right}
td:first-child,th:first-child{text-align:left}
.state-running{color:#2d7a46}.state-reconnecting{color:#b7791f}
.state-ended{color:#555}.state-failed{color:#c53030}
</style></head><body>
<header><h1>@PIPELINE@</h1><span id="state">connecting</span><span id="uptime"></span>
<span id="rate"></span></header>
<main>
<h2>Graph</h2><div id="graph"></div>
<h2>Streams</h2><div id="cams"></div>
<table id="streams"><thead><tr><th>stream</th><th>state</th><th>frames/s</th><th>frames out</th>
<th>reconnects</th><th>last error</th></tr></thead><tbody></tbody></table>
</main>
<script>
"use strict";
const PICTURE_MS = Math.max(100, 1000 / @PICTURE_FPS@);
const SVG = "http://www.w3.org/2000/svg";
let drawnShape = "";
let pictureStreams = new Set();

function el(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function rate(v) { return v === null ? "-" : v.toFixed(1); }

// Columns by the longest way from a root; one row per module in a column.
function drawGraph(modules) {
  const byName = new Map(modules.map(m => [m.name, m]));
  const depth = new Map();
  const visit = (m, d) => {
    if ((depth.get(m.name) ?? -1) >= d) return;
    depth.set(m.name, d);
    for (const n of m.next) if (byName.has(n)) visit(byName.get(n), d + 1);
  };
  for (const m of modules) if (m.root) visit(m, 0);
  for (const m of modules) if (!depth.has(m.name)) depth.set(m.name, 0);
  const columns = [];
  for (const m of modules) {
    const d = depth.get(m.name);
    (columns[d] = columns[d] || []).push(m);
  }
  const W = 190, H = 58, GX = 60, GY = 18, PAD = 16;
  const pos = new Map();
  columns.forEach((col, c) => col.forEach((m, r) =>
    pos.set(m.name, {x: PAD + c * (W + GX), y: PAD + r * (H + GY)})));
  const rows = Math.max(...columns.map(c => c.length));
  const svg = el("svg", {id: "graph-svg", width: PAD * 2 + columns.length * (W + GX) - GX,
                         height: PAD * 2 + rows * (H + GY) - GY});
  const defs = el("defs", {});
  const marker = el("marker", {id: "arrow", viewBox: "0 0 10 10", refX: 10, refY: 5,
                               markerWidth: 7, markerHeight: 7, orient: "auto"});
  marker.appendChild(el("path", {d: "M0,0 L10,5 L0,10 z", fill: "#8a94a6"}));
  defs.appendChild(marker);
  svg.appendChild(defs);
  for (const m of modules) for (const n of m.next) {
    const a = pos.get(m.name), b = pos.get(n);
    if (!a || !b) continue;
    const x1 = a.x + W, y1 = a.y + H / 2, x2 = b.x, y2 = b.y + H / 2;
    svg.appendChild(el("path", {class: "edge",
        d: `M${x1},${y1} C${x1 + GX / 2},${y1} ${x2 - GX / 2},${y2} ${x2},${y2}`}));
  }
  for (const m of modules) {
    const p = pos.get(m.name);
    const g = el("g", {class: "node" + (m.root ? " root" : ""), "data-module": m.name,
                       transform: `translate(${p.x},${p.y})`});
    g.appendChild(el("rect", {width: W, height: H}));
    g.appendChild(el("text", {class: "name", x: 8, y: 17}, m.name));
    g.appendChild(el("text", {x: 8, y: 33, fill: "#556"}, m.class));
    g.appendChild(el("text", {class: "figures", x: 8, y: 49}, ""));
    svg.appendChild(g);
  }
  const box = document.getElementById("graph");
  box.textContent = "";
  box.appendChild(svg);
}

function updateGraph(modules) {
  for (const m of modules) {
    const t = document.querySelector(`g[data-module="${CSS.escape(m.name)}"] .figures`);
    if (!t) continue;
    t.textContent = `${rate(m.fps)} fps` +
        (m.root ? "" : `, queue ${m.queue_depth}/${m.queue_capacity}`);
  }
}

function updateStreams(streams, previews) {
  const body = document.querySelector("#streams tbody");
  body.textContent = "";
  for (const s of streams) {
    const tr = document.createElement("tr");
    for (const [v, cls] of [[s.id], [s.state, "state-" + s.state], [rate(s.fps)],
                            [s.frames_out], [s.reconnects], [s.last_error ?? ""]]) {
      const td = document.createElement("td");
      td.textContent = v;
      if (cls) td.className = cls;
      tr.appendChild(td);
    }
    body.appendChild(tr);
    if (previews && !pictureStreams.has(s.id)) addCamera(s.id);
  }
}

function addCamera(id) {
  pictureStreams.add(id);
  const box = document.createElement("div");
  box.className = "cam";
  const img = document.createElement("img");
  img.alt = id;
  img.dataset.stream = id;
  const cap = document.createElement("div");
  cap.className = "cap";
  cap.textContent = id;
  box.append(img, cap);
  document.getElementById("cams").appendChild(box);
  const url = "/stream/" + encodeURIComponent(id) + ".jpg";
  const next = () => setTimeout(() => { img.src = url + "?t=" + Date.now(); }, PICTURE_MS);
  img.onload = next;
  img.onerror = next;
  img.src = url + "?t=" + Date.now();
}

async function poll() {
  try {
    const status = await (await fetch("/status", {cache: "no-store"})).json();
    document.getElementById("state").textContent = status.state;
    document.getElementById("uptime").textContent = status.uptime_seconds.toFixed(0) + " s";
    document.getElementById("rate").textContent =
        `${rate(status.fps)} frames/s out, ${status.frames_out} frames`;
    const shape = JSON.stringify(status.modules.map(m => [m.name, m.next]));
    if (shape !== drawnShape) { drawGraph(status.modules); drawnShape = shape; }
    updateGraph(status.modules);
    updateStreams(status.streams, status.previews);
  } catch (e) {
    document.getElementById("state").textContent = "not reachable";
  }
  setTimeout(poll, 1000);
}
poll();
</script></body></html>
)PAGE";

// Replaces in place from left to right and does nothing when `from` does not occur. `from` must
// not be empty: an empty string is found at every position, and the loop would not end.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that itself contains `from` is not
  // replaced again; restarting at the same place would loop forever on it. Positions are kept as
  // offsets, which stay usable when the string reallocates.
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    // The text changes length here, which is why the next search counts from to.size() and not
    // from.size(). Putting "cam" in place of the 10 characters of @PIPELINE@ at offset 5 continues
    // the search at 8.
    text->replace(at, from.size(), to);
  }
}

// Makes text fit for element content and for attribute values in double quotes; a single quote is
// left as it is. An empty text gives an empty result.
std::string HtmlEscaped(const std::string& text) {
  std::string out;
  // One pass over the input, with the result built separately, so the ampersand of an added entity
  // is not escaped a second time. R&D becomes R&amp;D and stays that way.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Bytes of multi-byte UTF-8 characters end up here, as none of them equals one of the four
      // characters above, so names in any script survive unchanged.
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// `picture_fps` must be a finite number above zero, because the script divides 1000 by it. The
// pipeline name can be any text, since it is escaped before it goes in.
std::string FormatPage(const std::string& pipeline_name, double picture_fps) {
  // The replacements work on a copy, so the template still has its marks for the next call.
  std::string page = kPage;
  char fps[32];
  // %g writes a short number that JavaScript reads as a literal: 2 gives "2" and 0.5 gives "0.5".
  // It keeps six significant digits, so 32 bytes are ample.
  std::snprintf(fps, sizeof(fps), "%g", picture_fps);
  // Escaped because both places of this mark, the title and the heading, are parsed as HTML; a
  // name with an angle bracket would otherwise start a tag.
  ReplaceAll(&page, "@PIPELINE@", HtmlEscaped(pipeline_name));
  // Goes in unescaped: the mark stands inside the script, where entities are not decoded, and a
  // formatted number has no characters that need it.
  ReplaceAll(&page, "@PICTURE_FPS@", fps);
  return page;
}

}  // namespace run
}  // namespace ordalo
