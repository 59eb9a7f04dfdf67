// The operator's console: a tile per camera with its latest picture (raw until the plugin answers,
// then with the answer's boxes, class and track, and the crossing line), rates and counters with a
// warning when the camera gets under one inference a second, small charts of its counters and the
// list of its events with crops. Everything is read from the host about once a second; every open
// tab reads on its own and changes nothing but through the settings page.
"use strict";

// The tiles by camera index; "var" so that a test driving the browser can read what a tile shows.
var cameras = {};
const boxColour = "#22e06b";
const lineColour = "#ff2bd6";

// A class's name without its type id's prefix; the name itself may hold dots ("traffic.light").
function shortType(typeId) {
  const text = typeId || "";
  const known = /^vek\.(base|vekai)\./.exec(text);
  return known ? text.slice(known[0].length) : text.slice(text.lastIndexOf(".") + 1);
}

function timeOf(timestampUs) {
  return new Date(timestampUs / 1000).toLocaleTimeString([], { hour12: false });
}

function tileOf(camera) {
  if (cameras[camera.index]) return cameras[camera.index];
  const tile = element("div", { class: "camera-tile", id: "camera-" + camera.index });
  const head = element("div", { class: "tile-head" });
  const open = element("button", { type: "button", class: "open-settings" }, "Settings");
  open.addEventListener("click", () => openSettings(camera.index, camera.name));
  const csv = element("a", { class: "download-csv", href: `/api/cameras/${camera.index}/export.csv`,
                             download: `camera-${camera.index + 1}.csv`,
                             title: "The counters and events the host keeps of this camera, as CSV" }, "CSV");
  head.append(element("h3", {}, camera.name), element("span", { class: "source" }, camera.source), csv, open);
  const picture = element("div", { class: "picture" });
  const image = element("img", { alt: camera.name });
  const overlay = element("canvas", { class: "overlay" });
  const badge = element("div", { class: "badge raw" }, "no picture yet");
  picture.append(image, overlay, badge);
  const starved = element("div", { class: "starved" });
  starved.hidden = true;
  const chartBox = element("div", { class: "chart-box" });
  const totalsChart = element("canvas", { class: "chart totals-chart" });
  const totalsLegend = element("div", { class: "chart-legend totals-legend" });
  const countsChart = element("canvas", { class: "chart counts-chart" });
  const countsLegend = element("div", { class: "chart-legend counts-legend" });
  chartBox.append(element("div", { class: "chart-title" }, "Crossings so far"), totalsChart, totalsLegend,
                  element("div", { class: "chart-title" }, "Objects now"), countsChart, countsLegend);
  const events = element("details", { class: "events", open: "" });
  const eventsTitle = element("summary", {}, "Events");
  const eventFilter = element("div", { class: "event-filter" });
  const eventList = element("ol", { class: "event-list" });
  events.append(eventsTitle, eventFilter, eventList);
  tile.append(head, picture, starved, element("div", { class: "rates" }), element("div", { class: "counters" }),
              element("div", { class: "unanswered" }), element("div", { class: "notices" }), chartBox, events);
  document.getElementById("cameras").append(tile);
  const entry = { tile, image, overlay, badge, starved, totalsChart, totalsLegend, countsChart, countsLegend,
                  eventList, eventsTitle, eventFilter, eventTypes: new Map(),
                  shownTimestamp: null, loading: false, lastEvent: 0, view: null };
  cameras[camera.index] = entry;
  return entry;
}

const rate = value => (value === null || value === undefined ? "–" : value.toFixed(1));
// A latency never measured (no answer yet) is shown as such, not as 0.
const milliseconds = value => (value === null || value === undefined ? "–" : value.toFixed(0) + " ms");

// Frames without a packet: inferred with nothing found (the plugin sends none for them) apart from
// frames never inferred, by the plugin's own rate, with the reason where one is known.
function unansweredText(r) {
  let text = `no packet ${r.unanswered} (${rate(r.unansweredPerSecond)}/s`;
  if (r.nothingFoundPerSecond !== null && r.nothingFoundPerSecond !== undefined)
    text += `: inferred, nothing found ${rate(r.nothingFoundPerSecond)}/s · ` +
            `not inferred ${rate(r.notInferredPerSecond)}/s`;
  text += ")";
  return r.notInferredReason ? `${text} — ${r.notInferredReason}` : text;
}

function showCamera(camera) {
  const entry = tileOf(camera);
  const r = camera.rates;
  entry.tile.querySelector(".rates").textContent =
    `pushed ${rate(r.pushedPerSecond)}/s · answered ${rate(r.inferredPerSecond)}/s` +
    (r.pluginInferredPerSecond !== null ? ` (plugin infers ${r.pluginInferredPerSecond.toFixed(0)}/s)` : "") +
    ` · refused ${rate(r.refusedPerSecond)}/s · latency p50 ${milliseconds(r.latencyP50Ms)}` +
    ` p99 ${milliseconds(r.latencyP99Ms)}`;
  entry.tile.querySelector(".counters").textContent =
    `frames ${camera.framesIn} · pushed ${r.pushed} · answered ${r.inferred} · refused ${r.refused} · ` +
    `objects ${camera.objects} · crossings ${camera.crossings || "–"}`;
  entry.tile.querySelector(".unanswered").textContent = unansweredText(r);
  entry.starved.hidden = !r.starved;
  entry.starved.textContent = `Under 1 inference per second: ${rate(r.pushedPerSecond)} frames/s pushed, ` +
    `${rate(Math.max(r.inferredPerSecond, r.pluginInferredPerSecond || 0))} inferred/s. The device may be ` +
    `inactive, its model still loading, or the runtime short of capacity for this many cameras.`;
  entry.tile.querySelector(".notices").replaceChildren(...camera.notices.map(noticeNode));
}

const realTrack = trackId => trackId && !/^[0-]*$/.test(trackId);

// Drawn at the size the tile shows, so that labels stay sharp whatever the frame's size.
function drawOverlay(entry) {
  const view = entry.view;
  const canvas = entry.overlay;
  if (!view) return;
  const scale = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * scale));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * scale));
  const width = canvas.width, height = canvas.height;
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, width, height);
  entry.labels = [];
  context.lineWidth = 2 * scale;
  const fontSize = Math.round(12 * scale);
  context.font = `${fontSize}px sans-serif`;
  context.textBaseline = "bottom";
  for (const object of view.objects) {
    const x = object.x * width, y = object.y * height;
    context.strokeStyle = boxColour;
    context.strokeRect(x, y, object.w * width, object.h * height);
    const label = shortType(object.typeId) + (realTrack(object.trackId) ? " " + object.trackId.slice(0, 4) : "");
    const labelWidth = Math.min(width, context.measureText(label).width + 6 * scale);
    const labelHeight = fontSize + 4 * scale;
    // Inside the picture whatever the box: above it when there is room, else inside its top.
    const left = Math.max(0, Math.min(x, width - labelWidth));
    const top = Math.max(0, Math.min(y >= labelHeight ? y - labelHeight : y, height - labelHeight));
    context.fillStyle = "rgba(0,0,0,0.65)";
    context.fillRect(left, top, labelWidth, labelHeight);
    context.fillStyle = boxColour;
    context.fillText(label, left + 3 * scale, top + labelHeight - 2 * scale, labelWidth - 6 * scale);
    // Where each label went, for a test driving the browser.
    entry.labels.push({ label, left, top, right: left + labelWidth, bottom: top + labelHeight, width, height });
  }
  if (view.line) {
    const [[x1, y1], [x2, y2]] = view.line;
    context.strokeStyle = lineColour;
    context.lineWidth = 3 * scale;
    context.beginPath();
    context.moveTo(x1 * width, y1 * height);
    context.lineTo(x2 * width, y2 * height);
    context.stroke();
  }
  entry.badge.textContent = view.answered ? `answered ${timeOf(view.timestampUs)}`
                                          : `raw ${timeOf(view.timestampUs)} · no answer`;
  entry.badge.classList.toggle("raw", !view.answered);
}

// Shows the camera's picture of the moment and, once its image has loaded, the answer drawn on it.
async function refreshPicture(index) {
  const entry = cameras[index];
  if (entry.loading) return;
  entry.loading = true;
  try {
    const response = await fetch(`/api/cameras/${index}/view`);
    if (!response.ok) return;
    const view = await response.json();
    if (view.timestampUs === entry.shownTimestamp) {
      entry.view = view;
      drawOverlay(entry);
      return;
    }
    const probe = new Image();
    await new Promise(resolve => {
      probe.onload = resolve;
      probe.onerror = resolve;
      probe.src = `/api/cameras/${index}/frame.bmp?timestampUs=${view.timestampUs}`;
    });
    if (!probe.naturalWidth) return;
    entry.image.src = probe.src;
    entry.shownTimestamp = view.timestampUs;
    entry.view = view;
    drawOverlay(entry);
  } catch (ignored) {
    // The next round tries again.
  } finally {
    entry.loading = false;
  }
}

function eventTitle(event) {
  return event.caption || (event.kind === "bestShot" ? "Best shot" : shortType(event.typeId));
}

function eventNode(index, event) {
  const item = element("li", { "data-sequence": String(event.sequence), "data-type": eventTitle(event) });
  if (event.crop) item.append(element("img", { src: `/api/cameras/${index}/events/${event.sequence}/crop.bmp`,
                                               alt: "crop" }));
  const body = element("div", {});
  body.append(element("span", { class: "time" }, timeOf(event.timestampUs) + " "),
              element("b", {}, eventTitle(event) + " "),
              element("span", { class: "type" },
                      (event.typeId ? event.typeId : event.kind) +
                      (realTrack(event.trackId) ? " · track " + event.trackId.slice(0, 8) : "")));
  const description = (event.description || "").trim();
  if (description) body.append(element("div", { class: "what" }, description));
  item.append(body);
  return item;
}

// As many types as the host keeps per camera; the one listed least recently goes first.
const maxEventTypes = 32;

// A switch per type of event seen, so that frequent counts can be hidden to read the crossings.
function filterFor(entry, type) {
  if (entry.eventTypes.has(type)) {
    const known = entry.eventTypes.get(type);
    entry.eventTypes.delete(type);
    entry.eventTypes.set(type, known);
    return known;
  }
  if (entry.eventTypes.size >= maxEventTypes) {
    const [oldest, dropped] = entry.eventTypes.entries().next().value;
    for (const item of entry.eventList.querySelectorAll(`li[data-type="${CSS.escape(oldest)}"]`)) item.remove();
    dropped.label.remove();
    entry.eventTypes.delete(oldest);
  }
  const box = element("input", { type: "checkbox" });
  box.checked = true;
  box.addEventListener("change", () => {
    for (const item of entry.eventList.querySelectorAll("li"))
      if (item.dataset.type === type) item.hidden = !box.checked;
  });
  const label = element("label", {});
  label.append(box, " " + type);
  entry.eventFilter.append(label);
  entry.eventTypes.set(type, { box, label, count: 0 });
  return entry.eventTypes.get(type);
}

async function refreshEvents(index) {
  const entry = cameras[index];
  try {
    const answer = await requestJson(`/api/cameras/${index}/events?after=${entry.lastEvent}`);
    for (const event of answer.events) {
      if (event.sequence <= entry.lastEvent) continue;
      entry.lastEvent = event.sequence;
      const node = eventNode(index, event);
      const filter = filterFor(entry, node.dataset.type);
      node.hidden = !filter.box.checked;
      entry.eventList.prepend(node);
      // The last 100 of each type, as the host keeps them.
      if (++filter.count > 100) {
        const items = entry.eventList.querySelectorAll(`li[data-type="${CSS.escape(node.dataset.type)}"]`);
        items[items.length - 1].remove();
        --filter.count;
      }
    }
    // One number: the events the host listed for this camera so far; the list shows the last of them.
    const shown = entry.eventList.children.length;
    entry.eventsTitle.textContent = !entry.lastEvent ? "Events (none yet)" :
      `Events (${entry.lastEvent}; the last ${shown} shown` +
      (answer.droppedTypes ? `; ${answer.droppedTypes} least recent event types dropped` : "") + ")";
  } catch (ignored) {
    // The next round tries again.
  }
}

async function refreshCharts(index) {
  const entry = cameras[index];
  try {
    const answer = await requestJson(`/api/cameras/${index}/counters`);
    drawCounterCharts(entry, answer.samples);
  } catch (ignored) {
    // The next round tries again.
  }
}

let round = 0;
async function poll() {
  try {
    const answer = await requestJson("/api/cameras");
    document.getElementById("connection").textContent = "";
    answer.cameras.forEach(showCamera);
    for (const camera of answer.cameras) {
      refreshPicture(camera.index);
      refreshEvents(camera.index);
      if (round % 5 === 0) refreshCharts(camera.index);
    }
  } catch (failure) {
    document.getElementById("connection").textContent = "The host does not answer: " + failure.message;
  }
  ++round;
  setTimeout(poll, 1000);
}

poll();
