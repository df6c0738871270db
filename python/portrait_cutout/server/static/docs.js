// The API's reference, made from the service's own OpenAPI description: this page and its
// script are the package's own files, so that nothing from another origin runs where the main
// page keeps its token.
"use strict";

const api = document.getElementById("api");
const statusLine = document.getElementById("status");

function element(tag, attributes, ...children) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
  made.append(...children.filter((child) => child !== null && child !== undefined));
  return made;
}

function table(heads, rows) {
  return element("table", {},
    element("thead", {}, element("tr", {}, ...heads.map((head) => element("th", {}, head)))),
    element("tbody", {}, ...rows.map((cells) => element("tr", {}, ...cells.map((cell) => element("td", {}, cell))))));
}

// What a parameter takes: its choices, or its type, with its default.
function values(schema) {
  const taken = schema.enum ? schema.enum.map((v) => v === "" ? "(none)" : v).join(", ") : schema.type;
  return schema.default !== undefined ? `${taken} (default ${schema.default})` : taken;
}

function operation(path, method, described) {
  const section = element("section", { class: "operation", id: `${method}-${path}` },
    element("h2", {}, element("code", {}, `${method.toUpperCase()} ${path}`)),
    element("p", {}, described.summary || ""));
  const parameters = described.parameters || [];
  if (parameters.length) {
    section.append(element("h3", {}, "Options"), table(["name", "values", "what it does"],
      parameters.map((p) => [element("code", {}, p.name), values(p.schema || {}), p.description || ""])));
  }
  const body = described.requestBody;
  if (body) {
    section.append(element("h3", {}, "Body"), element("p", {}, body.description || ""),
      element("p", {}, "As ", ...Object.keys(body.content).flatMap((type, i) => [i ? ", " : "", element("code", {}, type)])));
  }
  const answers = Object.entries(described.responses || {});
  if (answers.length) {
    section.append(element("h3", {}, "Answers"), table(["status", "what", "as"],
      answers.map(([status, answer]) => [status, answer.description || "",
        Object.keys(answer.content || {}).join(", ")])));
  }
  return section;
}

async function show() {
  const description = await (await fetch("/openapi.json")).json();
  document.title = `${description.info.title} ${description.info.version}: the API`;
  const sections = [];
  for (const [path, methods] of Object.entries(description.paths)) {
    for (const [method, described] of Object.entries(methods)) sections.push(operation(path, method, described));
  }
  statusLine.textContent = `${description.info.title} ${description.info.version}: ${description.info.summary || ""}`;
  api.append(...sections);
  api.dataset.ready = "true";
}

show().catch((error) => {
  statusLine.textContent = "The OpenAPI description cannot be read: " + error.message;
  statusLine.className = "error";
});
