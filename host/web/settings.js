// The settings page of one device, rendered from the plugin's settings model: buttons and Apply go
// back to the host, which hands them to the plugin; figures are drawn on the camera's picture.
"use strict";

const state = { camera: null, page: null, changed: {} };

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

async function requestJson(path, body) {
  const options = body === undefined ? {} :
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
  const response = await fetch(path, options);
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

function noticeNode(text) {
  return element("div", { class: "notice" }, text);
}

// Values are kept as text, as the server keeps them: JSON for figures and multiple choices.
function currentValue(item) {
  if (item.name in state.changed) return state.changed[item.name];
  if (state.page.values && item.name in state.page.values) return state.page.values[item.name];
  if (item.defaultValue === undefined) return "";
  return typeof item.defaultValue === "string" ? item.defaultValue : JSON.stringify(item.defaultValue);
}

function change(name, value) {
  state.changed[name] = value;
}

function field(item, input) {
  const wrapper = element("div", { class: "field" });
  const label = element("label", {}, item.caption || item.name);
  wrapper.append(label, input);
  if (item.description) wrapper.append(element("div", { class: "description" }, item.description));
  return wrapper;
}

function labelNode(item) {
  const node = element("div", { class: "field" });
  node.append(element("label", {}, item.caption || ""));
  // A label's text may be one link; anything else is shown as text.
  const link = /^<a href="(https?:\/\/[^"]+)"[^>]*>([^<]*)<\/a>$/.exec(item.text || "");
  if (link && webAddress(link[1]))
    node.append(element("a", { href: link[1], target: "_blank", rel: "noopener" }, link[2]));
  else node.append(element("span", {}, item.text || ""));
  return node;
}

function renderItems(items, container) {
  for (const item of items || []) {
    const node = renderItem(item);
    if (node) container.append(node);
  }
}

function withIndex(item, index) {
  return JSON.parse(JSON.stringify(item).replaceAll("#", String(index)));
}

function renderItem(item) {
  if (item.visible === false) return null;
  switch (item.type) {
    case "Settings": case "Section": {
      const node = element(item.type === "Section" ? "details" : "div", { open: "" });
      if (item.type === "Section") node.append(element("summary", {}, item.caption || item.name));
      renderItems(item.items, node);
      renderItems(item.sections, node);
      return node;
    }
    case "GroupBox": {
      const node = element("fieldset");
      if (item.caption) node.append(element("legend", {}, item.caption.trim()));
      renderItems(item.items, node);
      return node;
    }
    case "Row": {
      const node = element("div", { class: "row" });
      renderItems(item.items, node);
      return node;
    }
    case "Repeater": {
      const node = element("div");
      for (let index = 1; index <= (item.count || 0); ++index)
        node.append(renderItem(withIndex(item.template, index)) || "");
      return node;
    }
    case "Banner": {
      const node = noticeNode(item.text || "");
      if (item.icon === "warning") node.classList.add("warning");
      return node;
    }
    case "Label": return labelNode(item);
    case "Separator": return element("hr");
    case "Button": {
      const button = element("button", { type: "button", "data-name": item.name, title: item.description || "" },
                             item.caption || item.name);
      button.disabled = item.isActive === "false";
      button.addEventListener("click", () => press(item.name, item.caption || item.name));
      return button;
    }
    case "SwitchButton": {
      const input = element("input", { type: "checkbox", name: item.name });
      input.checked = currentValue(item) === "true";
      input.addEventListener("change", () => change(item.name, input.checked ? "true" : "false"));
      return field(item, input);
    }
    case "ComboBox": {
      const select = element("select", { name: item.name });
      for (const value of item.range || [])
        select.append(element("option", { value }, (item.itemCaptions || {})[value] || value));
      select.value = currentValue(item);
      select.addEventListener("change", () => change(item.name, select.value));
      return field(item, select);
    }
    case "MultiSelectionComboBox": {
      const select = element("select", { name: item.name, multiple: "" });
      let chosen = [];
      try { chosen = JSON.parse(currentValue(item) || "[]"); } catch (ignored) { chosen = []; }
      for (const value of item.range || []) {
        const option = element("option", { value }, (item.itemCaptions || {})[value] || value);
        option.selected = chosen.includes(value);
        select.append(option);
      }
      select.addEventListener("change", () =>
        change(item.name, JSON.stringify([...select.selectedOptions].map(option => option.value))));
      return field(item, select);
    }
    case "SpinBox": {
      const input = element("input", { type: "number", name: item.name });
      for (const [member, attribute] of [["minValue", "min"], ["maxValue", "max"], ["step", "step"]])
        if (item[member] !== undefined) input.setAttribute(attribute, item[member]);
      input.value = currentValue(item);
      input.disabled = item.isActive === "false";
      input.addEventListener("change", () => change(item.name, input.value));
      return field(item, input);
    }
    case "TextField": {
      const input = element("input", { type: "text", name: item.name });
      input.value = currentValue(item);
      input.addEventListener("change", () => change(item.name, input.value));
      return field(item, input);
    }
    case "BoxFigure": case "LineFigure": case "PolygonFigure":
      return createFigureEditor(item, currentValue(item),
                                `/api/cameras/${state.camera}/frame.bmp?t=${Date.now()}`,
                                value => change(item.name, value));
    default:
      return element("div", { class: "field" }, `(${item.type} ${item.name || ""})`);
  }
}

function showPage(page, message) {
  state.page = page;
  state.changed = {};
  const container = document.getElementById("settings-model");
  if (!page.model || typeof page.model !== "object") {
    container.replaceChildren(element("div", {}, "The plugin gave no settings model."));
  } else {
    container.replaceChildren(renderItem(page.model) || "");
  }
  const status = document.getElementById("status");
  status.classList.remove("failed");
  status.replaceChildren(message || "");
  // The address comes from the cloud: only a web address becomes a link, anything else stays text.
  if (page.actionUrl) {
    status.append(" ", webAddress(page.actionUrl)
      ? element("a", { href: page.actionUrl, target: "_blank", rel: "noopener noreferrer" }, page.actionUrl)
      : element("span", { class: "not-a-link" }, page.actionUrl));
  }
}

function webAddress(text) {
  try {
    return ["http:", "https:"].includes(new URL(text).protocol);
  } catch (ignored) {
    return false;
  }
}

async function act(description, request) {
  const status = document.getElementById("status");
  status.classList.remove("failed");
  status.textContent = description + "...";
  try {
    return await request();
  } catch (failure) {
    status.classList.add("failed");
    status.textContent = description + " failed: " + failure.message;
    return null;
  }
}

// The panel lies over the page's right side, where the user looks after pressing Settings.
async function openSettings(index, name) {
  state.camera = index;
  const panel = document.getElementById("settings");
  panel.hidden = false;
  panel.scrollTop = 0;
  panel.focus();
  document.getElementById("settings-title").textContent = "Settings of " + name;
  const page = await act("Loading", () => requestJson(`/api/cameras/${index}/settings`));
  if (page) showPage(page, "");
}

async function press(name, caption) {
  const page = await act("Pressing " + caption, () =>
    requestJson(`/api/cameras/${state.camera}/press`, { name }));
  if (page) showPage(page, "Pressed " + caption + ".");
}

async function apply() {
  const values = Object.assign({}, state.changed);
  const page = await act("Applying", () => requestJson(`/api/cameras/${state.camera}/apply`, { values }));
  if (page) showPage(page, "Applied " + Object.keys(values).length + " change(s).");
}

document.getElementById("settings-refresh").addEventListener("click", async () => {
  if (state.camera === null) return;
  const page = await act("Refreshing", () => requestJson(`/api/cameras/${state.camera}/settings`));
  if (page) showPage(page, "");
});
document.getElementById("settings-apply").addEventListener("click", apply);
document.getElementById("settings-close").addEventListener("click", () => {
  document.getElementById("settings").hidden = true;
  state.camera = null;
});
