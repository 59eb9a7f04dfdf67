// Small line charts of a camera's counters over the last minutes, drawn on canvases from the samples
// the host keeps, one a second: the line crossing totals (how many so far) and the object counts (how
// many now) on charts of their own, since totals grow without end and counts stay small.
"use strict";

// As many distinct colours as there are series: hues a golden angle apart never repeat.
function seriesColour(index) {
  return `hsl(${Math.round((index * 137.508) % 360)}, 70%, ${index % 2 ? 38 : 48}%)`;
}

// samples: [{timeUs, values: {name: number}}], oldest first; names: the series to draw, each with
// its label. Only series with something to show in these samples get a line and a legend entry.
function drawSeries(canvas, legend, samples, names, empty) {
  const box = canvas.getBoundingClientRect();
  canvas.width = Math.max(1, Math.round(box.width));
  canvas.height = Math.max(1, Math.round(box.height));
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  legend.replaceChildren();
  if (samples.length < 2 || names.length === 0) {
    context.fillStyle = "#999";
    context.font = "11px sans-serif";
    context.fillText(empty, 6, 14);
    return;
  }
  const first = samples[0].timeUs;
  const span = Math.max(1, samples[samples.length - 1].timeUs - first);
  const top = Math.max(1, ...samples.flatMap(sample => names.map(([name]) => sample.values[name] || 0)));
  const x = timeUs => 2 + (canvas.width - 4) * (timeUs - first) / span;
  const y = value => canvas.height - 3 - (canvas.height - 14) * value / top;
  context.fillStyle = "#999";
  context.font = "10px sans-serif";
  context.fillText(String(top), 3, 10);
  context.fillText(Math.round(span / 60e6 * 10) / 10 + " min", canvas.width - 44, 10);
  names.forEach(([name, label], index) => {
    const colour = seriesColour(index);
    context.strokeStyle = colour;
    context.lineWidth = 1.5;
    context.beginPath();
    let started = false;
    for (const sample of samples) {
      if (!(name in sample.values)) continue;
      const px = x(sample.timeUs), py = y(sample.values[name]);
      if (started) context.lineTo(px, py); else context.moveTo(px, py);
      started = true;
    }
    context.stroke();
    const last = samples[samples.length - 1].values[name];
    const entry = document.createElement("span");
    entry.style.setProperty("--colour", colour);
    entry.dataset.series = label;
    entry.textContent = `${label} ${last === undefined ? "–" : last}`;
    legend.append(entry);
  });
}

function drawCounterCharts(entry, samples) {
  const seen = new Set(samples.flatMap(sample => Object.keys(sample.values)));
  const totals = [...seen].filter(name => name.startsWith("crossings ")).sort()
    .map(name => [name, name.slice("crossings ".length)]);
  // A class counts in the legend while it was seen in the window shown; a count of 0 all along is none.
  const counts = [...seen].filter(name => name.startsWith("count ") &&
                                          samples.some(sample => sample.values[name] > 0)).sort()
    .map(name => [name, name.slice("count ".length)]);
  drawSeries(entry.totalsChart, entry.totalsLegend, samples, totals, "No crossings counted yet");
  drawSeries(entry.countsChart, entry.countsLegend, samples, counts, "No objects counted yet");
}
