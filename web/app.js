"use strict";

// The bridge is put in place by the window before this script runs.
const bridge = window.quiverkit;

const $ = (id) => document.getElementById(id);

const SHARED_PACK = "Quiverkit";
// The title of a finished build laid out as loose folders.
const LOOSE_TITLE = "Done \u2014 loose folders";
// The bridge's refusal of a name that would share the fallback namespace.
const NAME_NEEDS_LETTER = "The weapon name needs at least one letter or digit.";
const DEFAULT_NAME = "Custom Weapon";
// More warning lines than this are left to the log.
const MAX_WARNINGS = 8;

// Shop prices the build uses for a component without a price of its own.
const DEFAULT_CLIP_PRICE = 1;
const OTHER_CLIP_PRICE = 400;
const ATTACHMENT_PRICE = 500;
// The game keeps a price in a signed 32-bit field.
const PRICE_MAX = 2147483647n;

// The steps of a build as the program announces them.
const PHASES = {
  templates: "Making the weapon templates from the game's files (first build only)",
  scan: "Reading the replace files",
  metas: "Writing the weapon's meta files",
  pack: "Packing the add-on",
  "self-check": "Checking the packed archive",
  install: "Installing into the game",
};

// What a build that stopped or failed logged: the facts of a finished one
// come with its result.
function nothingHeard() {
  return { warnings: [], lastWasWarning: false };
}

const state = {
  input: "",
  game: "",
  output: "",
  resultPath: null,
  building: false,
  // The files the data folder needs, and the one it may hold, as the bridge
  // names them.
  dataNeeded: [],
  dataOptional: "",
  // What the running build's log has told so far, for its verdict.
  heard: nothingHeard(),
  // The last request sent, for the question that may come back about it.
  sent: null,
  // Steps announced by the running build so far.
  steps: 0,
  // The separator of the program's paths; Windows until the program has
  // given a path.
  sep: "\\",
  // The weapon price typed for each replace folder in this run; a folder
  // without one gets the default.
  weaponPriceByFolder: new Map(),
  weaponPriceTyped: false,
  // The name the last folder pick suggested: a field still holding it
  // takes the next pick's suggestion.
  suggestion: "",
  // Component prices typed for each replace folder in this run, so that
  // picking a folder again brings them back.
  pricesByFolder: new Map(),
  // The shared pack suits players, who collect weapons in one game; a modder
  // usually publishes one weapon as a pack of its own.
  mergeByMode: { player: true, modder: false },
  packed: true,
};

// The separator of a path the program gave.
function separatorOf(path) {
  if (/^[A-Za-z]:[\\/]|^\\\\/.test(path)) return "\\";
  if (path.startsWith("/")) return "/";
  return path.includes("\\") ? "\\" : "/";
}

// A path written with "/" as the program's platform writes it.
function native(path) {
  return state.sep === "/" ? path : path.replace(/\//g, state.sep);
}

function learnSeparator(path) {
  if (typeof path !== "string" || !path) return;
  const sep = separatorOf(path);
  if (sep === state.sep) return;
  state.sep = sep;
  for (const el of document.querySelectorAll("[data-path]")) el.textContent = native(el.dataset.path);
}

// The last part of a path: a pack's folder name.
function lastPart(path) {
  const parts = String(path || "").split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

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
  else if (isWarning(line)) row.className = "warn";
  else if (trimmed.startsWith("\u2717")) row.className = "bad";
  log.appendChild(row);
  log.scrollTop = log.scrollHeight;
}

// A warning of the build: "[!] " (with four blanks before it in a
// sub-step) or a scan warning "    ! ".
function isWarning(line) {
  return line.startsWith("[!] ") || line.startsWith("    [!] ") || line.startsWith("    ! ");
}

// The lines listed under a warning: problems found by a check and the scan
// warnings of a build that stopped.
function isListed(line) {
  return line.startsWith("    \u2717 ") || line.startsWith("    - ");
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
  showGameTree();
}

// The pack folder a standalone build makes: the slug of the name, where the
// page can tell it (the program writes names in other scripts in Latin
// letters first).
function packFolder() {
  if ($("merge").checked) return SHARED_PACK;
  const name = $("name").value.trim() || DEFAULT_NAME;
  if (/[^\x00-\x7f]/.test(name)) return "<pack>";
  const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "");
  return slug || "<pack>";
}

// The picture of the game folder follows the chosen folder and pack.
function showGameTree() {
  $("tree-game").textContent = lastPart(state.game) || "GTA V";
  $("tree-pack").textContent = packFolder();
}

// A verdict answers the choices it was made with; once they change it is
// taken away. The log stays for reading.
function choicesChanged() {
  if (state.building) return;
  hideVerdict();
}

function setBuilding(on) {
  state.building = on;
  state.steps = 0;
  $("build").disabled = on;
  $("build").textContent = on ? "Building…" : "Build";
}

function hideVerdict() {
  $("result").hidden = true;
  $("result").classList.remove("failed", "question");
  $("result-title").textContent = "";
  $("result-detail").textContent = "";
  for (const id of ["result-help", "result-weapon", "result-next"]) setText(id, "");
  $("result-weapons").replaceChildren();
  $("result-weapons").hidden = true;
  $("replace-actions").hidden = true;
  $("result-manual").hidden = true;
  $("result-warnings").hidden = true;
  $("warning-lines").replaceChildren();
  $("reveal").hidden = true;
  state.resultPath = null;
}

// Old output must never be read as the answer to a new request.
function clearOutcome() {
  hideVerdict();
  $("log").replaceChildren();
  state.heard = nothingHeard();
  for (const input of document.querySelectorAll("input.invalid")) clearFieldError(input);
  setStatus("");
}

// A refusal shown at the field it is about, as well as in the verdict.
function fieldError(input, text) {
  input.classList.add("invalid");
  let note = input.parentElement.querySelector(".field-error");
  if (!note) {
    note = document.createElement("span");
    note.className = "field-error";
    note.setAttribute("role", "alert");
    input.after(note);
  }
  note.textContent = text;
}

function clearFieldError(input) {
  input.classList.remove("invalid");
  const note = input.parentElement && input.parentElement.querySelector(".field-error");
  if (note) note.remove();
}

function setText(id, text) {
  $(id).textContent = text || "";
  $(id).hidden = !text;
}

// `more`: the words around the fixed texts: help for a failure, the weapon
// built, what to do next, how to install by hand, the build's warnings.
function showVerdict(title, detail, ok, path, more = {}) {
  $("result-title").textContent = title || "";
  $("result-detail").textContent = detail || "";
  setText("result-help", more.help);
  setText("result-weapon", more.weapon);
  setText("result-next", more.next);
  $("result-manual").hidden = !more.manual;
  if (more.manual) {
    $("manual-copy").textContent = more.manual.copy;
    $("manual-list").textContent = more.manual.list;
    $("manual-line").textContent = more.manual.line;
  }
  const warnings = more.warnings || [];
  const list = $("warning-lines");
  list.replaceChildren();
  for (const line of warnings.slice(0, MAX_WARNINGS)) {
    const item = document.createElement("li");
    item.textContent = line.trim();
    if (isListed(line)) item.className = "listed";
    list.appendChild(item);
  }
  if (warnings.length > MAX_WARNINGS) {
    const item = document.createElement("li");
    item.className = "more";
    item.textContent = "\u2026 and " + (warnings.length - MAX_WARNINGS) + " more line(s) in the log.";
    list.appendChild(item);
  }
  $("result-warnings").hidden = warnings.length === 0;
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
    fieldError(field, text);
    field.focus({ preventScroll: true });
  }
}

async function pick(title) {
  try {
    const answer = await bridge.pick_folder(title);
    if (!answer.ok) return null;
    learnSeparator(answer.path);
    return answer.path;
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

function typedPrices() {
  const prices = {};
  for (const input of $("components").querySelectorAll("input[data-stem]"))
    if (input.value.trim()) prices[input.dataset.stem] = input.value;
  return prices;
}

function restorePrices(prices) {
  for (const input of $("components").querySelectorAll("input[data-stem]"))
    if (Object.prototype.hasOwnProperty.call(prices, input.dataset.stem)) input.value = prices[input.dataset.stem];
}

function rememberPrices() {
  if (state.input) state.pricesByFolder.set(state.input, typedPrices());
}

// The name field follows the folder while it holds what a pick put there;
// a name the user typed stays.
function suggestName(suggested) {
  const field = $("name");
  const current = field.value.trim();
  if (suggested && (!current || current === state.suggestion)) field.value = suggested;
  state.suggestion = suggested || "";
  showGameTree();
}

// The weapon price follows the replace folder: a price typed for one
// folder stays with it, and a folder without one gets the default. A price
// typed before the first pick is for the folder then picked.
function followWeaponPrice(from, to) {
  const field = $("price");
  if (from && state.weaponPriceTyped) state.weaponPriceByFolder.set(from, field.value);
  if (from === to) return;
  const typed = state.weaponPriceByFolder.get(to);
  if (typed !== undefined) field.value = typed;
  else if (from) field.value = field.dataset.default;
  state.weaponPriceTyped = typed !== undefined || (!from && state.weaponPriceTyped);
  clearFieldError(field);
}

function showInputMissing(path) {
  setText("input-missing", path ? "This folder does not exist: " + path : "");
  if (path) $("components-block").hidden = true;
}

async function chooseInput() {
  const path = await pick("Choose the mod's folder of model and texture files");
  if (!path) return;
  rememberPrices();
  followWeaponPrice(state.input, path);
  state.input = path;
  setPath("input-path", path);
  setStatus("");
  choicesChanged();
  try {
    const answer = await bridge.scan_components(path);
    if (state.input !== path) return;  // a later pick has taken its place
    showComponents(answer.components || []);
    restorePrices(state.pricesByFolder.get(path) || {});
    showInputMissing(answer.missing === true ? path : "");
    suggestName(answer.suggested_name);
    showData(answer);
  } catch (e) {
    setStatus(e.message, "bad");
  }
}

// The files the template library is built from, as the bridge names them:
// one item each in the data card, the optional one marked so.
function learnDataFiles(answer) {
  if (!Array.isArray(answer.data_needed)) return;
  const needed = answer.data_needed.map(String);
  const optional = typeof answer.data_optional === "string" ? answer.data_optional : "";
  if (needed.join("\n") === state.dataNeeded.join("\n") && optional === state.dataOptional) return;
  state.dataNeeded = needed;
  state.dataOptional = optional;
  const items = [];
  for (const file of optional ? [...needed, optional] : needed) {
    const item = document.createElement("li");
    item.dataset.file = file;
    const code = document.createElement("code");
    code.textContent = file;
    item.append(code);
    if (file === optional) {
      item.className = "optional";
      const reason = document.createElement("span");
      reason.className = "reason";
      reason.textContent = "(optional)";
      item.append("\n", reason);
    }
    items.push(item);
  }
  $("data-files").replaceChildren(...items);
}

// What the data folder needs before the first build; the card goes once
// the build has all it needs.
function showData(answer) {
  if (!answer || typeof answer.data_folder !== "string") return;
  learnSeparator(answer.data_folder);
  learnDataFiles(answer);
  const missing = Array.isArray(answer.data_missing) ? answer.data_missing : [];
  $("data-folder").textContent = answer.data_folder;
  $("data-folder").title = answer.data_folder;
  for (const item of $("data-files").children) {
    const file = item.dataset.file;
    item.classList.toggle("missing", missing.includes(file));
    item.classList.toggle("present", state.dataNeeded.includes(file) && !missing.includes(file));
  }
  $("data-card").hidden = missing.length === 0;
}

async function checkData() {
  try {
    showData(await bridge.scan_components(""));
  } catch (_) {
    // The card stays as it was; the build's own log line says what is missing.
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

// The value of one decimal digit of any script: digits come in runs of ten
// code points from zero, so it is the count of digits just below it,
// modulo ten.
function digitValue(ch) {
  const cp = ch.codePointAt(0);
  let n = 0;
  while (n < cp && /\p{Nd}/u.test(String.fromCodePoint(cp - n - 1))) n++;
  return n % 10;
}

// A whole number (WHOLE_NUMBER) as the number it stands for.
function wholeValue(text) {
  const t = text.trim().replace(/_/g, "");
  let digits = "";
  for (const ch of t) if (/\p{Nd}/u.test(ch)) digits += ch >= "0" && ch <= "9" ? ch : String(digitValue(ch));
  const value = BigInt(digits);
  return t.startsWith("-") ? -value : value;
}

function fitsPrice(text) {
  const value = wholeValue(text);
  return value >= 0n && value <= PRICE_MAX;
}

const PRICE_RANGE = "between 0 and " + PRICE_MAX + " (the game's limit)";

// The request, or a refusal that names the field at fault.
function request() {
  for (const id of ["price", "ammo"]) {
    const input = $(id);
    if (!WHOLE_NUMBER.test(priceOf(input)))
      return { refusal: input.dataset.field + " must be a whole number.", field: input };
    if (!fitsPrice(input.value))
      return { refusal: input.dataset.field + " must be " + PRICE_RANGE + ".", field: input };
  }
  const prices = {};
  for (const input of $("components").querySelectorAll("input[data-stem]")) {
    if (input.value.trim() && !WHOLE_NUMBER.test(input.value))
      return {
        refusal: "Price of " + input.dataset.field + " must be a whole number, or empty for the default.",
        field: input,
      };
    if (input.value.trim() && !fitsPrice(input.value))
      return { refusal: "Price of " + input.dataset.field + " must be " + PRICE_RANGE + ".", field: input };
    prices[input.dataset.stem] = input.value;
  }
  const merge = $("merge").checked;
  // A field of blanks looks empty, and stands for the default name as an
  // empty one does.
  const name = $("name").value.trim();
  return {
    opts: {
      mode: currentMode(),
      input: state.input,
      price: $("price").value,
      ammo: $("ammo").value,
      component_prices: prices,
      merge,
      name,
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
  await send(made.opts);
}

async function send(opts) {
  setBuilding(true);
  state.sent = opts;
  try {
    const answer = await bridge.build(opts);
    if (!answer.ok) refuse(answer.error, answer.error === NAME_NEEDS_LETTER ? $("name") : null);
  } catch (e) {
    refuse(e.message);
  }
}

function missingMetasVerdict(missing) {
  const names = Array.isArray(missing.names) ? missing.names.map(String).join(", ") : "";
  return (
    "Missing vanilla meta files: " + names + ".\n" +
    "The build needs " + state.dataNeeded.join(", ") + " and, if you have it, " + state.dataOptional +
    " (taken from the game's update.rpf, " + native("common/data/ai") + ") in this folder:\n" +
    textOf(missing.folder)
  );
}

const textOf = (v) => (typeof v === "string" ? v : "");
const quoted = (name) => "\u201c" + name + "\u201d";

// The words around a finished build's fixed texts, from the facts it came
// with: the weapon, where the pack is and what to do with it.
function successWords(result) {
  const more = { warnings: Array.isArray(result.warnings) ? result.warnings.map(String) : [] };
  const weapon = result.weapon && typeof result.weapon === "object" ? result.weapon : {};
  const name = textOf(weapon.name);
  if (name || textOf(weapon.hash)) {
    let words = name ? "Weapon " + quoted(name) : "Weapon";
    if (textOf(weapon.hash)) words += " (" + weapon.hash + (textOf(weapon.base) ? ", built on " + weapon.base : "") + ")";
    more.weapon = words + ".";
  }
  if (typeof result.weapons_in_pack === "number") {
    const n = result.weapons_in_pack;
    more.weapon = (more.weapon ? more.weapon + "\n" : "") +
      "The shared pack " + SHARED_PACK + " now holds " + n + (n === 1 ? " weapon." : " weapons.");
  }
  const installed = textOf(result.installed_to);
  const pack = textOf(result.pack) || textOf(result.path);
  if (installed) {
    more.path = installed;
    more.next = "The pack is in the game's mods folder:\n" + installed + "\n" +
      "Start GTA V and find " + (name ? quoted(name) : "the weapon") + " in the weapon shop (Ammu-Nation).";
  } else if (result.title === LOOSE_TITLE) {
    more.path = pack;
    if (pack) more.next = "The pack's folders are in:\n" + pack;
  } else if (pack) {
    more.path = pack;
    const folder = lastPart(pack);
    more.manual = {
      copy: "Copy the dlc.rpf of the folder " + folder + " into " +
        native("mods/update/x64/dlcpacks/" + folder + "/") + ".",
      list: "Add this line to the <Paths> list of " + native("common/data/dlclist.xml") +
        " inside " + native("mods/update/update.rpf") + ":",
      line: "<Item>dlcpacks:/" + folder + "/</Item>",
    };
  }
  return more;
}

// A build refused because it would take the place of a weapon already in
// the pack: both weapons, and the choice between replacing and renaming.
function askReplace(result) {
  const r = result.replace;
  const pack = textOf(r.pack) || SHARED_PACK;
  const list = $("result-weapons");
  list.replaceChildren();
  for (const [label, w] of [["In the pack", r.existing], ["This build", r.incoming]]) {
    const term = document.createElement("dt");
    term.textContent = label;
    const about = document.createElement("dd");
    const o = w && typeof w === "object" ? w : {};
    const facts = [];
    if (textOf(o.base)) facts.push("base " + o.base);
    if (textOf(o.model)) facts.push("model " + o.model);
    about.textContent = quoted(textOf(o.name)) + (facts.length ? " \u2014 " + facts.join(", ") : "");
    list.append(term, about);
  }
  showVerdict("Replace a weapon in the pack?",
    "The pack " + pack + " already holds a weapon in the place this build would take. " +
    "Replace it, or keep both by giving the new weapon another name.", true, null);
  $("result").classList.add("question");
  list.hidden = false;
  $("replace-actions").hidden = false;
}

function replaceAnswer(replace) {
  if (state.building) return;
  if (replace) {
    // A page loaded again since the request was sent asks with the form,
    // which still holds the same choices: any change to it takes the
    // question away.
    const made = state.sent ? { opts: state.sent } : request();
    if (made.refusal) {
      refuse(made.refusal, made.field);
      return;
    }
    clearOutcome();
    send({ ...made.opts, replace: true });
    return;
  }
  $("replace-actions").hidden = true;
  $("result-detail").textContent = "Both weapons stay: type another name for the new weapon, then build again.";
  const name = $("name");
  name.focus();
  name.select();
}

// The words for a build that stopped without a result and not for want of
// meta files: its scan found no base weapon, so the model was not known.
function unfinishedWords() {
  return "The weapon's own model was not recognised. Pick the folder that holds the mod's " +
    "weapon model (a file such as w_pi_pistol.ydr), not only its attachments.";
}

// The failure in words without the error's kind: the worker's own words,
// else the trace's message.
function failureWords(result) {
  if (typeof result.help === "string" && result.help) return result.help;
  const first = String(result.trace || "").split("\n")[0];
  return first.replace(/^[\w:<>]+(?:Error|Exception|error)\w*: /, "");
}

// Events of a running build.
window.qvkPhase = (phase) => {
  if (phase === "start") {
    clearOutcome();
    setBuilding(true);
    setStatus("Building…");
    $("outcome").scrollIntoView({ block: "start" });
    return;
  }
  const step = PHASES[phase];
  if (!step || !state.building) return;
  state.steps += 1;
  setStatus("Step " + state.steps + ": " + step + "…");
};

function hear(line) {
  const heard = state.heard;
  const w = heard.warnings;
  if (isWarning(line)) w.push(line);
  else if (isListed(line) && w.length && heard.lastWasWarning) w.push(line);
  heard.lastWasWarning = isWarning(line) || (isListed(line) && heard.lastWasWarning);
}

window.qvkLog = (line) => {
  line = String(line);
  hear(line);
  logLine(line);
};

window.qvkDone = (result) => {
  setBuilding(false);
  setStatus("");
  const heard = state.heard;
  const more = { warnings: heard.warnings };
  if (!result.ok && result.replace && typeof result.replace === "object") {
    askReplace(result);
    checkData();
    return;
  } else if (!result.ok && !result.trace && result.missing_metas && typeof result.missing_metas === "object") {
    const missing = result.missing_metas;
    showVerdict(result.title, missingMetasVerdict(missing), false, textOf(missing.folder) || null, more);
  } else if (result.ok) {
    const words = successWords(result);
    showVerdict(result.title, result.detail, true, words.path, words);
  } else {
    more.help = result.trace ? failureWords(result) : unfinishedWords();
    showVerdict(result.title, result.detail, false, null, more);
  }
  if (result.trace) for (const line of String(result.trace).split("\n")) logLine(line, "bad");
  checkData();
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
    radio.addEventListener("change", () => {
      showMode();
      choicesChanged();
    });
  $("merge").addEventListener("change", () => {
    state.mergeByMode[currentMode()] = $("merge").checked;
    showPacking();
    showGameTree();
    choicesChanged();
  });
  $("name").addEventListener("input", showGameTree);
  $("packed").addEventListener("change", () => {
    if (!$("merge").checked) state.packed = $("packed").checked;
  });
  for (const id of ["price", "ammo"]) {
    $(id).addEventListener("blur", () => priceOf($(id)));
  }
  $("price").addEventListener("input", () => (state.weaponPriceTyped = true));
  document.addEventListener("input", (e) => {
    clearFieldError(e.target);
    // The question was about the request sent: a changed form takes it away.
    if (!$("replace-actions").hidden) choicesChanged();
  });
  showMode();
  if (!bridge) {
    setStatus("This page works only inside Quiverkit Builder.", "bad");
    for (const b of document.querySelectorAll("button")) b.disabled = true;
    return;
  }
  $("pick-input").addEventListener("click", chooseInput);
  $("pick-game").addEventListener("click", async () => {
    const path = await pick("Choose the GTA V game folder (the one with the mods folder)");
    if (!path) return;
    setPath("game-path", (state.game = path));
    showGameTree();
    choicesChanged();
  });
  $("pick-output").addEventListener("click", async () => {
    const path = await pick("Choose the folder the add-on pack is written to");
    if (!path) return;
    setPath("output-path", (state.output = path));
    choicesChanged();
  });
  $("build").addEventListener("click", startBuild);
  $("reveal").addEventListener("click", reveal);
  $("replace-yes").addEventListener("click", () => replaceAnswer(true));
  $("replace-no").addEventListener("click", () => replaceAnswer(false));
  // The vanilla files are copied in while the window is in the background;
  // coming back to it looks again.
  $("data-recheck").addEventListener("click", checkData);
  window.addEventListener("focus", checkData);
  checkData();
}

init();
