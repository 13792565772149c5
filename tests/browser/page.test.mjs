// The page itself in headless Chromium, with a stand-in bridge: what it
// says before the first build, how the name and the component prices
// follow the folder picks, what a verdict shows and when it goes, and that
// long paths never widen the page.
//
// QVK_WEB: the web folder; QVK_CHROMIUM: the browser.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

const WEB = process.env.QVK_WEB;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

let server;
let base;
let browser;

function chromiumBinary() {
  const direct = "/usr/lib/chromium/chromium";
  return fs.existsSync(direct) ? direct : process.env.QVK_CHROMIUM;
}

before(async () => {
  server = http.createServer((req, res) => {
    const name = req.url === "/" ? "index.html" : path.basename(req.url);
    const file = path.join(WEB, name);
    if (!fs.existsSync(file)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("Content-Type", TYPES[path.extname(file)] || "application/octet-stream");
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  const args = ["--no-first-run", "--disable-gpu"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: chromiumBinary(), args, headless: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

const DATA = "C:\\Games\\Quiverkit Builder\\data";
const MISSING = ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"];

// The bridge as the window gives it, answering from what the test set up:
// folder picks in turn, scans by folder, and every build request and
// revealed path kept.
function fakeBridge({ dataMissing, dataFolder, dataNeeded, dataOptional, scans }) {
  window.picks = [];
  window.builds = [];
  window.answers = [];
  window.opened = [];
  window.buildAnswer = { ok: true, accepted: true };
  window.scans = 0;
  window.dataMissing = dataMissing;
  // The build the program holds: a test sends its events as the worker
  // does, by calling the page's functions, and they are kept here first.
  const held = { build: 0, events: [], building: false, question: false };
  window.held = held;
  for (const fn of ["qvkPhase", "qvkLog", "qvkDone"]) {
    let handler;
    Object.defineProperty(window, fn, {
      set: (f) => { handler = f; },
      get: () => (...args) => {
        const arg = args[0];
        if (fn === "qvkPhase" && arg === "start") Object.assign(held, { build: held.build + 1, events: [], building: true });
        const event = { fn, args };
        if (fn === "qvkLog" && /^(\s{4})?(\[!\]|    !) /.test(arg)) event.kind = "warning";
        if (fn === "qvkLog" && /^\s*\u2717/.test(arg)) event.kind = "problem";
        if (fn === "qvkDone") Object.assign(held, { building: false, question: arg.outcome === "question" });
        held.events.push(event);
        return handler(...args);
      },
    });
  }
  const RULES = { price_min: -2147483648, price_max: 2147483647, price: 5000, ammo: 100, shared_pack: "Quiverkit" };
  window.quiverkit = Object.freeze({
    state: async (ask) => {
      const from = ask && ask.build === held.build && ask.since <= held.events.length ? ask.since : 0;
      return { ok: true, build: held.build, from, events: held.events.slice(from), building: held.building,
               question: held.question, rules: RULES };
    },
    answer: async (choice) => {
      window.answers.push(choice);
      held.question = false;
      return choice === "replace" ? window.buildAnswer : { ok: true };
    },
    pack_folder: async (name, merge) => ({
      ok: true, folder: merge ? "Quiverkit" : name.trim().toLowerCase().replace(/[^a-z0-9]+/g, "_"),
    }),
    pick_folder: async () => {
      const next = window.picks.shift();
      return next ? { ok: true, path: next } : { ok: false };
    },
    scan_components: async (folder) => {
      window.scans += 1;
      const scan = scans[folder];
      return {
      ok: true,
      components: (scan || {}).components || [],
      suggested_name: (scan || {}).suggested || "",
      ...(folder && !scan ? { missing: true } : {}),
      data_folder: dataFolder,
      data_missing: window.dataMissing,
      data_needed: dataNeeded,
      data_optional: dataOptional,
      default_prices: Object.fromEntries(((scan || {}).components || []).map((c, i) => [c.stem, i ? 400 : 1])),
      };
    },
    build: async (opts) => {
      window.builds.push(opts);
      return window.buildAnswer;
    },
    open_path: async (p) => {
      window.opened.push(p);
      return { ok: true };
    },
  });
}

const MAGS = [
  { stem: "w_pi_x_mag1", role: "mag1", label: "Magazine 1 (w_pi_x_mag1)" },
  { stem: "w_pi_x_mag2", role: "mag2", label: "Magazine 2 (w_pi_x_mag2)" },
];
const SCANS = {
  "C:\\mods\\Alpha\\stream": { suggested: "Alpha", components: MAGS },
  "C:\\mods\\Bravo": { suggested: "Bravo", components: MAGS },
  "C:\\mods\\Charlie": { suggested: "Charlie", components: [] },
};

async function openPage({ width = 900, height = 760, dataMissing = MISSING, dataFolder = DATA,
                          dataNeeded = MISSING, dataOptional = "weaponanimations.meta" } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(fakeBridge, { dataMissing, dataFolder, dataNeeded, dataOptional, scans: SCANS });
  await page.goto(base);
  // The page asks what the data folder needs as it starts.
  await page.waitForFunction(() => window.scans > 0 || !document.getElementById("data-card"));
  return { context, page, errors };
}

// A folder pick as the user makes it: the dialog answers `folder`.
async function pickInput(page, folder) {
  const scans = await page.evaluate((f) => {
    window.picks.push(f);
    return window.scans;
  }, folder);
  await page.click("#pick-input");
  // The page takes the scan's answer in the same turn as it arrives.
  await page.waitForFunction((n) => window.scans > n, scans);
}

const lastOf = (p) => p.split(/[\\/]/).filter(Boolean).pop();
const visible = (page, sel) => page.locator(sel).isVisible();
const text = (page, sel) => page.locator(sel).innerText();

describe("before the first build", () => {
  test("the data folder's needs and place, the replace folder and the game folder", async () => {
    const { context, page, errors } = await openPage();
    assert.equal(await visible(page, "#data-card"), true);
    const card = await text(page, "#data-card");
    for (const name of [...MISSING, "weaponanimations.meta"]) assert.match(card, new RegExp(name));
    assert.match(card, /weaponanimations\.meta\s*\(optional\)/);
    assert.match(card, /update\\update\.rpf/);
    assert.equal(await text(page, "#data-folder"), DATA);
    assert.equal(await page.locator("#data-files li.missing").count(), 3);

    const replace = await page.locator("#pick-input").locator("xpath=../..").innerText();
    for (const word of [".ydr", ".ytd", "stream"]) assert.ok(replace.includes(word), word);

    // The picture of the game folder: what the player flow needs, and where
    // the pack lands, for the shared pack and for a pack of its own.
    const tree = () => text(page, "#game-tree");
    assert.equal(await visible(page, "#game-tree"), true);
    assert.match(await tree(), /mods[\s\S]*update[\s\S]*update\.rpf/);
    assert.match(await tree(), /x64\\dlcpacks\\Quiverkit\\dlc\.rpf/);
    await page.click("#merge");
    await page.fill("#name", "Desert Pistol");
    assert.match(await tree(), /x64\\dlcpacks\\desert_pistol\\dlc\.rpf/);
    await page.evaluate(() => window.picks.push("D:\\Steam\\Grand Theft Auto V"));
    await page.click("#pick-game");
    await page.waitForFunction(() => $("tree-game").textContent === "Grand Theft Auto V");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the data card stays away once the build has what it needs", async () => {
    const { context, page } = await openPage({ dataMissing: [] });
    assert.equal(await visible(page, "#data-card"), false);
    await context.close();
  });
});

describe("folder picks", () => {
  test("a new pick replaces the name the last pick suggested, never a typed one", async () => {
    const { context, page } = await openPage();
    const name = () => page.inputValue("#name");
    await pickInput(page, "C:\\mods\\Alpha\\stream");
    assert.equal(await name(), "Alpha");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await name(), "Bravo");
    await page.fill("#name", "My Own Gun");
    await pickInput(page, "C:\\mods\\Charlie");
    assert.equal(await name(), "My Own Gun");
    await page.fill("#name", "  ");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await name(), "Bravo");
    await context.close();
  });

  test("component prices come back when a folder is picked again in this run", async () => {
    const { context, page } = await openPage();
    const mag2 = '#components input[data-stem="w_pi_x_mag2"]';
    await pickInput(page, "C:\\mods\\Alpha\\stream");
    await page.fill(mag2, "750");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await page.inputValue(mag2), "");
    await page.fill(mag2, "20");
    await pickInput(page, "C:\\mods\\Alpha\\stream");
    assert.equal(await page.inputValue(mag2), "750");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await page.inputValue(mag2), "20");
    // What goes out is the folder's own price.
    await page.click("#build");
    const sent = await page.evaluate(() => window.builds.at(-1));
    assert.equal(sent.component_prices.w_pi_x_mag2, "20");
    await context.close();
  });
});

// The events of one build, as the worker sends them; settles once the
// page has shown them.
function runBuild(page, lines, done) {
  return page.evaluate(([l, d]) => {
    window.qvkPhase("start");
    for (const line of l) window.qvkLog(line);
    return window.qvkDone(d);
  }, [lines, done]);
}

// The facts the worker sends with that build's success.
const SHARED_FACTS = {
  outcome: "installed",
  weapon: { name: "Desert Pistol", hash: "WEAPON_PISTOL_QK123456", base: "WEAPON_PISTOL" },
  weapon_count: 3,
  installed_pack_folder: "C:\\Games\\GTA V\\mods\\update\\x64\\dlcpacks\\Quiverkit",
  pack: "C:\\Users\\p\\AppData\\Local\\QuiverkitBuilder\\staging\\Quiverkit",
  warnings: [
    { text: "No exact template for w_pi_x; using the pistol class.", listed: false },
    { text: "Component check: 1 problem(s):", listed: false },
    { text: "\u2717 COMPONENT_X missing in shop_weapon.meta", listed: true },
    { text: "Replaced weapon 'Old Pistol' in 'Quiverkit': 'Desert Pistol' gives the same suffix qk_123456.", listed: false },
  ],
};

const SHARED_BUILD = [
  "Target: GTA V Legacy (OPEN archive).",
  "Scan: main model = w_pi_x, class = pi",
  "Base weapon: WEAPON_PISTOL  (class_fallback)",
  "    ! No exact template for w_pi_x; using the pistol class.",
  "Components: clip, clip",
  "[!] Component check: 1 problem(s):",
  "    \u2717 COMPONENT_X missing in shop_weapon.meta",
  "[!] Replaced weapon 'Old Pistol' in 'Quiverkit': 'Desert Pistol' gives the same suffix qk_123456.",
  "Merged into 'Quiverkit': weapon 'Desert Pistol' (4 assets); pack now holds 3 weapon(s).",
  "WEAPON hash: WEAPON_PISTOL_QK123456",
  "Packed 'Quiverkit' into a single dlc.rpf (52311 bytes, 3 weapon(s)).",
  "Self-checking RPF resources\u2026",
  "Self-check passed: all resources unpack to their flagged size \u2014 ready to install.",
  "Installing into game: C:\\Games\\GTA V",
  "Add-On installed. Launch the game and check the weapon in the shop.",
];

describe("verdicts", () => {
  test("a success names the weapon, the pack's weapons and the build's warnings", async () => {
    const { context, page } = await openPage();
    await page.fill("#name", "  Desert Pistol ");
    await page.evaluate(() => { state.input = "C:\\mods\\Bravo"; state.game = "C:\\Games\\GTA V"; });
    await page.click("#build");
    assert.equal(await page.evaluate(() => window.builds[0].name), "Desert Pistol");
    await runBuild(page, SHARED_BUILD, {
      ok: true, fired: true, title: "Installed into GTA V",
      detail: "Mod built and installed into the game:\nC:\\Games\\GTA V", path: "C:\\Games\\GTA V",
      ...SHARED_FACTS,
    });
    assert.equal(await text(page, "#result-title"), "Installed into GTA V");
    assert.equal(await text(page, "#result-detail"),
                 "Mod built and installed into the game:\nC:\\Games\\GTA V");
    const weapon = await text(page, "#result-weapon");
    assert.match(weapon, /\u201cDesert Pistol\u201d/);
    assert.match(weapon, /WEAPON_PISTOL_QK123456/);
    assert.match(weapon, /Quiverkit now holds 3 weapons/);
    const warnings = await page.locator("#warning-lines li").allInnerTexts();
    // As the program gives them, without the log's markers.
    assert.deepEqual(warnings, [
      "No exact template for w_pi_x; using the pistol class.",
      "Component check: 1 problem(s):",
      "\u2717 COMPONENT_X missing in shop_weapon.meta",
      "Replaced weapon 'Old Pistol' in 'Quiverkit': 'Desert Pistol' gives the same suffix qk_123456.",
    ]);
    assert.deepEqual(await page.locator("#warning-lines li.listed").allInnerTexts(),
                     ["\u2717 COMPONENT_X missing in shop_weapon.meta"]);
    assert.equal(await visible(page, "#result-help"), false);
    await context.close();
  });

  test("a standalone build says no pack count, and a clean build shows no warnings", async () => {
    const { context, page } = await openPage();
    await page.fill("#name", "Solo");
    await page.evaluate(() => { state.input = "C:\\mods\\Bravo"; state.game = "C:\\Games\\GTA V"; });
    await page.click("#build");
    await runBuild(page, ["Base weapon: WEAPON_PISTOL  (exact)", "WEAPON hash: WEAPON_PISTOL_QKABCDEF"],
                   { ok: true, fired: true, title: "Done", detail: "Add-On built:\n/o/solo", path: "/o/solo",
                     outcome: "packed", weapon: { name: "Solo", hash: "WEAPON_PISTOL_QKABCDEF", base: "WEAPON_PISTOL" },
                     pack: "/o/solo", warnings: [] });
    assert.equal(await text(page, "#result-weapon"),
                 "Weapon \u201cSolo\u201d (WEAPON_PISTOL_QKABCDEF, built on WEAPON_PISTOL).");
    assert.equal(await visible(page, "#result-warnings"), false);
    await context.close();
  });

  test("a failure shows words without the error's kind; the trace stays in the log", async () => {
    const { context, page } = await openPage();
    const help = "C:\\Games\\GTA V\\mods\\update\\update.rpf: Access is denied.\n" +
      "The game may be running: close GTA V, then build again.\nNothing in the game was changed.";
    const trace = "qvk::FileSystemError: C:\\Games\\GTA V\\mods\\update\\update.rpf: Access is denied.";
    await runBuild(page, ["Installing into game: C:\\Games\\GTA V"], {
      ok: false, title: "Build failed", detail: "An error occurred during the build \u2014 see the log.",
      trace, help, outcome: "failed",
    });
    assert.equal(await text(page, "#result-title"), "Build failed");
    assert.equal(await text(page, "#result-help"), help);
    assert.doesNotMatch(await text(page, "#result"), /qvk::|Error:/);
    assert.match(await text(page, "#log"), /qvk::FileSystemError/);
    assert.equal(await visible(page, "#reveal"), false);

    // A worker that sends no words of its own: the page reads none out of
    // the trace, and shows no error kind.
    await runBuild(page, [], {
      ok: false, title: "Build failed", detail: "An error occurred during the build \u2014 see the log.",
      trace: "qvk::NotFoundError: C:\\mods\\x.ydr: No such file or directory", outcome: "failed",
    });
    assert.equal(await visible(page, "#result-help"), false);
    assert.doesNotMatch(await text(page, "#result"), /qvk::|Error:/);
    await context.close();
  });

  test("missing vanilla metas: the card and the verdict name the files as the bridge does", async () => {
    const needed = ["first.meta", "second.meta"];
    const { context, page } = await openPage({ dataMissing: ["second.meta"], dataNeeded: needed,
                                               dataOptional: "extra.meta" });
    assert.deepEqual(await page.locator("#data-files li").allInnerTexts(),
                     ["first.meta", "second.meta", "extra.meta (optional)"]);
    assert.deepEqual(await page.locator("#data-files li.missing").allInnerTexts(), ["second.meta"]);
    assert.deepEqual(await page.locator("#data-files li.present").allInnerTexts(), ["first.meta"]);
    // The verdict comes from the facts: a log line that says otherwise is only shown.
    await runBuild(page, ["[!] Missing vanilla metas in C:\\elsewhere: first.meta"],
                   { ok: false, title: "Build not finished", detail: "Vanilla metas are missing.",
                     outcome: "unfinished", missing_metas: { folder: DATA, names: ["second.meta"] } });
    assert.equal(await text(page, "#result-detail"),
                 "Missing vanilla meta files: second.meta.\nThe build needs first.meta, second.meta and, " +
                 "if you have it, extra.meta (taken from the game's update.rpf, common\\data\\ai) in this " +
                 "folder:\n" + DATA);
    await context.close();
  });

  test("a build that found no weapon model says what folder to pick", async () => {
    const { context, page } = await openPage();
    await runBuild(page, [
      "Scan: main model = None, class = None",
      "[!] Base weapon not determined \u2014 build is not possible.",
      "    - No main weapon model found (components only?).",
    ], { ok: false, title: "Build not finished",
         detail: "Base weapon could not be determined \u2014 see the log.", outcome: "unfinished",
         warnings: [{ text: "Base weapon not determined \u2014 build is not possible.", listed: false },
                    { text: "- No main weapon model found (components only?).", listed: true }] });
    assert.match(await text(page, "#result-help"), /weapon model/);
    assert.deepEqual(await page.locator("#warning-lines li").allInnerTexts(), [
      "Base weapon not determined \u2014 build is not possible.",
      "- No main weapon model found (components only?).",
    ]);
    await context.close();
  });

  test("a refusal marks the field it names, and mending it takes the verdict away", async () => {
    const { context, page } = await openPage();
    await page.evaluate(() => {
      state.input = "C:\\mods\\Bravo";
      window.buildAnswer = { ok: false, error: "No GTA V game folder selected.", field: "game" };
    });
    await page.click("#build");
    await page.waitForFunction(() => !$("result").hidden);
    assert.equal(await text(page, "#result-detail"), "No GTA V game folder selected.");
    assert.equal(await page.evaluate(() => $("pick-game").classList.contains("invalid")), true);
    await context.close();
  });

  test("a verdict goes when the mode or a folder changes, not while a build runs", async () => {
    const { context, page } = await openPage();
    const done = { ok: true, fired: true, title: "Done", detail: "Add-On built:\n/o/p", path: "/o/p", outcome: "packed" };
    const shown = () => visible(page, "#result");
    await runBuild(page, ["output: /o/p"], done);
    assert.equal(await shown(), true);
    await page.click('input[value="modder"]');
    assert.equal(await shown(), false);
    assert.equal(await page.evaluate(() => state.resultPath), null);
    assert.match(await text(page, "#log"), /output: \/o\/p/);  // the log stays for reading

    for (const [button, folder] of [["#pick-output", "/elsewhere"], ["#pick-input", "C:\\mods\\Charlie"]]) {
      await runBuild(page, [], done);
      await page.evaluate((f) => window.picks.push(f), folder);
      await page.click(button);
      await page.waitForFunction(() => $("result").hidden);
    }
    await page.click('input[value="player"]');
    await runBuild(page, [], done);
    await page.evaluate(() => window.picks.push("D:\\GTA V"));
    await page.click("#pick-game");
    await page.waitForFunction(() => $("result").hidden);

    // While a build runs its own output is not taken away.
    await page.evaluate(() => { window.qvkPhase("start"); return window.qvkLog("[!] early warning"); });
    await page.click('input[value="modder"]');
    await page.evaluate((d) => window.qvkDone({ ...d, warnings: [{ text: "early warning", listed: false }] }), done);
    assert.equal(await shown(), true);
    assert.deepEqual(await page.locator("#warning-lines li").allInnerTexts(), ["early warning"]);
    assert.equal(await page.locator("#log .warn").innerText(), "[!] early warning");

    // Unticking "Pack into one dlc.rpf" takes the verdict away too.
    if (await page.isChecked("#merge")) await page.click("#merge");
    await runBuild(page, [], done);
    await page.click("#packed");
    assert.equal(await shown(), false);
    await context.close();
  });
});

describe("after a build", () => {
  test("an install says where the pack went and what to do next; the reveal opens that folder", async () => {
    const { context, page } = await openPage();
    // The verdict is the build's facts: a log line is not read for it.
    await runBuild(page, ["WEAPON hash: WEAPON_FROM_THE_LOG", "[!] a line of the log"], {
      ok: true, fired: true, title: "Installed into GTA V",
      detail: "Mod built and installed into the game:\nC:\\Games\\GTA V", path: "C:\\Games\\GTA V",
      ...SHARED_FACTS,
    });
    assert.equal(await text(page, "#result-weapon"), "Weapon \u201cDesert Pistol\u201d " +
      "(WEAPON_PISTOL_QK123456, built on WEAPON_PISTOL).\nThe shared pack Quiverkit now holds 3 weapons.");
    assert.equal(await page.locator("#warning-lines li").count(), SHARED_FACTS.warnings.length);
    const next = await text(page, "#result-next");
    assert.ok(next.includes(SHARED_FACTS.installed_pack_folder), next);
    assert.match(next, /Start GTA V and find \u201cDesert Pistol\u201d in the weapon shop/);
    assert.equal(await visible(page, "#result-manual"), false);
    await page.click("#reveal");
    assert.deepEqual(await page.evaluate(() => window.opened), [SHARED_FACTS.installed_pack_folder]);
    await context.close();
  });

  test("a modder's packed build says how to install it by hand, a loose one shows its folder", async () => {
    const cases = [
      { data: DATA, pack: "C:\\out\\desert_pistol",
        folder: "mods\\update\\x64\\dlcpacks\\desert_pistol\\", list: "common\\data\\dlclist.xml",
        rpf: "mods\\update\\update.rpf" },
      { data: "/opt/qvk/data", pack: "/home/p/out/Quiverkit",
        folder: "mods/update/x64/dlcpacks/Quiverkit/", list: "common/data/dlclist.xml",
        rpf: "mods/update/update.rpf" },
    ];
    for (const c of cases) {
      const { context, page } = await openPage({ dataFolder: c.data });
      const name = lastOf(c.pack);
      const sep = c.pack.startsWith("/") ? "/" : "\\";
      await runBuild(page, [], {
        ok: true, fired: true, title: "Done", detail: "Add-On built:\n" + c.pack, path: c.pack, outcome: "packed",
        weapon: { name: "Desert Pistol", hash: "WEAPON_PISTOL_QK123456", base: "WEAPON_PISTOL" },
        pack: c.pack,
        manual: { copy: "Copy the dlc.rpf of the folder " + name + " into " + c.folder + ".",
                  list: "Add this line to the <Paths> list of " + c.list + " inside " + c.rpf + ":",
                  line: `<Item>dlcpacks:/${name}/</Item>` },
        warnings: [],
      });
      assert.ok(c.folder.includes(sep));
      const manual = await text(page, "#result-manual");
      for (const part of [c.folder, c.list, c.rpf]) assert.ok(manual.includes(part), `${part} in ${manual}`);
      assert.equal(await text(page, "#manual-line"), `<Item>dlcpacks:/${name}/</Item>`);
      assert.equal(await visible(page, "#result-next"), false);

      await runBuild(page, [], {
        ok: true, fired: true, title: "Done \u2014 loose folders", outcome: "loose",
        detail: "Add-On built unpacked. Pack the *.rpf folders with an RPF archive tool (see manifest.json).",
        path: c.pack, pack: c.pack, warnings: [],
      });
      assert.ok((await text(page, "#result-next")).includes(c.pack));
      assert.equal(await visible(page, "#result-manual"), false);
      await page.click("#reveal");
      assert.deepEqual(await page.evaluate(() => window.opened), [c.pack]);
      await context.close();
    }
  });

  test("a build that would replace a weapon asks, and either resends or asks for a name", async () => {
    const { context, page } = await openPage({ height: 560 });
    await page.fill("#name", "Desert Pistol");
    await page.evaluate(() => { state.input = "C:\\mods\\Bravo"; state.game = "C:\\Games\\GTA V"; });
    await page.click("#build");
    const refused = {
      ok: false, title: "Build failed", detail: "An error occurred during the build \u2014 see the log.",
      trace: "qvk::RuntimeError: would replace", help: "", outcome: "question",
      replace: {
        existing: { name: "Old Pistol", base: "WEAPON_PISTOL", model: "w_pi_old" },
        incoming: { name: "Desert Pistol", base: "WEAPON_COMBATPISTOL", model: "w_pi_combatpistol" },
        pack: "Quiverkit",
      },
    };
    const ask = () => runBuild(page, [], refused);
    await ask();
    const question = await text(page, "#result");
    for (const word of ["Old Pistol", "WEAPON_PISTOL", "w_pi_old", "Desert Pistol", "WEAPON_COMBATPISTOL",
                        "w_pi_combatpistol", "Quiverkit"])
      assert.ok(question.includes(word), `${word} in ${question}`);
    assert.equal(await visible(page, "#replace-yes"), true);
    assert.equal(await visible(page, "#replace-no"), true);

    // "Replace it" asks the program to send the request it holds again:
    // the form is not read.
    await page.fill("#name", "");
    await ask();
    await page.click("#replace-yes");
    await page.waitForFunction(() => window.answers.at(-1) === "replace");
    assert.equal(await page.evaluate(() => window.builds.length), 1);
    await page.fill("#name", "Desert Pistol");
    await page.evaluate(() => { window.answers = []; });

    // "Keep both" withdraws the question and brings Name into view, focused.
    await ask();
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.click("#replace-no");
    assert.equal(await page.evaluate(() => document.activeElement.id), "name");
    assert.equal(await page.locator("#name").isVisible(), true);
    const box = await page.locator("#name").boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 560, JSON.stringify(box));
    assert.match(await text(page, "#result-detail"), /another name/);
    assert.equal(await visible(page, "#replace-actions"), false);
    assert.deepEqual(await page.evaluate(() => window.answers), ["keep"]);

    // A change to the form takes the question away, and the program is told.
    await ask();
    await page.fill("#price", "7000");
    assert.equal(await visible(page, "#replace-actions"), false);
    assert.equal(await visible(page, "#result"), false);
    await page.waitForFunction(() => window.answers.length === 2);
    assert.equal(await page.evaluate(() => window.answers.at(-1)), "keep");
    await context.close();
  });
});

describe("while a build runs", () => {
  test("the status names the step the build is on", async () => {
    const { context, page } = await openPage();
    const status = () => text(page, "#status");
    await page.evaluate(() => window.qvkPhase("start"));
    const seen = [];
    for (const phase of ["templates", "scan", "metas", "pack", "self-check", "install"]) {
      await page.evaluate((p) => window.qvkPhase(p), phase);
      seen.push(await status());
    }
    assert.deepEqual(seen.map((s) => s.split(":")[0]), ["Step 1", "Step 2", "Step 3", "Step 4", "Step 5", "Step 6"]);
    for (const [i, word] of ["templates", "replace files", "meta files", "Packing", "Checking", "Installing"].entries())
      assert.ok(seen[i].includes(word), `${word} in ${seen[i]}`);
    await page.evaluate(() => window.qvkDone({ ok: true, fired: true, title: "Done", detail: "", path: "/o", outcome: "packed" }));
    assert.equal(await status(), "");
    await context.close();
  });
});

describe("the form", () => {
  test("every price the program refuses is marked at once; the fields follow the program's rules", async () => {
    const { context, page } = await openPage();
    await pickInput(page, "C:\\mods\\Bravo");
    // The defaults and the range are the program's.
    assert.equal(await page.inputValue("#price"), "5000");
    assert.equal(await page.inputValue("#ammo"), "100");
    assert.equal(await page.getAttribute("#price", "title"), "From -2147483648 to 2147483647.");
    assert.equal(await page.getAttribute('#components input[data-stem="w_pi_x_mag1"]', "placeholder"), "1");
    assert.equal(await page.getAttribute('#components input[data-stem="w_pi_x_mag2"]', "placeholder"), "400");
    const mag2 = '#components input[data-stem="w_pi_x_mag2"]';
    await page.fill("#price", "-5");  // the page judges no price itself
    await page.fill("#ammo", "abc");
    await page.fill(mag2, "1.5");
    const refusal = "Price and ammo price must be numbers.";
    const component = "Price of component \u00abw_pi_x_mag2\u00bb must be an integer.";
    await page.evaluate(([r, c]) => {
      window.buildAnswer = { ok: false, error: r, field: "ammo", bad_prices: [
        { field: "ammo", error: r }, { field: "component", stem: "w_pi_x_mag2", error: c }] };
    }, [refusal, component]);
    await page.click("#build");
    await page.waitForFunction(() => !$("result").hidden);
    assert.deepEqual(await page.evaluate(() => window.builds.at(-1).price), "-5");
    const invalid = await page.evaluate(() => [...document.querySelectorAll("input.invalid")].map((i) => i.id || i.dataset.stem));
    assert.deepEqual(invalid.sort(), ["ammo", "w_pi_x_mag2"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "ammo");
    assert.equal(await page.locator(mag2).locator("xpath=..").locator(".field-error").innerText(), component);
    // Mending one field leaves the verdict; mending both takes it away.
    await page.fill("#ammo", "100");
    assert.equal(await visible(page, "#result"), true);
    await page.fill(mag2, "15");
    assert.equal(await visible(page, "#result"), false);
    // Enter in a text field builds.
    await page.evaluate(() => { window.buildAnswer = { ok: true, accepted: true }; });
    const before = await page.evaluate(() => window.builds.length);
    await page.focus("#desc");
    await page.keyboard.press("Enter");
    await page.waitForFunction((n) => window.builds.length > n, before);
    await context.close();
  });

  test("the focused control is never under the pinned Build bar", async () => {
    const { context, page } = await openPage({ width: 720, height: 560 });
    await pickInput(page, "C:\\mods\\Bravo");
    await page.evaluate(() => window.scrollTo(0, 0));
    let checked = 0;
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      const r = await page.evaluate(() => {
        const a = document.activeElement;
        const b = a.getBoundingClientRect();
        return { id: a.id || a.dataset.stem || a.tagName, bottom: b.bottom, bar: document.querySelector(".actions").getBoundingClientRect().top,
                 inBar: Boolean(a.closest(".actions")), body: a === document.body };
      });
      if (r.body || r.inBar) continue;
      checked += 1;
      assert.ok(r.bottom <= r.bar + 0.5, JSON.stringify(r));
    }
    assert.ok(checked > 8, `${checked} controls`);
    await context.close();
  });

  test("the weapon price is the default for a new folder unless one was typed for it", async () => {
    const { context, page } = await openPage();
    const price = () => page.inputValue("#price");
    await page.fill("#price", "7000");  // before any folder: for the first one picked
    await pickInput(page, "C:\\mods\\Alpha\\stream");
    assert.equal(await price(), "7000");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await price(), "5000");
    await page.fill("#price", "900");
    await pickInput(page, "C:\\mods\\Charlie");
    assert.equal(await price(), "5000");
    await pickInput(page, "C:\\mods\\Alpha\\stream");
    assert.equal(await price(), "7000");
    await pickInput(page, "C:\\mods\\Bravo");
    assert.equal(await price(), "900");
    await context.close();
  });

  test("a folder that is gone is named as such", async () => {
    const { context, page } = await openPage();
    await pickInput(page, "C:\\mods\\Gone");
    assert.equal(await text(page, "#input-missing"), "This folder does not exist: C:\\mods\\Gone");
    assert.equal(await visible(page, "#components-block"), false);
    await pickInput(page, "C:\\mods\\Charlie");
    assert.equal(await visible(page, "#input-missing"), false);
    assert.equal(await visible(page, "#components-empty"), true);
    await context.close();
  });

  test("ticking the shared pack takes the verdict away", async () => {
    const { context, page } = await openPage();
    await runBuild(page, [], { ok: true, fired: true, title: "Done", detail: "", path: "/o/p", pack: "/o/p", outcome: "packed" });
    assert.equal(await visible(page, "#result"), true);
    await page.click("#merge");
    assert.equal(await visible(page, "#result"), false);
    await context.close();
  });

  test("the data card looks again on focus and on its button, with the platform's paths", async () => {
    const { context, page } = await openPage({ dataFolder: "/opt/qvk/data" });
    const card = await text(page, "#data-card");
    assert.match(card, /update\/update\.rpf/);
    assert.match(card, /common\/data\/ai/);
    assert.doesNotMatch(card, /\\/);
    assert.match(await text(page, "#game-tree"), /x64\/dlcpacks\/Quiverkit\/dlc\.rpf/);
    await page.evaluate(() => { window.dataMissing = ["weapons.meta"]; });
    await page.click("#data-recheck");
    await page.waitForFunction(() => $("data-files").querySelectorAll("li.missing").length === 1);
    await page.evaluate(() => { window.dataMissing = []; window.dispatchEvent(new Event("focus")); });
    await page.waitForFunction(() => $("data-card").hidden);
    await context.close();
  });
});

describe("the window's notice", () => {
  test("can be dismissed, and goes with the next build, not with the one it is about", async () => {
    const { context, page } = await openPage();
    const shown = () => visible(page, "#notice");
    await runBuild(page, [], { ok: true, fired: true, title: "Done", detail: "", path: "/o/p", outcome: "packed" });
    await page.evaluate(() => window.qvkNotice("The page was restarted after its display process stopped.", false));
    assert.equal(await shown(), true);
    await page.click("#notice-close");
    assert.equal(await shown(), false);
    await page.evaluate(() => window.qvkNotice("The page was restarted after its display process stopped.", false));
    assert.equal(await shown(), true);
    await runBuild(page, [], { ok: true, fired: true, title: "Done", detail: "", path: "/o/q", outcome: "packed" });
    assert.equal(await shown(), false);
    await context.close();
  });
});

describe("layout", () => {
  test("long paths wrap instead of widening the page", async () => {
    for (const [width, height] of [[900, 760], [720, 560]]) {
      const { context, page } = await openPage({ width, height });
      const long = "C:\\" + Array.from({ length: 14 }, (_, i) => "VeryLongFolderName" + i).join("\\");
      const unbroken = "D:\\" + "x".repeat(400);
      await page.evaluate(([a, b]) => {
        setPath("input-path", a);
        setPath("game-path", b);
        setPath("output-path", a);
        document.querySelector('input[value="modder"]').click();
        document.querySelector('input[value="player"]').click();
        if ($("data-folder")) $("data-folder").textContent = b;
        showNotice("The page was restarted: " + b);
        setStatus(b, "bad");
        window.qvkPhase("start");
        window.qvkLog("output: " + b);
        const shown = window.qvkDone({ ok: true, fired: true, title: "Done", detail: "Add-On built:\n" + b, path: b, outcome: "packed" });
        showComponents([{ stem: b, role: "attachment", label: "Suppressor (" + b + ")" }], {});
        return shown;
      }, [long, unbroken]);
      const sizes = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
        widest: Math.max(...[...document.querySelectorAll("main *")].map((e) => e.getBoundingClientRect().right)),
      }));
      assert.ok(sizes.scroll <= sizes.client, `${width}: ${JSON.stringify(sizes)}`);
      assert.ok(sizes.widest <= sizes.client, `${width}: ${JSON.stringify(sizes)}`);
      await context.close();
    }
  });
});
