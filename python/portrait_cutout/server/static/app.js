// The page: one photograph at a time, sent as the raw body with the options in the query. The
// options' controls are made from the service's own description of them (/v1/options), so the
// page offers exactly what the service takes.
"use strict";

const form = document.getElementById("options");
const drop = document.getElementById("drop");
const fileInput = document.getElementById("file");
const statusLine = document.getElementById("status");
const before = document.getElementById("before");
const after = document.getElementById("after");
const download = document.getElementById("download");
const sheetLink = document.getElementById("sheet");
const guides = document.getElementById("guides");
const failing = document.getElementById("failing");
const tokenField = document.getElementById("token-field");
const token = document.getElementById("token");
let options = [];
let extensions = {};
let keepsTransparency = [];
let photo = null;
let urls = [];

token.value = sessionStorage.getItem("portrait-main-token") || "";
if (token.value) tokenField.hidden = false;

function say(text, isError) {
  statusLine.textContent = text;
  statusLine.className = isError ? "error" : "";
}

function element(tag, attributes, ...children) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
  made.append(...children);
  return made;
}

function choice(value, text) {
  return element("option", { value }, text);
}

// A text field wide enough for its example to be read whole.
function textField(option, attributes) {
  const example = option.example || option.default;
  return element("input", { name: option.name, placeholder: example, size: String(Math.max(6, example.length + 2)),
                            ...attributes });
}

// One control per option, by its kind: a text field for the size, a list of colours with a
// picker for the background, a list for a choice, a check box for a flag. Each says what it is
// for (data-for: a cut-out, an ID photo or both), so that the form shows only what applies.
function control(option, colours) {
  const label = element("label", { title: option.help, "data-for": option.for || "both" });
  if (option.control === "flag") {
    label.append(element("input", { type: "checkbox", name: option.name }), " " + option.label);
    return label;
  }
  label.append(option.label + " ");
  if (option.control === "size") {
    label.append(textField(option, { pattern: option.pattern }));
  } else if (option.control === "text") {
    label.append(textField(option, {}));
  } else if (option.control === "colour") {
    // The first choice sends nothing: a cut-out on white, an ID photo on its standard's own.
    const select = element("select", { name: option.name, id: option.name },
      choice("", option.empty || "white"), choice("white", "white"), choice("transparent", "transparent"),
      ...Object.keys(colours).filter((name) => name !== "white").map((name) => choice(name, name)),
      choice("colour", "colour…"));
    const picker = element("input", { type: "color", id: "colour", value: "#87ceeb", hidden: "" });
    select.addEventListener("change", () => { picker.hidden = select.value !== "colour"; });
    label.append(select, " ", picker);
  } else {
    const select = element("select", { name: option.name });
    if (option.default === "") select.append(choice("", option.empty || "as the photograph"));
    for (const value of option.choices) select.append(choice(value, (option.labels || {})[value] || value));
    select.value = option.default;
    label.append(select);
  }
  return label;
}

function makingIdPhoto() {
  const standard = form.elements.namedItem("id_photo");
  return Boolean(standard && standard.value);
}

// The options of what is being made: an ID photo's (DPI, file size, sheet) with a standard
// chosen, a cut-out's (size, align, mask, exact, refined edges) without one.
function showWhatApplies() {
  const hidden = makingIdPhoto() ? "cut-out" : "id_photo";
  for (const label of form.querySelectorAll("label[data-for]")) label.hidden = label.dataset.for === hidden;
}

function applies(option) {
  return (option.for || "both") !== (makingIdPhoto() ? "cut-out" : "id_photo");
}

function query() {
  const params = new URLSearchParams();
  const data = new FormData(form);
  for (const option of options) {
    if (!applies(option)) continue;  // hidden: what it holds is not asked for
    let value = data.get(option.name);
    if (option.control === "flag") value = value ? "true" : "";
    if (option.control === "colour" && value === "colour") value = document.getElementById("colour").value;
    value = (value || "").trim();
    if (value && value !== option.default) params.set(option.name, value);
  }
  if (params.get("background") === "transparent" && !params.get("format") && !params.get("mask") && !params.get("id_photo")
      && !keepsTransparency.includes(photo.type)) {
    // "As the photograph" cannot be a transparent JPEG or BMP: PNG keeps the transparency.
    params.set("format", "png");
  }
  return params;
}

async function run() {
  if (!photo) return;
  say("Working…");
  // Nothing of the previous result stays offered: a failure must not leave its sheet to download.
  download.hidden = true;
  sheetLink.hidden = true;
  guides.hidden = true;
  failing.hidden = true;
  const headers = { "Content-Type": photo.type || "application/octet-stream" };
  if (token.value) headers.Authorization = "Bearer " + token.value;
  let response;
  try {
    const params = query();
    if (params.get("id_photo")) {
      // An ID photo comes as JSON: the photo, its report and the print sheet.
      headers.Accept = "application/json";
      response = await fetch("/v1/id-photo?" + params, { method: "POST", body: photo, headers });
    } else {
      response = await fetch("/v1/remove?" + params, { method: "POST", body: photo, headers });
    }
  } catch (error) {
    say("The service cannot be reached: " + error.message, true);
    return;
  }
  if (!response.ok) {
    let message = response.status + " " + response.statusText;
    try {
      const body = await response.json();
      message = body.message || message;
    } catch (error) { /* not JSON: keep the status line */ }
    if (response.status === 401) {
      tokenField.hidden = false;
      token.focus();
      message += " (enter the token and press Enter)";
    }
    say(message, true);
    return;
  }
  if (response.headers.get("Content-Type").startsWith("application/json")) {
    showIdPhoto(await response.json());
    return;
  }
  const blob = await response.blob();
  const url = kept(blob);
  after.src = url;
  const stem = (photo.name || "photo").replace(/\.[^.]*$/, "");
  download.href = url;
  download.download = stem + "-cutout." + (extensions[blob.type] || "png");
  download.hidden = false;
  // The cut-out's notices: "2 people found", a piece cut off by the edge, an unsure matte.
  const notices = JSON.parse(response.headers.get("X-Notices") || "[]").map((n) => n.message).join("; ");
  say("Done: " + Math.round(blob.size / 1024) + " KiB" + (notices ? ". Note: " + notices : "."));
}

// A URL for a result, kept while it may still be shown or downloaded: the older ones are
// freed, so that a page left open at a counter all day does not hold every result it showed.
function kept(blob) {
  const url = URL.createObjectURL(blob);
  urls.push(url);
  while (urls.length > 4) URL.revokeObjectURL(urls.shift());
  return url;
}

function fromBase64(text, type) {
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  return new Blob([bytes], { type });
}

// The ID photo with the standard's guides over it: the head's height and the eye line, as placed.
function showIdPhoto(answer) {
  const report = answer.report;
  const blob = fromBase64(answer.photo, answer.media_type);
  const url = kept(blob);
  after.src = url;
  const stem = (photo.name || "photo").replace(/\.[^.]*$/, "");
  const ext = extensions[answer.media_type] || "jpg";
  download.href = url;
  download.download = stem + "-id." + ext;
  download.hidden = false;
  if (answer.sheet) {
    const sheetType = answer.sheet_media_type || answer.media_type;
    const sheetUrl = kept(fromBase64(answer.sheet, sheetType));
    sheetLink.href = sheetUrl;
    sheetLink.download = stem + "-id-sheet." + (extensions[sheetType] || ext);
    sheetLink.hidden = false;
  } else {
    sheetLink.hidden = true;
  }
  const [, heightMm] = report.size_mm;
  // The crown guide at the top of the hair; the chin's from the bottom edge (a standard that
  // leaves the hair out measures the head to the skull, below the hair).
  const crown = report.top_mm / heightMm * 100, chin = 100 - report.chin_mm / heightMm * 100;
  const eyes = 100 - report.eye_mm / heightMm * 100;
  document.getElementById("guide-crown").style.top = crown + "%";
  document.getElementById("guide-chin").style.top = chin + "%";
  document.getElementById("guide-eyes").style.top = eyes + "%";
  guides.hidden = false;
  showFailing(report.checks || []);
  const notices = report.notices.map((n) => n.message).join("; ");
  say(`Done: ${report.title}, ${report.size_px[0]} x ${report.size_px[1]} px at ${report.dpi} dpi, head ${report.head_mm.toFixed(1)} mm`
      + (report.copies ? `, ${report.copies} on the sheet` : "") + (notices ? ". Note: " + notices : "."));
}

// Beside the photo, the appearance checks it fails: what was measured against the standard's limit.
function showFailing(checks) {
  const number = (value, unit) => unit === "share" ? (value * 100).toFixed(1) + " %" : value + (unit === "deg" ? "°" : unit === "px" || unit === "mm" ? " " + unit : "");
  const limit = (check) => check.least !== null && check.most !== null
    ? (check.least === -check.most ? "±" + number(check.most, check.unit) : number(check.least, check.unit) + " to " + number(check.most, check.unit))
    : check.most !== null ? "at most " + number(check.most, check.unit) : "at least " + number(check.least, check.unit);
  const failed = checks.filter((check) => check.verdict === "fail");
  failing.replaceChildren(...failed.map((check) => element("li", { "data-check": check.name },
    `${check.name}: ${number(check.value, check.unit)} (${limit(check)})`)));
  failing.hidden = failed.length === 0;
}

function take(file) {
  if (!file) return;
  photo = file;
  if (before.src) URL.revokeObjectURL(before.src);
  before.src = URL.createObjectURL(file);
  after.removeAttribute("src");
  run();
}

async function setUp() {
  const description = await (await fetch("/v1/options")).json();
  options = description.options;
  extensions = description.media_types || {};
  keepsTransparency = description.transparent_media_types || [];
  for (const option of options) form.insertBefore(control(option, description.colours), tokenField);
  showWhatApplies();
  form.dataset.ready = "true";
}

fileInput.addEventListener("change", () => {
  take(fileInput.files[0]);
  fileInput.value = "";  // so that choosing the same file again is a change too
});
drop.addEventListener("dragover", (event) => { event.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  take(event.dataTransfer.files[0]);
});
form.addEventListener("change", (event) => {
  if (event.target.name === "id_photo") showWhatApplies();
  if (event.target !== token) run();
});
form.addEventListener("submit", (event) => { event.preventDefault(); run(); });
function keepToken() { sessionStorage.setItem("portrait-main-token", token.value); }
token.addEventListener("change", keepToken);
token.addEventListener("keydown", (event) => {
  if (event.key !== "Enter") return;
  event.preventDefault();  // the form has no submit button to send it
  keepToken();
  run();
});
setUp().catch((error) => say("The service's options cannot be read: " + error.message, true));
