"use strict";

// The bridge is put in place by the window before this script runs.
const bridge = window.quiverkit;

const $ = (id) => document.getElementById(id);

// The files the template library is built from, and the log line the build
// writes when some of them are missing from the data folder.
const VANILLA_METAS = ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"];
const MISSING_METAS = "[!] Missing vanilla metas in ";

// Shop prices the build uses for a component without a price of its own.
const DEFAULT_CLIP_PRICE = 1;
const OTHER_CLIP_PRICE = 400;
const ATTACHMENT_PRICE = 500;

const state = {
  input: "",
  game: "",
  output: "",
  resultPath: null,
  building: false,
  // What the last build's log said was missing: the data folder and names.
  missingMetas: null,
  // The shared pack suits players, who collect weapons in one game; a modder
  // usually publishes one weapon as a pack of its own.
  mergeByMode: { player: true, modder: false },
  packed: true,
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

function showNotice(text) {
  $("notice").textContent = text || "";
  $("notice").hidden = !text;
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

// The shared pack is always packed, so the choice would do nothing while it
// is on; it shows as packed and comes back as the user left it.
function showPacking() {
  const shared = $("merge").checked;
  $("packed").disabled = shared;
  $("packed").checked = shared || state.packed;
  $("packed-reason").hidden = !shared;
}

function showMode() {
  const mode = currentMode();
  $("player-options").hidden = mode !== "player";
  $("modder-options").hidden = mode === "player";
  $("merge").checked = state.mergeByMode[mode];
  showPacking();
}

function setBuilding(on) {
  state.building = on;
  $("build").disabled = on;
  $("build").textContent = on ? "Building…" : "Build";
}

// Old output must never be read as the answer to a new request.
function clearOutcome() {
  $("result").hidden = true;
  $("result").classList.remove("failed");
  $("result-title").textContent = "";
  $("result-detail").textContent = "";
  $("reveal").hidden = true;
  $("log").replaceChildren();
  state.resultPath = null;
  state.missingMetas = null;
  for (const input of document.querySelectorAll("input.invalid")) input.classList.remove("invalid");
  setStatus("");
}

function showVerdict(title, detail, ok, path) {
  $("result-title").textContent = title || "";
  $("result-detail").textContent = detail || "";
  $("result").classList.toggle("failed", !ok);
  $("result").hidden = false;
  state.resultPath = path || null;
  $("reveal").hidden = !state.resultPath;
  $("result").scrollIntoView({ block: "start" });
}

function refuse(text, field) {
  setBuilding(false);
  showVerdict("Build not started", text, false, null);
  if (field) {
    field.classList.add("invalid");
    field.focus({ preventScroll: true });
  }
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

// The price the build gives a component left empty. The weapon comes with
// its first magazine, which the game sells for a token price.
function defaultPrice(component, firstMag) {
  if (component.role === "attachment") return ATTACHMENT_PRICE;
  return component.role === firstMag ? DEFAULT_CLIP_PRICE : OTHER_CLIP_PRICE;
}

function showComponents(components) {
  const box = $("components");
  box.replaceChildren();
  const mags = components
    .map((c) => c.role)
    .filter((r) => /^mag\d+$/.test(r))
    .sort((a, b) => Number(a.slice(3)) - Number(b.slice(3)));
  for (const c of components) {
    const row = document.createElement("label");
    row.className = "component";
    const name = document.createElement("span");
    name.textContent = c.label;
    name.title = c.label;
    const input = document.createElement("input");
    const price = String(defaultPrice(c, mags[0]));
    input.type = "text";
    input.inputMode = "numeric";
    input.placeholder = price;
    input.title = "Empty: the default price, " + price;
    input.autocomplete = "off";
    input.dataset.stem = c.stem;
    input.dataset.field = c.label;
    row.append(name, input);
    box.appendChild(row);
  }
  $("components-empty").hidden = components.length > 0;
  $("components-hint").hidden = components.length === 0;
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

// A whole decimal number as the build reads one: blanks around it, a sign,
// single underscores between digits.
const WHOLE_NUMBER = /^\s*[+-]?\p{Nd}+(?:_\p{Nd}+)*\s*$/u;

// An emptied price field stands for its default, and shows it.
function priceOf(input) {
  if (!input.value.trim()) input.value = input.dataset.default;
  return input.value;
}

// The request, or a refusal that names the field at fault.
function request() {
  for (const id of ["price", "ammo"]) {
    const input = $(id);
    if (!WHOLE_NUMBER.test(priceOf(input)))
      return { refusal: input.dataset.field + " must be a whole number.", field: input };
  }
  const prices = {};
  for (const input of $("components").querySelectorAll("input[data-stem]")) {
    if (input.value.trim() && !WHOLE_NUMBER.test(input.value))
      return {
        refusal: "Price of " + input.dataset.field + " must be a whole number, or empty for the default.",
        field: input,
      };
    prices[input.dataset.stem] = input.value;
  }
  const merge = $("merge").checked;
  return {
    opts: {
      mode: currentMode(),
      input: state.input,
      price: $("price").value,
      ammo: $("ammo").value,
      component_prices: prices,
      merge,
      name: $("name").value,
      desc: $("desc").value,
      game: state.game,
      output: state.output,
      packed: merge || state.packed,
    },
  };
}

async function startBuild() {
  if (state.building) return;
  clearOutcome();
  const made = request();
  if (made.refusal) {
    refuse(made.refusal, made.field);
    return;
  }
  setBuilding(true);
  try {
    const answer = await bridge.build(made.opts);
    if (!answer.ok) refuse(answer.error);
  } catch (e) {
    refuse(e.message);
  }
}

function missingMetasVerdict(missing) {
  return (
    "Missing vanilla meta files: " + missing.names + ".\n" +
    "The build needs " + VANILLA_METAS.join(", ") +
    " (taken from the game's update.rpf) in this folder:\n" +
    missing.folder
  );
}

// Events of a running build.
window.qvkPhase = (phase) => {
  if (phase === "start") {
    clearOutcome();
    setBuilding(true);
    setStatus("Building…");
    $("outcome").scrollIntoView({ block: "start" });
  }
};

window.qvkLog = (line) => {
  line = String(line);
  if (line.startsWith(MISSING_METAS)) {
    const rest = line.slice(MISSING_METAS.length);
    const cut = rest.lastIndexOf(": ");
    if (cut > 0) state.missingMetas = { folder: rest.slice(0, cut), names: rest.slice(cut + 2) };
  }
  logLine(line);
};

window.qvkDone = (result) => {
  setBuilding(false);
  setStatus("");
  if (!result.ok && state.missingMetas && !result.trace)
    showVerdict(result.title, missingMetasVerdict(state.missingMetas), false, state.missingMetas.folder);
  else showVerdict(result.title, result.detail, result.ok, result.ok ? result.path : null);
  if (result.trace) for (const line of String(result.trace).split("\n")) logLine(line, "bad");
};

// Notices of the window itself (not of a build): the page was restarted, or
// the window is closing once the installation has finished.
window.qvkNotice = (text, building) => {
  showNotice(String(text));
  if (building !== undefined) {
    setBuilding(Boolean(building));
    setStatus(building ? "Building…" : "");
  }
};

window.qvkClosing = (text) => {
  showNotice(String(text));
  setStatus(String(text));
  for (const el of document.querySelectorAll("button, input")) el.disabled = true;
  $("notice").scrollIntoView({ block: "start" });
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
  $("merge").addEventListener("change", () => {
    state.mergeByMode[currentMode()] = $("merge").checked;
    showPacking();
  });
  $("packed").addEventListener("change", () => {
    if (!$("merge").checked) state.packed = $("packed").checked;
  });
  for (const id of ["price", "ammo"]) {
    $(id).addEventListener("blur", () => priceOf($(id)));
  }
  document.addEventListener("input", (e) => e.target.classList.remove("invalid"));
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
