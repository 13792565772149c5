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
// folder picks in turn, scans by folder, and every build request kept.
function fakeBridge({ dataMissing, scans }) {
  window.picks = [];
  window.builds = [];
  window.buildAnswer = { ok: true, accepted: true };
  window.scans = 0;
  window.quiverkit = Object.freeze({
    pick_folder: async () => {
      const next = window.picks.shift();
      return next ? { ok: true, path: next } : { ok: false };
    },
    scan_components: async (folder) => {
      window.scans += 1;
      return {
      ok: true,
      components: (scans[folder] || {}).components || [],
      suggested_name: (scans[folder] || {}).suggested || "",
      data_folder: "C:\\Games\\Quiverkit Builder\\data",
      data_missing: dataMissing,
      };
    },
    build: async (opts) => {
      window.builds.push(opts);
      return window.buildAnswer;
    },
    open_path: async () => ({ ok: true }),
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

async function openPage({ width = 900, height = 760, dataMissing = MISSING } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(fakeBridge, { dataMissing, scans: SCANS });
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
                   { ok: true, fired: true, title: "Done", detail: "Add-On built:\n/o/solo", path: "/o/solo" });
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
    await page.evaluate((d) => window.qvkDone(d), done);
    assert.equal(await shown(), true);
    assert.deepEqual(await page.locator("#warning-lines li").allInnerTexts(), ["[!] early warning"]);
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
