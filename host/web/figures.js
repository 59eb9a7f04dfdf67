// Figures of the settings page drawn on the camera's picture: a line from two clicks, a box dragged
// (or two clicks at its corners), a polygon clicked point by point. The value handed on is the text
// the server sends for a figure, {"figure":{"points":[[x,y],...]}} in frame fractions, with the
// line's "direction" when the model allows a choice.
"use strict";

const figureColour = "#ff2bd6";

// The points of a figure value, or null when the text holds none.
function figurePoints(text) {
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    const points = value && value.figure && value.figure.points;
    if (!Array.isArray(points)) return null;
    const read = points.filter(point => Array.isArray(point) && point.length >= 2 &&
                                        typeof point[0] === "number" && typeof point[1] === "number");
    return read.length ? read.map(point => [point[0], point[1]]) : null;
  } catch (ignored) {
    return null;
  }
}

function figureDirection(text) {
  try { return JSON.parse(text).direction; } catch (ignored) { return undefined; }
}

const roundFraction = value => Math.round(Math.min(1, Math.max(0, value)) * 10000) / 10000;

function figureValue(points, direction) {
  const value = { figure: { points: points.map(([x, y]) => [roundFraction(x), roundFraction(y)]) } };
  if (direction !== undefined) value.direction = direction;
  return JSON.stringify(value);
}

// What each figure type takes: how many points, and how they are placed.
function figureRules(item) {
  switch (item.type) {
    case "LineFigure":
      return { min: 2, max: 2, hint: "Click the line's two ends on the picture." };
    case "BoxFigure":
      return { min: 2, max: 2, hint: "Drag a box on the picture (or click two opposite corners)." };
    default: {
      const min = Math.max(3, item.minPoints || 3);
      const max = Math.max(min, item.maxPoints || 64);
      return { min, max,
               hint: `Click ${min} to ${max} points on the picture; click the first point again or press ` +
                     `Finish to close the polygon.` };
    }
  }
}

// The editor of one figure item: the picture with the figure, buttons, and the text as a fallback.
// onChange receives the new value text ("" when cleared).
function createFigureEditor(item, value, pictureUrl, onChange) {
  const rules = figureRules(item);
  const directions = item.type === "LineFigure" && item.allowedDirections && item.allowedDirections !== "none"
    ? ["absent", "left", "right"] : null;
  let points = figurePoints(value);
  let direction = directions ? (figureDirection(value) || "absent") : undefined;
  let draft = [];
  let hover = null;
  let dragFrom = null;

  const wrapper = element("div", { class: "field figure-field", "data-name": item.name });
  wrapper.append(element("label", {}, item.caption || item.name));
  const editor = element("div", { class: "figure-editor" });
  const picture = element("img", { alt: "camera picture" });
  const canvas = element("canvas", { "data-figure": item.name });
  editor.append(picture, canvas);
  const hint = element("div", { class: "figure-hint" }, rules.hint);
  const buttons = element("div", { class: "row" });
  const clear = element("button", { type: "button" }, "Clear");
  const finish = element("button", { type: "button" }, "Finish");
  buttons.append(clear);
  if (item.type === "PolygonFigure") buttons.append(finish);
  let directionSelect = null;
  if (directions) {
    directionSelect = element("select", { "aria-label": "direction" });
    for (const choice of directions) directionSelect.append(element("option", { value: choice }, choice));
    directionSelect.value = direction;
    buttons.append(element("span", {}, "Direction:"), directionSelect);
  }
  const text = element("textarea", { name: item.name, rows: "2", placeholder: '{"figure":{"points":[[x,y],...]}}' });
  text.value = value || "";
  const fallback = element("details", {});
  fallback.append(element("summary", {}, "Edit as text"), text);
  // Masks come five to a stage: an empty one keeps its picture folded until the user draws it.
  const drawing = element("details", { class: "figure-drawing" });
  drawing.open = item.type !== "PolygonFigure" || !!points;
  drawing.append(element("summary", {}, "Draw on the picture"), editor, hint, buttons);
  wrapper.append(drawing, fallback);
  if (item.description) wrapper.append(element("div", { class: "description" }, item.description));

  const commit = newPoints => {
    points = newPoints;
    draft = [];
    const textValue = points ? figureValue(points, direction) : "";
    text.value = textValue;
    onChange(textValue);
    draw();
  };

  const toPixels = ([x, y]) => [x * canvas.width, y * canvas.height];
  const boxCorners = ([a, b]) => [[a[0], a[1]], [b[0], a[1]], [b[0], b[1]], [a[0], b[1]]];

  function outline(shape, closed, dashed) {
    if (!shape.length) return;
    const context = canvas.getContext("2d");
    context.setLineDash(dashed ? [6, 4] : []);
    context.beginPath();
    shape.map(toPixels).forEach(([x, y], index) => index ? context.lineTo(x, y) : context.moveTo(x, y));
    if (closed) context.closePath();
    context.stroke();
    context.setLineDash([]);
    for (const [x, y] of shape.map(toPixels)) {
      context.beginPath();
      context.arc(x, y, 4, 0, 2 * Math.PI);
      context.fill();
    }
  }

  function shapeOf(shapePoints) {
    if (item.type === "BoxFigure" && shapePoints.length === 2) return [boxCorners(shapePoints), true];
    return [shapePoints, item.type === "PolygonFigure"];
  }

  function draw() {
    const context = canvas.getContext("2d");
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.lineWidth = Math.max(2, canvas.width / 240);
    context.strokeStyle = figureColour;
    context.fillStyle = figureColour;
    if (points) outline(...shapeOf(points), false);
    if (draft.length) {
      context.strokeStyle = "#ffffff";
      context.fillStyle = "#ffffff";
      const preview = hover ? [...draft, hover] : draft;
      const [shape] = shapeOf(preview);
      outline(shape, item.type === "BoxFigure" && preview.length === 2, true);
    }
    finish.disabled = draft.length < rules.min;
  }

  const fractionAt = event => {
    const box = canvas.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)),
            Math.min(1, Math.max(0, (event.clientY - box.top) / box.height))];
  };
  const near = (a, b) => Math.hypot((a[0] - b[0]) * canvas.width, (a[1] - b[1]) * canvas.height) < 10;

  function place(point) {
    if (item.type === "PolygonFigure" && draft.length >= rules.min && near(point, draft[0])) {
      commit(draft);
      return;
    }
    draft.push(point);
    if (draft.length < rules.max) return;
    if (item.type === "BoxFigure") {
      const [a, b] = draft;
      if (a[0] === b[0] || a[1] === b[1]) { draft = [a]; return; }
      commit([[Math.min(a[0], b[0]), Math.min(a[1], b[1])], [Math.max(a[0], b[0]), Math.max(a[1], b[1])]]);
      return;
    }
    commit(draft);
  }

  canvas.addEventListener("pointerdown", event => {
    event.preventDefault();
    try { canvas.setPointerCapture(event.pointerId); } catch (ignored) { /* a synthetic pointer */ }
    dragFrom = fractionAt(event);
    if (item.type === "BoxFigure" && draft.length === 0) draft = [dragFrom];
    draw();
  });
  canvas.addEventListener("pointermove", event => {
    hover = fractionAt(event);
    if (draft.length) draw();
  });
  canvas.addEventListener("pointerup", event => {
    const at = fractionAt(event);
    const dragged = dragFrom && !near(dragFrom, at);
    dragFrom = null;
    if (item.type === "BoxFigure") {
      // A drag ends the box; a click without a drag leaves its first corner waiting for the second.
      if (dragged || draft.length === 1 && !near(draft[0], at)) place(at);
      draw();
      return;
    }
    place(at);
    draw();
  });
  canvas.addEventListener("pointerleave", () => { hover = null; draw(); });
  clear.addEventListener("click", () => commit(null));
  finish.addEventListener("click", () => { if (draft.length >= rules.min) commit(draft); });
  if (directionSelect) directionSelect.addEventListener("change", () => {
    direction = directionSelect.value;
    if (points) commit(points);
  });
  const textError = element("div", { class: "figure-error" });
  fallback.append(textError);
  // Text that is no figure leaves the drawn figure as it was; Apply hands it on, and the host says why
  // it refuses it.
  text.addEventListener("change", () => {
    const read = figurePoints(text.value);
    textError.textContent = text.value.trim() && !read ? "This text is not a figure; the drawn one stays." : "";
    if (read || !text.value.trim()) points = read;
    if (directions) direction = figureDirection(text.value) || direction;
    draft = [];
    onChange(text.value);
    draw();
  });
  picture.addEventListener("load", () => {
    canvas.width = picture.naturalWidth;
    canvas.height = picture.naturalHeight;
    draw();
  });
  // A folded editor has no size: opening it draws again.
  drawing.addEventListener("toggle", draw);
  picture.addEventListener("error", () => {
    hint.textContent = "The camera has no picture yet; " + rules.hint.charAt(0).toLowerCase() + rules.hint.slice(1);
    canvas.width = 640;
    canvas.height = 360;
    draw();
  });
  picture.src = pictureUrl;
  return wrapper;
}
