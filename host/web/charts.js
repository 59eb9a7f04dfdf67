// Small line charts of a camera's counters over the last minutes (line crossing totals, object
// counts), drawn on a canvas from the samples the host keeps, one a second.
"use strict";

const chartColours = ["#d62728", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"];

// samples: [{timeUs, values: {name: number}}], oldest first.
function drawCounterChart(canvas, legend, samples) {
  const names = [...new Set(samples.flatMap(sample => Object.keys(sample.values)))].sort();
  const box = canvas.getBoundingClientRect();
  canvas.width = Math.max(1, Math.round(box.width));
  canvas.height = Math.max(1, Math.round(box.height));
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  legend.replaceChildren();
  if (samples.length < 2 || names.length === 0) {
    context.fillStyle = "#999";
    context.font = "11px sans-serif";
    context.fillText("No counters yet", 6, 14);
    return;
  }
  const first = samples[0].timeUs;
  const span = Math.max(1, samples[samples.length - 1].timeUs - first);
  const top = Math.max(1, ...samples.flatMap(sample => Object.values(sample.values)));
  const x = timeUs => 2 + (canvas.width - 4) * (timeUs - first) / span;
  const y = value => canvas.height - 3 - (canvas.height - 14) * value / top;
  context.fillStyle = "#999";
  context.font = "10px sans-serif";
  context.fillText(String(top), 3, 10);
  context.fillText(Math.round(span / 60e6 * 10) / 10 + " min", canvas.width - 44, 10);
  names.forEach((name, index) => {
    const colour = chartColours[index % chartColours.length];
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
    entry.textContent = `${name} ${last === undefined ? "-" : last}`;
    legend.append(entry);
  });
}
