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
  window.opened = [];
  window.buildAnswer = { ok: true, accepted: true };
  window.scans = 0;
  window.dataMissing = dataMissing;
  window.quiverkit = Object.freeze({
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

// The events of one build, as the worker sends them.
function runBuild(page, lines, done) {
  return page.evaluate(([l, d]) => {
    window.qvkPhase("start");
    for (const line of l) window.qvkLog(line);
    window.qvkDone(d);
  }, [lines, done]);
}

// The facts the worker sends with that build's success.
const SHARED_FACTS = {
  weapon: { name: "Desert Pistol", hash: "WEAPON_PISTOL_QK123456", base: "WEAPON_PISTOL" },
  weapons_in_pack: 3,
  installed_to: "C:\\Games\\GTA V\\mods\\update\\x64\\dlcpacks\\Quiverkit",
  pack: "C:\\Users\\p\\AppData\\Local\\QuiverkitBuilder\\staging\\Quiverkit",
  warnings: [
    "    ! No exact template for w_pi_x; using the pistol class.",
    "[!] Component check: 1 problem(s):",
    "    \u2717 COMPONENT_X missing in shop_weapon.meta",
    "[!] Replaced weapon 'Old Pistol' in 'Quiverkit': 'Desert Pistol' gives the same suffix qk_123456.",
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
    assert.deepEqual(warnings, [
      "! No exact template for w_pi_x; using the pistol class.",
      "[!] Component check: 1 problem(s):",
      "\u2717 COMPONENT_X missing in shop_weapon.meta",
      "[!] Replaced weapon 'Old Pistol' in 'Quiverkit': 'Desert Pistol' gives the same suffix qk_123456.",
    ]);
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
                     weapon: { name: "Solo", hash: "WEAPON_PISTOL_QKABCDEF", base: "WEAPON_PISTOL" },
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
      trace, help,
    });
    assert.equal(await text(page, "#result-title"), "Build failed");
    assert.equal(await text(page, "#result-help"), help);
    assert.doesNotMatch(await text(page, "#result"), /qvk::|Error:/);
    assert.match(await text(page, "#log"), /qvk::FileSystemError/);
    assert.equal(await visible(page, "#reveal"), false);

    // A worker that sends no words of its own: the message without its kind.
    await runBuild(page, [], {
      ok: false, title: "Build failed", detail: "An error occurred during the build \u2014 see the log.",
      trace: "qvk::NotFoundError: C:\\mods\\x.ydr: No such file or directory",
    });
    assert.equal(await text(page, "#result-help"), "C:\\mods\\x.ydr: No such file or directory");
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
                     missing_metas: { folder: DATA, names: ["second.meta"] } });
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
         detail: "Base weapon could not be determined \u2014 see the log." });
    assert.match(await text(page, "#result-help"), /weapon model/);
    assert.deepEqual(await page.locator("#warning-lines li").allInnerTexts(), [
      "[!] Base weapon not determined \u2014 build is not possible.",
      "- No main weapon model found (components only?).",
    ]);
    await context.close();
  });

  test("the name refusal marks the name field", async () => {
    const { context, page } = await openPage();
    await page.evaluate(() => {
      state.input = "C:\\mods\\Bravo";
      state.game = "C:\\Games\\GTA V";
      window.buildAnswer = { ok: false, error: "The weapon name needs at least one letter or digit." };
    });
    await page.fill("#name", "\u{1F3AF}\u{1F3AF}");
    await page.click("#build");
    await page.waitForFunction(() => !$("result").hidden);
    assert.equal(await text(page, "#result-detail"), "The weapon name needs at least one letter or digit.");
    assert.equal(await page.evaluate(() => $("name").classList.contains("invalid")), true);
    await context.close();
  });

  test("a verdict goes when the mode or a folder changes, not while a build runs", async () => {
    const { context, page } = await openPage();
    const done = { ok: true, fired: true, title: "Done", detail: "Add-On built:\n/o/p", path: "/o/p" };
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
    await page.evaluate(() => { window.qvkPhase("start"); window.qvkLog("[!] early warning"); });
    await page.click('input[value="modder"]');
    await page.evaluate((d) => window.qvkDone({ ...d, warnings: ["[!] early warning"] }), done);
    assert.equal(await shown(), true);
    assert.deepEqual(await page.locator("#warning-lines li").allInnerTexts(), ["[!] early warning"]);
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
    assert.ok(next.includes(SHARED_FACTS.installed_to), next);
    assert.match(next, /Start GTA V and find \u201cDesert Pistol\u201d in the weapon shop/);
    assert.equal(await visible(page, "#result-manual"), false);
    await page.click("#reveal");
    assert.deepEqual(await page.evaluate(() => window.opened), [SHARED_FACTS.installed_to]);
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
      await runBuild(page, [], {
        ok: true, fired: true, title: "Done", detail: "Add-On built:\n" + c.pack, path: c.pack,
        weapon: { name: "Desert Pistol", hash: "WEAPON_PISTOL_QK123456", base: "WEAPON_PISTOL" },
        pack: c.pack, warnings: [],
      });
      const manual = await text(page, "#result-manual");
      for (const part of [c.folder, c.list, c.rpf]) assert.ok(manual.includes(part), `${part} in ${manual}`);
      assert.equal(await text(page, "#manual-line"), `<Item>dlcpacks:/${name}/</Item>`);
      assert.equal(await visible(page, "#result-next"), false);

      await runBuild(page, [], {
        ok: true, fired: true, title: "Done \u2014 loose folders",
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
    const { context, page } = await openPage();
    await page.fill("#name", "Desert Pistol");
    await page.evaluate(() => { state.input = "C:\\mods\\Bravo"; state.game = "C:\\Games\\GTA V"; });
    await page.click("#build");
    const refused = {
      ok: false, title: "Build failed", detail: "An error occurred during the build \u2014 see the log.",
      trace: "qvk::RuntimeError: would replace", help: "",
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

    await page.click("#replace-yes");
    const [first, again] = await page.evaluate(() => window.builds);
    assert.deepEqual(again, { ...first, replace: true });

    await ask();
    await page.click("#replace-no");
    assert.equal(await page.evaluate(() => document.activeElement.id), "name");
    assert.match(await text(page, "#result-detail"), /another name/);
    assert.equal(await visible(page, "#replace-actions"), false);
    assert.equal(await page.evaluate(() => window.builds.length), 2);

    // A change to the form takes the question away: its answer would build
    // another request than the one shown.
    await ask();
    await page.fill("#price", "7000");
    assert.equal(await visible(page, "#replace-actions"), false);
    assert.equal(await visible(page, "#result"), false);
    await page.fill("#price", "5000");

    // A page loaded again since the request asks with the form as it stands.
    await page.evaluate(() => { state.sent = null; });
    await ask();
    await page.click("#replace-yes");
    assert.deepEqual(await page.evaluate(() => window.builds.at(-1)), { ...first, replace: true });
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
    await page.evaluate(() => window.qvkDone({ ok: true, fired: true, title: "Done", detail: "", path: "/o" }));
    assert.equal(await status(), "");
    await context.close();
  });
});

describe("the form", () => {
  test("a price that does not fit the game's field is refused at the field", async () => {
    const { context, page } = await openPage();
    await pickInput(page, "C:\\mods\\Bravo");
    await page.evaluate(() => { state.game = "C:\\Games\\GTA V"; });
    const mag2 = '#components input[data-stem="w_pi_x_mag2"]';
    const cases = [
      ["#price", "12345678901234567890", false], ["#price", "3,000,000,000", false],
      ["#price", "3000000000", false], ["#price", "-1", false], ["#price", "2147483648", false],
      ["#price", "\u0662\u0661\u0664\u0667\u0664\u0668\u0663\u0666\u0664\u0668", false],
      ["#ammo", "2_147_483_648", false], [mag2, "3000000000", false], [mag2, "-5", false],
      ["#price", "2147483647", true], ["#price", "\u0665\u0660\u0660\u0660", true], ["#price", "0", true],
      [mag2, "2147483647", true],
    ];
    for (const [field, value, fits] of cases) {
      await page.fill(field, value);
      const before = await page.evaluate(() => window.builds.length);
      await page.click("#build");
      const sent = (await page.evaluate(() => window.builds.length)) > before;
      assert.equal(sent, fits, `${field} ${value}`);
      if (sent) await page.evaluate(() => setBuilding(false));
      if (!fits) {
        const note = await page.locator(field).locator("xpath=..").locator(".field-error").innerText();
        assert.ok(note.includes("2147483647") || note.includes("whole number"), `${value}: ${note}`);
        if (!value.includes(",")) assert.match(note, /between 0 and 2147483647/, value);
        assert.equal(await page.evaluate((f) => document.querySelector(f).classList.contains("invalid"), field), true);
      }
      await page.fill(field, field === "#price" ? "5000" : field === "#ammo" ? "100" : "");
    }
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
    await runBuild(page, [], { ok: true, fired: true, title: "Done", detail: "", path: "/o/p", pack: "/o/p" });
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
        window.qvkDone({ ok: true, fired: true, title: "Done", detail: "Add-On built:\n" + b, path: b });
        showComponents([{ stem: b, role: "attachment", label: "Suppressor (" + b + ")" }]);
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
