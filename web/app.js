"use strict";

// The bridge is put in place by the window before this script runs.
const bridge = window.quiverkit;

const $ = (id) => document.getElementById(id);

const state = {
  input: "",
  game: "",
  output: "",
  resultPath: null,
  building: false,
};

function setPath(id, value) {
  const el = $(id);
  el.textContent = value || el.dataset.empty;
  el.classList.toggle("empty", !value);
  el.title = value || "";
}

function setStatus(text, kind) {
  const el = $("status");
  el.textContent = text || "";
  el.className = "status" + (kind ? " " + kind : "");
}

function logLine(line, kind) {
  const log = $("log");
  const row = document.createElement("div");
  row.textContent = line;
  const trimmed = line.trimStart();
  if (kind) row.className = kind;
  else if (trimmed.startsWith("[!]") || trimmed.startsWith("! ")) row.className = "warn";
  else if (trimmed.startsWith("\u2717")) row.className = "bad";
  log.appendChild(row);
  log.scrollTop = log.scrollHeight;
}

function currentMode() {
  return document.querySelector('input[name="mode"]:checked').value;
}

function showMode() {
  const player = currentMode() === "player";
  $("player-options").hidden = !player;
  $("modder-options").hidden = player;
}

function setBuilding(on) {
  state.building = on;
  $("build").disabled = on;
  $("build").textContent = on ? "Building…" : "Build";
}

async function pick(title) {
  try {
    const answer = await bridge.pick_folder(title);
    return answer.ok ? answer.path : null;
  } catch (e) {
    setStatus(e.message, "bad");
    return null;
  }
}

function showComponents(components) {
  const box = $("components");
  box.replaceChildren();
  for (const c of components) {
    const row = document.createElement("label");
    row.className = "component";
    const name = document.createElement("span");
    name.textContent = c.label;
    const input = document.createElement("input");
    input.type = "text";
    input.inputMode = "numeric";
    input.placeholder = "default";
    input.autocomplete = "off";
    input.dataset.stem = c.stem;
    row.append(name, input);
    box.appendChild(row);
  }
  $("components-empty").hidden = components.length > 0;
  $("components-block").hidden = false;
}

async function chooseInput() {
  const path = await pick("Select the replace files folder");
  if (!path) return;
  state.input = path;
  setPath("input-path", path);
  setStatus("");
  try {
    const answer = await bridge.scan_components(path);
    showComponents(answer.components || []);
    if (answer.suggested_name && !$("name").value.trim()) $("name").value = answer.suggested_name;
  } catch (e) {
    setStatus(e.message, "bad");
  }
}

function request() {
  const prices = {};
  for (const input of $("components").querySelectorAll("input[data-stem]"))
    prices[input.dataset.stem] = input.value;
  return {
    mode: currentMode(),
    input: state.input,
    price: $("price").value,
    ammo: $("ammo").value,
    component_prices: prices,
    merge: $("merge").checked,
    name: $("name").value,
    desc: $("desc").value,
    game: state.game,
    output: state.output,
    packed: $("packed").checked,
  };
}

async function startBuild() {
  if (state.building) return;
  $("result").hidden = true;
  setStatus("");
  setBuilding(true);
  try {
    const answer = await bridge.build(request());
    if (!answer.ok) {
      setBuilding(false);
      setStatus(answer.error, "bad");
    }
  } catch (e) {
    setBuilding(false);
    setStatus(e.message, "bad");
  }
}

// Events of a running build.
window.qvkPhase = (phase) => {
  if (phase === "start") {
    $("log").replaceChildren();
    setBuilding(true);
    setStatus("Building…");
  }
};

window.qvkLog = (line) => logLine(String(line));

window.qvkDone = (result) => {
  setBuilding(false);
  setStatus("");
  $("result-title").textContent = result.title || "";
  $("result-detail").textContent = result.detail || "";
  $("result").classList.toggle("failed", !result.ok);
  $("result").hidden = false;
  state.resultPath = result.ok && result.path ? result.path : null;
  $("reveal").hidden = !state.resultPath;
  if (result.trace) for (const line of String(result.trace).split("\n")) logLine(line, "bad");
};

async function reveal() {
  if (!state.resultPath) return;
  try {
    const answer = await bridge.open_path(state.resultPath);
    if (!answer.ok) setStatus(answer.error, "bad");
  } catch (e) {
    setStatus(e.message, "bad");
  }
}

function init() {
  for (const id of ["input-path", "game-path", "output-path"]) setPath(id, "");
  for (const radio of document.querySelectorAll('input[name="mode"]'))
    radio.addEventListener("change", showMode);
  showMode();
  if (!bridge) {
    setStatus("This page works only inside Quiverkit Builder.", "bad");
    for (const b of document.querySelectorAll("button")) b.disabled = true;
    return;
  }
  $("pick-input").addEventListener("click", chooseInput);
  $("pick-game").addEventListener("click", async () => {
    const path = await pick("Select the GTA V folder");
    if (path) setPath("game-path", (state.game = path));
  });
  $("pick-output").addEventListener("click", async () => {
    const path = await pick("Select the output folder");
    if (path) setPath("output-path", (state.output = path));
  });
  $("build").addEventListener("click", startBuild);
  $("reveal").addEventListener("click", reveal);
}

init();
