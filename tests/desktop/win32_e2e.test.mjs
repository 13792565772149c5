// The packaged program under wine, its page in headless Chromium, two
// player installs as a Windows user makes them (win32_e2e_wine.sh starts
// the program and checks the game folders afterwards).
//
// QVK_URL: the start URL the program gave Edge; QVK_INPUT: the replace
// folder; QVK_GAME_SHORT, QVK_GAME_LONG: the two game folders (Windows
// paths); QVK_CHROMIUM: the browser.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { chromium } from "playwright-core";

let browser;
let page;

function chromiumBinary() {
  const direct = "/usr/lib/chromium/chromium";
  return fs.existsSync(direct) ? direct : process.env.QVK_CHROMIUM;
}

before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumBinary(),
    args: ["--no-first-run", "--disable-gpu", "--no-sandbox"],
    headless: true,
  });
  page = await browser.newPage();
  const answer = await page.goto(process.env.QVK_URL);
  assert.equal(answer.status(), 200);
  await page.evaluate(() => {
    window.seen = [];
    const own = window.qvkDone;
    window.qvkDone = (...args) => {
      window.seen.push(args[0]);
      return own(...args);
    };
  });
});

after(async () => {
  if (browser) await browser.close();
});

// One build through the page's bridge; its outcome as the page shows it.
async function install(opts) {
  let answer;
  for (const until = Date.now() + 20000; ;) {
    answer = await page.evaluate((o) => window.quiverkit.build(o), opts);
    if (answer.error !== "A build is already running." || Date.now() > until) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(answer, { ok: true, accepted: true });
  await page.waitForFunction(() => window.seen.length > 0, null, { timeout: 240000 });
  const [done] = await page.evaluate(() => window.seen.splice(0));
  assert.equal(done.ok, true, JSON.stringify(done));
  // The event is the page's cue to ask the program for the build; the
  // verdict shows once that answer is in.
  await page.waitForFunction((t) => document.getElementById("result-title").textContent === t, done.title);
  return done;
}

const base = { mode: "player", input: process.env.QVK_INPUT, price: "5000", ammo: "100" };

test("a shared-pack install under a profile with a non-ASCII name", async () => {
  await install({ ...base, name: "Zoë Gun", game: process.env.QVK_GAME_SHORT, merge: true });
});

test("a standalone install into a game folder past 260 characters", async () => {
  await install({ ...base, name: "Long Road", game: process.env.QVK_GAME_LONG, merge: false });
});
