"use strict";

// The bridge is put in place by the window before this script runs.
const bridge = window.quiverkit;

const $ = (id) => document.getElementById(id);

// More warning lines than this are left to the log.
const MAX_WARNINGS = 8;

// The steps of a build as the program announces them.
const PHASES = {
  templates: "Making the weapon templates from the game's files (first build only)",
  scan: "Reading the replace files",
  metas: "Writing the weapon's meta files",
  pack: "Packing the add-on",
  "self-check": "Checking the packed archive",
  install: "Installing into the game",
};

const state = {
  // The program's rules and facts, as its bridge gives them.
  rules: null,
  // The build the program holds, as far as this page has shown it: its
  // number and how many of its events.
  build: -1,
  shown: 0,
  asking: null,
  askAgain: false,
  // Whether the program would take "Replace it" now.
  question: false,
  // The field a refusal named, so that mending it takes the verdict away.
  refusedFields: new Set(),
  input: "",
  game: "",
  output: "",
  resultPath: null,
  building: false,
  // The files the data folder needs, and the one it may hold, as the bridge
  // names them.
  dataNeeded: [],
  dataOptional: "",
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
  $("notice-text").textContent = text || "";
  $("notice").hidden = !text;
  $("notice-close").hidden = false;
}

// The program tells each line's kind: "warning", "problem" or none.
const LINE_CLASS = { warning: "warn", problem: "bad" };

function logLine(line, kind) {
  const log = $("log");
  const row = document.createElement("div");
  row.textContent = line;
  const css = LINE_CLASS[kind] || (kind === "bad" ? "bad" : "");
  if (css) row.className = css;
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
  showGameTree();
}

// The picture of the game folder follows the chosen folder and the pack
// folder the program makes of the name.
let treeAsked = 0;
async function showGameTree() {
  $("tree-game").textContent = lastPart(state.game) || "GTA V";
  if (!bridge) return;
  const asked = ++treeAsked;
  try {
    const answer = await bridge.pack_folder($("name").value, $("merge").checked);
    if (asked === treeAsked && answer.ok) $("tree-pack").textContent = answer.folder || "<pack>";
  } catch (_) {
    // The picture keeps the last folder it showed.
  }
}

// A verdict answers the choices it was made with; once they change it is
// taken away. The log stays for reading.
function choicesChanged() {
  if (state.building) return;
  withdrawQuestion();
  hideVerdict();
}

// The question was about the request sent: once the form changes, the
// program is told that it will not be answered.
function withdrawQuestion() {
  if (!state.question) return;
  state.question = false;
  bridge.answer("keep").catch(() => {});
}

function setBuilding(on) {
  if (state.building !== on) state.steps = 0;
  state.building = on;
  $("build").disabled = on || !state.rules;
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
  state.refusedFields.clear();
}

// Old output must never be read as the answer to a new request.
function clearOutcome() {
  hideVerdict();
  $("log").replaceChildren();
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
  for (const warning of warnings.slice(0, MAX_WARNINGS)) {
    const item = document.createElement("li");
    item.textContent = textOf(warning && warning.text);
    if (warning && warning.listed) item.className = "listed";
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

// `fields`: each field at fault with its own words; the first gets the
// focus.
function refuse(text, fields = []) {
  setBuilding(false);
  showVerdict("Build not started", text, false, null);
  for (const { input, words } of fields) {
    fieldError(input, words);
    state.refusedFields.add(input);
  }
  if (fields.length) fields[0].input.focus({ preventScroll: true });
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

// `prices`: the price the build gives each component left empty.
function showComponents(components, prices) {
  const box = $("components");
  box.replaceChildren();
  for (const c of components) {
    const row = document.createElement("label");
    row.className = "component";
    const name = document.createElement("span");
    name.textContent = c.label;
    name.title = c.label;
    const input = document.createElement("input");
    const price = prices && prices[c.stem] !== undefined ? String(prices[c.stem]) : "";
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
    showComponents(answer.components || [], answer.default_prices);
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

// An emptied price field stands for its default, and shows it.
function priceOf(input) {
  if (!input.value.trim() && input.dataset.default) input.value = input.dataset.default;
  return input.value;
}

// The request as the form holds it; the program judges the prices.
function request() {
  const prices = {};
  for (const input of $("components").querySelectorAll("input[data-stem]"))
    prices[input.dataset.stem] = input.value;
  const merge = $("merge").checked;
  // A field of blanks looks empty, and stands for the default name as an
  // empty one does.
  const name = $("name").value.trim();
  return {
    mode: currentMode(),
    input: state.input,
    price: priceOf($("price")),
    ammo: priceOf($("ammo")),
    component_prices: prices,
    merge,
    name,
    desc: $("desc").value,
    game: state.game,
    output: state.output,
    packed: merge || state.packed,
  };
}

async function startBuild() {
  if (state.building || $("build").disabled) return;
  withdrawQuestion();
  clearOutcome();
  await send(() => bridge.build(request()));
}

// The inputs a refusal names, each with its words.
function refusedFields(answer) {
  const byField = { input: "pick-input", game: "pick-game", output: "pick-output", price: "price", ammo: "ammo" };
  const component = (stem) =>
    [...$("components").querySelectorAll("input[data-stem]")].find((i) => i.dataset.stem === stem);
  const fields = [];
  const bad = Array.isArray(answer.bad_prices) ? answer.bad_prices : [];
  for (const b of bad) {
    const input = b.field === "component" ? component(b.stem) : $(byField[b.field] || "");
    if (input) fields.push({ input, words: textOf(b.error) });
  }
  if (!fields.length && byField[answer.field])
    fields.push({ input: $(byField[answer.field]), words: answer.error });
  return fields;
}

async function send(ask) {
  setBuilding(true);
  try {
    const answer = await ask();
    if (!answer.ok) refuse(answer.error, refusedFields(answer));
    else sync();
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
  const more = { warnings: Array.isArray(result.warnings) ? result.warnings : [] };
  const weapon = result.weapon && typeof result.weapon === "object" ? result.weapon : {};
  const name = textOf(weapon.name);
  if (name || textOf(weapon.hash)) {
    let words = name ? "Weapon " + quoted(name) : "Weapon";
    if (textOf(weapon.hash)) words += " (" + weapon.hash + (textOf(weapon.base) ? ", built on " + weapon.base : "") + ")";
    more.weapon = words + ".";
  }
  if (typeof result.weapon_count === "number") {
    const n = result.weapon_count;
    more.weapon = (more.weapon ? more.weapon + "\n" : "") +
      "The shared pack " + state.rules.shared_pack + " now holds " + n + (n === 1 ? " weapon." : " weapons.");
  }
  const installed = textOf(result.installed_pack_folder);
  const pack = textOf(result.pack) || textOf(result.path);
  if (installed) {
    more.path = installed;
    more.next = "The pack is in the game's mods folder:\n" + installed + "\n" +
      "Start GTA V and find " + (name ? quoted(name) : "the weapon") + " in the weapon shop (Ammu-Nation).";
  } else if (result.outcome === "loose") {
    more.path = pack;
    if (pack) more.next = "The pack's folders are in:\n" + pack;
  } else if (pack) {
    more.path = pack;
    const manual = result.manual && typeof result.manual === "object" ? result.manual : null;
    if (manual) more.manual = { copy: textOf(manual.copy), list: textOf(manual.list), line: textOf(manual.line) };
  }
  return more;
}

// A build refused because it would take the place of a weapon already in
// the pack: both weapons, and the choice between replacing and renaming.
function askReplace(result) {
  const r = result.replace;
  const pack = textOf(r.pack) || state.rules.shared_pack;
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
  state.question = true;
}

// "Replace it" sends again the request the program holds for the
// question, not what the form holds now.
function replaceAnswer(replace) {
  if (state.building) return;
  state.question = false;
  if (replace) {
    clearOutcome();
    send(() => bridge.answer("replace"));
    return;
  }
  bridge.answer("keep").catch(() => {});
  $("replace-actions").hidden = true;
  $("result-detail").textContent = "Both weapons stay: type another name for the new weapon, then build again.";
  const name = $("name");
  name.scrollIntoView({ block: "center" });
  name.focus({ preventScroll: true });
  name.select();
}

// The words for a build that stopped without a result and not for want of
// meta files: its scan found no base weapon, so the model was not known.
function unfinishedWords() {
  return "The weapon's own model was not recognised. Pick the folder that holds the mod's " +
    "weapon model (a file such as w_pi_pistol.ydr), not only its attachments.";
}

// The failure in the worker's own words, which name no error kind.
function failureWords(result) {
  return textOf(result.help);
}

// The events of the build the program holds, shown one by one.
function showPhase(phase) {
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
}

function showDone(result) {
  setBuilding(false);
  setStatus("");
  const more = { warnings: Array.isArray(result.warnings) ? result.warnings : [] };
  if (result.outcome === "question" && result.replace && typeof result.replace === "object") {
    askReplace(result);
    checkData();
    return;
  } else if (result.outcome === "unfinished" && result.missing_metas && typeof result.missing_metas === "object") {
    const missing = result.missing_metas;
    showVerdict(result.title, missingMetasVerdict(missing), false, textOf(missing.folder) || null, more);
  } else if (result.ok) {
    const words = successWords(result);
    showVerdict(result.title, result.detail, true, words.path, words);
  } else {
    more.help = result.outcome === "failed" ? failureWords(result) : unfinishedWords();
    showVerdict(result.title, result.detail, false, null, more);
  }
  if (result.trace) for (const line of String(result.trace).split("\n")) logLine(line, "bad");
  checkData();
}

function showEvent(event) {
  const arg = Array.isArray(event.args) ? event.args[0] : undefined;
  if (event.fn === "qvkPhase") showPhase(arg);
  else if (event.fn === "qvkLog") logLine(String(arg), event.kind);
  else if (event.fn === "qvkDone" && arg && typeof arg === "object") showDone(arg);
}

// The program's prices and names, where the form shows them.
function learnRules(rules) {
  if (!rules || typeof rules !== "object" || state.rules) return;
  state.rules = rules;
  const range = "From " + rules.price_min + " to " + rules.price_max + ".";
  for (const id of ["price", "ammo"]) {
    const input = $(id);
    const fallback = String(rules[id]);
    input.dataset.default = fallback;
    input.placeholder = fallback;
    input.title = range;
    if (!input.value.trim()) input.value = fallback;
  }
}

// Shows what the program holds of its build that this page has not shown
// yet; a build this page has not followed is shown from its start.
function showHeld(held) {
  learnRules(held.rules);
  const events = Array.isArray(held.events) ? held.events : [];
  if (held.build !== state.build || held.from !== state.shown) {
    // A build begun since this page last looked: the window's notice was
    // about an earlier one.
    if (held.build !== state.build && state.build !== -1) showNotice("");
    clearOutcome();
    setStatus("");
    state.build = held.build;
    state.shown = 0;
    if (held.from !== 0) return false;
  }
  for (const event of events) {
    state.shown += 1;
    showEvent(event);
  }
  state.question = Boolean(held.question);
  if (!state.question) $("replace-actions").hidden = true;
  setBuilding(Boolean(held.building));
  if (!held.building) setStatus("");
  return true;
}

// Asks the program for what this page has not shown. Every event is only
// the call to ask: the program keeps them all, so none is lost to a page
// that was loading, and none is shown twice. The promise settles once
// the page has shown all it was told of.
function sync() {
  if (!bridge) return Promise.resolve();
  if (state.asking) {
    state.askAgain = true;
    return state.asking;
  }
  state.asking = (async () => {
    try {
      do {
        state.askAgain = false;
        const held = await bridge.state({ build: state.build, since: state.shown });
        if (!showHeld(held)) state.askAgain = true;
      } while (state.askAgain);
    } catch (e) {
      if (e && e.status === 403) notTheWindow();
      else setTimeout(sync, 500);
    } finally {
      state.asking = null;
    }
  })();
  return state.asking;
}

window.qvkPhase = () => sync();
window.qvkLog = () => sync();
window.qvkDone = () => sync();

// A tab that reached the page without the window's key cannot work it.
function notTheWindow() {
  showNotice("This tab is not Quiverkit Builder's window, so the program does not answer it. " +
    "Use the window the program opened, or start Quiverkit Builder again to open one.");
  $("notice-close").hidden = true;
  setStatus("");
  for (const el of document.querySelectorAll("button, input")) el.disabled = true;
}

// Notices of the window itself (not of a build): the page was restarted, or
// the window is closing once the installation has finished.
window.qvkNotice = (text, building) => {
  showNotice(String(text));
  if (building !== undefined) {
    setBuilding(Boolean(building));
    setStatus(building ? "Building…" : "");
  }
  sync();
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
    choicesChanged();
  });
  for (const id of ["price", "ammo"]) {
    $(id).addEventListener("blur", () => priceOf($(id)));
  }
  $("price").addEventListener("input", () => (state.weaponPriceTyped = true));
  document.addEventListener("input", (e) => {
    clearFieldError(e.target);
    // The question was about the request sent: a changed form takes it away.
    if (!$("replace-actions").hidden) choicesChanged();
    // So does mending the field a refusal named.
    if (state.refusedFields.delete(e.target) && !state.refusedFields.size) hideVerdict();
  });
  // Enter in a text field builds, as a dialog's default button does.
  document.addEventListener("keydown", (e) => {
    const t = e.target;
    if (e.key !== "Enter" || e.isComposing || !(t instanceof HTMLInputElement) || t.type !== "text") return;
    e.preventDefault();
    startBuild();
  });
  $("notice-close").addEventListener("click", () => showNotice(""));
  setBuilding(false);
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
  sync();
}

init();
