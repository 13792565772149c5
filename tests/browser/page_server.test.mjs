// The page server and the real bridge in headless Chromium: the page loads
// from a start URL's one-time code, the token is kept nowhere in the
// browser's profile, calls reach the bridge, a build's events arrive in
// order, every request that is not our own window's is refused, and a page
// on another port of 127.0.0.1 can neither read the token nor disturb the
// window.
//
// QVK_HARNESS: the page_server_harness program; QVK_WEB: the web folder;
// QVK_CHROMIUM: the browser.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const FORBIDDEN = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n" +
  "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n" +
  "Connection: close\r\n\r\n";

let harness;
let info;
let token;
const calls = [];
const urls = [];
let browser;

// The real binary: the launcher script in front of it adds nothing here.
function chromiumBinary() {
  const direct = "/usr/lib/chromium/chromium";
  return fs.existsSync(direct) ? direct : process.env.QVK_CHROMIUM;
}

before(async () => {
  harness = spawn(process.env.QVK_HARNESS, [process.env.QVK_WEB], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: harness.stdout });
  info = await new Promise((resolve, reject) => {
    harness.once("error", reject);
    harness.once("exit", (code) => reject(new Error("harness ended: " + code)));
    lines.once("line", (line) => resolve(JSON.parse(line)));
  });
  lines.on("line", (line) => {
    const said = JSON.parse(line);
    if (said.url) urls.shift()(said.url);
    else calls.push(said.call);
  });
  // The token, as a client of its own learns it: from the first load.
  const first = await raw(`GET ${new URL(info.url).search.replace(/^/, "/")} HTTP/1.1\r\n` +
                          `Host: 127.0.0.1:${info.port}\r\n\r\n`);
  token = first.match(/\r\nSet-Cookie: qvk_\d+=([0-9a-f]{64});/)[1];
  const args = ["--no-first-run", "--disable-gpu"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: chromiumBinary(), args, headless: true });
});

after(async () => {
  if (browser) await browser.close();
  if (harness && harness.exitCode === null) {
    const ended = new Promise((resolve) => harness.once("exit", resolve));
    harness.stdin.end();
    assert.equal(await ended, 0);
  }
});

// One request over a plain socket, exactly as written; resolves with the
// whole answer once the server has closed the connection.
function raw(text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(info.port, "127.0.0.1");
    const chunks = [];
    socket.on("data", (d) => chunks.push(d));
    socket.on("end", () => resolve(Buffer.concat(chunks).toString("latin1")));
    socket.on("error", reject);
    socket.end(text);
  });
}

function request(method, target, { host, headers = [], body, withToken = true } = {}) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${host ?? "127.0.0.1:" + info.port}`];
  if (withToken) lines.push(`X-Quiverkit-Token: ${token}`);
  lines.push(...headers);
  if (body !== undefined) lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  return raw(lines.join("\r\n") + "\r\n\r\n" + (body ?? ""));
}

const status = (answer) => Number(answer.split(" ", 2)[1]);

// A start URL of its own, as the program gives each window it opens.
function startUrl() {
  return new Promise((resolve) => {
    urls.push(resolve);
    harness.stdin.write("url\n");
  });
}

async function openApp(context) {
  context ??= await browser.newContext();
  const page = await context.newPage();
  const url = await startUrl();
  const answer = await page.goto(url);
  assert.equal(answer.status(), 200);
  // The page asks the bridge what the data folder needs as it starts; that
  // call is over before a test counts the calls it makes itself.
  await page.waitForFunction(() => document.getElementById("data-folder").textContent !== "");
  return { context, page, url };
}

// Records every event the page runs, in order, and still runs the page's own
// handler.
function recordEvents(page) {
  return page.evaluate(() => {
    window.seen = [];
    for (const name of ["qvkPhase", "qvkLog", "qvkDone"]) {
      const own = window[name];
      window[name] = (...args) => {
        window.seen.push([name, ...args]);
        return own(...args);
      };
    }
  });
}

// The worker clears its busy flag before it sends its qvkDone, so the
// next build is taken at once.
async function buildAndWait(page, opts) {
  const answer = await page.evaluate((o) => window.quiverkit.build(o), opts);
  assert.deepEqual(answer, { ok: true, accepted: true });
  await page.waitForFunction(() => window.seen.some((e) => e[0] === "qvkDone"));
  return page.evaluate(() => window.seen.splice(0));
}

describe("our window", () => {
  test("loads the page from a one-time code, only the page's methods exist", async () => {
    const { context, page } = await openApp();
    assert.equal(page.url(), `http://127.0.0.1:${info.port}/`);
    assert.equal(await page.title(), "Quiverkit Builder");
    // The token went into a session cookie that no script of the page reads.
    const cookies = await context.cookies();
    assert.deepEqual(cookies.map((c) => [c.name, c.value, c.path, c.httpOnly, c.sameSite, c.expires]),
                     [[`qvk_${info.port}`, token, "/", true, "Strict", -1]]);
    assert.equal(await page.evaluate(() => document.cookie), "");
    const methods = await page.evaluate(() => Object.keys(window.quiverkit).sort());
    assert.deepEqual(methods, ["answer", "build", "open_path", "pack_folder", "pick_folder", "scan_components",
                               "state"]);
    // The token does not open the other names either.
    for (const name of ["bind", "_js", "js", "worker", "call", ""]) {
      const answer = await request("POST", "/call/" + name, { body: "[]" });
      assert.equal(status(answer), 404, name);
    }
    await context.close();
  });

  test("the browser's profile keeps no token, and a reload works", async () => {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "qvk-profile-"));
    try {
      const args = ["--no-first-run", "--disable-gpu"];
      if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumBinary(), args, headless: true,
      });
      const { page } = await openApp(context);
      const reloaded = await page.reload();
      assert.equal(reloaded.status(), 200);
      await page.waitForFunction(() => document.getElementById("data-folder").textContent !== "");
      const scan = await page.evaluate((f) => window.quiverkit.scan_components(f), info.input);
      assert.equal(scan.suggested_name, "input");
      assert.equal(page.url(), `http://127.0.0.1:${info.port}/`);
      await context.close();
      const files = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
        e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]);
      const holding = files(profile).filter((f) => {
        try {
          return fs.readFileSync(f).includes(token);
        } catch (_) {
          return false;
        }
      });
      assert.deepEqual(holding, []);
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  });

  test("a window opened again gets a code of its own; a spent one is refused", async () => {
    const { context, page, url: first } = await openApp();
    const again = await browser.newContext();
    const spent = await again.newPage();
    const seen = spent.waitForResponse(() => true);
    await assert.rejects(spent.goto(first), /ERR_HTTP_RESPONSE_CODE_FAILURE/);
    assert.equal((await seen).status(), 403);
    assert.deepEqual(await again.cookies(), []);
    const { page: second } = await openApp(again);
    assert.deepEqual((await second.evaluate((f) => window.quiverkit.scan_components(f), info.input))
      .suggested_name, "input");
    assert.deepEqual((await page.evaluate((f) => window.quiverkit.scan_components(f), info.input))
      .suggested_name, "input");
    await again.close();
    await context.close();
  });

  test("a build's events arrive in order and the next build may follow", async () => {
    const { context, page } = await openApp();
    await recordEvents(page);
    const opts = { mode: "modder", input: info.input, output: info.output, name: "Test" };
    const events = await buildAndWait(page, opts);
    assert.deepEqual(events, [
      ["qvkPhase", "start"],
      ["qvkLog", "Building \u201cTest\u201d\u2026"],
      ["qvkLog", '    \u2717 a "quoted" \\ line'],
      ["qvkLog", "done"],
      ["qvkDone", {
        ok: true, fired: true, title: "Done",
        detail: "Add-On built:\n" + info.output + "/pack", path: info.output + "/pack", outcome: "packed",
      }],
    ]);
    // The busy flag is cleared before qvkDone is sent: a build asked for
    // the moment the verdict shows is taken, at once.
    await page.evaluate((o) => {
      const own = window.qvkDone;
      window.qvkDone = (...args) => {
        window.qvkDone = own;
        window.next = window.quiverkit.build(o);
        return own(...args);
      };
    }, { ...opts, name: "fail" });
    assert.deepEqual(await page.evaluate((o) => window.quiverkit.build(o), opts), { ok: true, accepted: true });
    await page.waitForFunction(() => window.seen.filter((e) => e[0] === "qvkDone").length === 2);
    assert.deepEqual(await page.evaluate(() => window.next), { ok: true, accepted: true });
    const both = await page.evaluate(() => window.seen.splice(0));
    const failed = both.slice(both.findIndex((e) => e[0] === "qvkDone") + 1);
    assert.deepEqual(failed.map((e) => e[0]), ["qvkPhase", "qvkDone"]);
    assert.equal(failed[1][1].title, "Build failed");
    assert.match(failed[1][1].trace, /the fake build failed/);
    await context.close();
  });

  test("calls answer with their results and errors reject", async () => {
    const { context, page } = await openApp();
    assert.deepEqual(await page.evaluate(() => window.quiverkit.pick_folder("Pick")),
                     { ok: true, path: "/picked/folder" });
    // A cancelled dialog: ok false and nothing else.
    assert.deepEqual(await page.evaluate(() => window.quiverkit.pick_folder()), { ok: false });
    const scan = await page.evaluate((f) => window.quiverkit.scan_components(f), info.input);
    assert.deepEqual(scan, {
      ok: true, components: [], suggested_name: "input", data_folder: scan.data_folder,
      data_missing: ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"],
      data_needed: ["weapons.meta", "weaponcomponents.meta", "weaponarchetypes.meta"],
      data_optional: "weaponanimations.meta", default_prices: {},
    });
    assert.match(scan.data_folder, /data$/);
    const refused = await page.evaluate(() => window.quiverkit.build({ mode: "modder" }));
    assert.deepEqual(refused, { ok: false, error: "No Replace-files folder selected.", field: "input" });
    const error = await page.evaluate(() =>
      window.quiverkit.build(5).then(() => "resolved", (e) => e.message));
    assert.match(error, /not a map|object/i);
    await context.close();
  });
});

describe("a reload", () => {
  const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
  const logOf = (page) => page.locator("#log div").allInnerTexts();
  const SLOW = ["Building \u201cslow\u201d\u2026", '    \u2717 a "quoted" \\ line',
                "step 1", "step 2", "step 3", "step 4", "step 5", "done"];

  test("at any moment of a build shows all of it, once, and its verdict", async () => {
    for (const seen of [0, 3, 6, "end"]) {
      const { context, page } = await openApp();
      const opts = { mode: "modder", input: info.input, output: info.output, name: "slow" };
      assert.deepEqual(await page.evaluate((o) => window.quiverkit.build(o), opts), { ok: true, accepted: true });
      if (seen === "end") await page.waitForFunction(() => document.getElementById("result-title").textContent === "Done");
      else await page.waitForFunction((n) => document.querySelectorAll("#log div").length >= n, seen);
      await page.reload();
      await page.waitForFunction(() => document.getElementById("result-title").textContent === "Done");
      assert.deepEqual(await logOf(page), SLOW, `reloaded after ${seen} lines`);
      assert.equal(await page.locator("#build").isDisabled(), false);
      assert.equal(await $text(page, "result-detail"), "Add-On built:\n" + info.output + "/pack");
      await context.close();
    }
  });

  test("while a build asks, or once it has, \"Replace it\" answers that build", async () => {
    for (const when of ["running", "asked"]) {
      const { context, page } = await openApp();
      const opts = { mode: "modder", input: info.input, output: info.output, name: "slow ask" };
      assert.deepEqual(await page.evaluate((o) => window.quiverkit.build(o), opts), { ok: true, accepted: true });
      if (when === "asked") await page.waitForSelector("#replace-yes", { state: "visible" });
      else await page.waitForFunction(() => document.querySelectorAll("#log div").length >= 3);
      // The reloaded form holds no folder and no name.
      await page.reload();
      await page.waitForSelector("#replace-yes", { state: "visible" });
      assert.match(await $text(page, "result"), /slow ask/);
      await page.click("#replace-yes");
      await page.waitForFunction(() => document.getElementById("result-title").textContent === "Done");
      assert.ok((await logOf(page)).includes("replacing slow ask"), when);
      await context.close();
    }
    // And in a second tab, opened after the question came.
    const first = await openApp();
    const opts = { mode: "modder", input: info.input, output: info.output, name: "ask" };
    await first.page.evaluate((o) => window.quiverkit.build(o), opts);
    await first.page.waitForSelector("#replace-yes", { state: "visible" });
    const second = await openApp();
    await second.page.waitForSelector("#replace-yes", { state: "visible" });
    await second.page.click("#replace-yes");
    await second.page.waitForFunction(() => document.getElementById("result-title").textContent === "Done");
    assert.ok((await logOf(second.page)).includes("replacing ask"));
    await first.context.close();
    await second.context.close();
  });
});

describe("a reader that takes the event stream and never reads", () => {
  test("neither holds the build up nor costs the window an event", async () => {
    const { context, page } = await openApp();
    // A stream opened with the token, whose events nobody reads or answers.
    const stalled = net.connect(info.port, "127.0.0.1");
    stalled.on("error", () => {});
    stalled.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${info.port}\r\nX-Quiverkit-Token: ${token}\r\n\r\n`);
    await new Promise((resolve) => stalled.once("data", resolve));
    try {
      const opts = { mode: "modder", input: info.input, output: info.output, name: "slow" };
      const started = Date.now();
      assert.deepEqual(await page.evaluate((o) => window.quiverkit.build(o), opts), { ok: true, accepted: true });
      await page.waitForFunction(() => document.getElementById("result-title").textContent === "Done" &&
                                       document.getElementById("log").textContent.includes("step 5"),
                                 null, { timeout: 20000 });
      assert.deepEqual(await page.locator("#log div").allInnerTexts(),
                       ["Building \u201cslow\u201d\u2026", '    \u2717 a "quoted" \\ line',
                        "step 1", "step 2", "step 3", "step 4", "step 5", "done"]);
      assert.ok(Date.now() - started < 20000, `${Date.now() - started} ms`);
    } finally {
      stalled.destroy();
    }
    await context.close();
  });
});

describe("a tab at the bare address", () => {
  test("says in words that it is not the program's window", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    assert.equal((await page.goto(`http://127.0.0.1:${info.port}/`)).status(), 200);
    await page.waitForFunction(() => !document.getElementById("notice").hidden);
    const notice = await page.locator("#notice-text").innerText();
    assert.match(notice, /not Quiverkit Builder's window/);
    assert.doesNotMatch(notice, /403/);
    assert.equal(await page.locator("#build").isDisabled(), true);
    await context.close();
  });
});

describe("under a local flood", () => {
  test("connections without the token, each with half a head, do not shut our window out", async () => {
    const { context, page } = await openApp();
    await recordEvents(page);
    const half = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${info.port}\r\nX-Slow: `;
    const flood = [];
    const more = (n) => {
      for (let i = 0; i < n; i++) {
        const socket = net.connect(info.port, "127.0.0.1");
        socket.on("error", () => {});
        socket.write(half);
        flood.push(socket);
      }
    };
    more(120);
    await new Promise((resolve) => setTimeout(resolve, 300));
    try {
      // What is served counts, not how fast: the test's own time limit
      // only guards against a hang.
      for (let i = 0; i < 5; i++) {
        const scan = await page.evaluate((f) => window.quiverkit.scan_components(f), info.input);
        assert.deepEqual(scan.components, []);
        assert.equal(scan.suggested_name, "input");
        more(20);
      }
      // A whole build, its events and their answers, while the flood goes on.
      const opts = { mode: "modder", input: info.input, output: info.output, name: "Test" };
      const events = await buildAndWait(page, opts);
      assert.deepEqual(events.map((e) => e[0]), ["qvkPhase", "qvkLog", "qvkLog", "qvkLog", "qvkDone"]);
      assert.equal(events[4][1].title, "Done");
    } finally {
      for (const socket of flood) socket.destroy();
    }
    await context.close();
  });

  test("an answer to an event that is lost on the way is sent again", async () => {
    const { context, page } = await openApp();
    await recordEvents(page);
    let lost = 0;
    let acks = 0;
    await page.route("**/ack", (route) => {
      acks++;
      // The first two answers of the build never reach the program.
      if (lost < 2) {
        lost++;
        return route.abort("connectionreset");
      }
      return route.continue();
    });
    const started = Date.now();
    const opts = { mode: "modder", input: info.input, output: info.output, name: "Test" };
    const events = await buildAndWait(page, opts);
    assert.deepEqual(events.map((e) => e[0]), ["qvkPhase", "qvkLog", "qvkLog", "qvkLog", "qvkDone"]);
    // Each event ran once, and the program had its answers long before it
    // would have given up on one (30 s).
    assert.ok(Date.now() - started < 10000, `the build took ${Date.now() - started} ms`);
    assert.equal(lost, 2);
    assert.ok(acks >= 7, `${acks} answers`);
    await context.close();
  });
});

describe("a page on another port of 127.0.0.1", () => {
  test("reads no token, cannot take the event stream, and its cookies break nothing", async () => {
    const { context, page } = await openApp();
    // Everything the browser sends to the other server. Cookies are not
    // kept apart by port, so ours goes there too; no script reads it, and
    // no page of that origin gets past our checks with it.
    const seen = [];
    const hostile = http.createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
      seen.push(JSON.stringify(req.headers));
      res.setHeader("Content-Type", "text/html");
      res.end(`<!DOCTYPE html><title>hostile</title><body><script>
        const ours = "http://127.0.0.1:${info.port}";
        const tries = [];
        for (const tag of ["img", "script"]) {
          const element = document.createElement(tag);
          tries.push(new Promise((resolve) => { element.onload = element.onerror = resolve; }));
          element.src = ours + "/events";
          document.body.append(element);
        }
        tries.push(fetch(ours + "/events", { mode: "no-cors", credentials: "include" }).catch(() => {}));
        tries.push(fetch(ours + "/", { mode: "no-cors", credentials: "include" }).catch(() => {}));
        // A stream it was given would never end: it waits no longer than this.
        window.done = Promise.race([Promise.all(tries), new Promise((r) => setTimeout(r, 5000))])
          .then(() => {
            // Then many large cookies, as many as a browser keeps for a
            // host, all sent to every port of it.
            for (let i = 0; i < 40; i++)
              document.cookie = "big" + i + "=" + "x".repeat(3500) + "; path=/";
          });
      </script>`);
    });
    await new Promise((resolve) => hostile.listen(0, "127.0.0.1", resolve));
    const other = await context.newPage();
    const ourPort = (r) => new URL(r.url()).port === String(info.port);
    let asked = 0;
    const answers = [];
    other.on("request", (r) => { if (ourPort(r)) asked++; });
    other.on("response", (r) => { if (ourPort(r)) answers.push(r.status()); });
    const load = async (path) => {
      await other.goto(`http://127.0.0.1:${hostile.address().port}${path}`);
      await other.evaluate(() => window.done);
      for (const until = Date.now() + 5000; answers.length < asked && Date.now() < until;)
        await new Promise((resolve) => setTimeout(resolve, 50));
    };
    await load("/");
    // A second load, which sends whatever cookies the browser holds now.
    await load("/again");
    hostile.close();
    assert.deepEqual(answers.filter((code) => code !== 403), []);
    assert.ok(asked >= 6 && answers.length === asked, `${asked} asked, ${answers.length} answers`);
    assert.equal(seen.length >= 2, true);
    assert.equal((await other.evaluate(() => document.cookie)).includes(token), false);
    assert.ok((await context.cookies()).length >= 20, "the hostile page set no cookies");

    // The window still holds its stream and runs a whole build, its calls
    // go through beside those cookies, and it reloads.
    await recordEvents(page);
    const opts = { mode: "modder", input: info.input, output: info.output, name: "Test" };
    const events = await buildAndWait(page, opts);
    assert.deepEqual(events.map((e) => e[0]), ["qvkPhase", "qvkLog", "qvkLog", "qvkLog", "qvkDone"]);
    const reloaded = await page.reload();
    assert.equal(reloaded.status(), 200);
    assert.equal(page.url(), `http://127.0.0.1:${info.port}/`);
    const scan = await page.evaluate((f) => window.quiverkit.scan_components(f), info.input);
    assert.equal(scan.suggested_name, "input");
    await recordEvents(page);
    assert.equal((await buildAndWait(page, opts)).length, 5);
    await context.close();
  });
});

describe("refusals", () => {
  test("other names for the host and other origins get 403 in the browser", async () => {
    const { context, page } = await openApp();
    // The same server under another name, as after DNS rebinding.
    // Chromium shows an empty 403 as its own error page.
    const rebound = await context.newPage();
    const seen = rebound.waitForResponse(() => true);
    const code = new URL(await startUrl()).search;
    await assert.rejects(rebound.goto(`http://localhost:${info.port}/${code}`),
                         /ERR_HTTP_RESPONSE_CODE_FAILURE/);
    const answer = await seen;
    assert.equal(answer.status(), 403);

    // A page of another origin on the same machine, in the browser that
    // holds our page, tries the bridge.
    const foreign = http.createServer((_, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end("<!DOCTYPE html><title>foreign</title>");
    });
    await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const before = calls.length;
    const outcome = await other.evaluate(async ({ port, input, output }) => {
      const body = JSON.stringify([{ mode: "modder", input, output, name: "foreign" }]);
      const tries = [];
      for (const path of ["/call/build", "/call/pick_folder"]) {
        await fetch(`http://127.0.0.1:${port}${path}`,
                    { method: "POST", body, mode: "no-cors", credentials: "include" })
          .then(() => tries.push("sent"), () => tries.push("failed"));
      }
      const cors = await fetch(`http://127.0.0.1:${port}/`, { credentials: "include" })
        .then(() => "read", () => "blocked");
      return { tries, cors };
    }, info);
    assert.equal(outcome.cors, "blocked");
    foreign.close();
    // A call of our own page after them is the next one the bridge saw.
    await page.evaluate((f) => window.quiverkit.scan_components(f), info.input);
    assert.deepEqual(calls.slice(before), ["scan_components"]);
    await context.close();
  });

  test("the bridge without the token, or a wrong Host, Origin or site, 403 and nothing more", async () => {
    const port = info.port;
    const zeros = "0".repeat(64);
    const cases = [
      ["a call without the token", request("POST", "/call/pick_folder", { withToken: false, body: "[]" })],
      ["the events without the token", request("GET", "/events", { withToken: false })],
      ["an answer without the token", request("POST", "/ack", {
        withToken: false, body: '{"id": 1, "ok": true}' })],
      ["wrong token", request("GET", "/events", {
        withToken: false, headers: [`X-Quiverkit-Token: ${zeros}`] })],
      ["token cut short", request("GET", "/events", {
        withToken: false, headers: [`X-Quiverkit-Token: ${token.slice(0, 63)}`] })],
      ["a wrong token in our cookie", request("GET", "/events", {
        withToken: false, headers: [`Cookie: qvk_${port}=${zeros}`] })],
      ["the token in another port's cookie", request("GET", "/events", {
        withToken: false, headers: [`Cookie: qvk_${port + 1}=${token}`] })],
      ["our cookie from a page of the same site", request("GET", "/events", {
        withToken: false, headers: [`Cookie: qvk_${port}=${token}`, "Sec-Fetch-Site: same-site"] })],
      ["the token in the address of the events", request("GET", `/events?token=${token}`, { withToken: false })],
      ["the token in the address", request("GET", `/?token=${token}`, { withToken: false })],
      ["a spent code", request("GET", new URL(info.url).search.replace(/^/, "/"), { withToken: false })],
      ["a made-up code", request("GET", `/?code=${zeros.slice(32)}`, { withToken: false })],
      ["host by name", request("GET", "/", { host: `localhost:${port}` })],
      ["host without port", request("GET", "/", { host: "127.0.0.1" })],
      ["host with another port", request("GET", "/", { host: `127.0.0.1:${port + 1}` })],
      ["no host", raw(`GET / HTTP/1.1\r\nX-Quiverkit-Token: ${token}\r\n\r\n`)],
      ["two hosts", request("GET", "/", { headers: [`Host: 127.0.0.1:${port}`] })],
      ["foreign origin", request("POST", "/call/pick_folder", {
        headers: ["Origin: http://evil.example"], body: "[]" })],
      ["origin of another port", request("POST", "/call/pick_folder", {
        headers: [`Origin: http://127.0.0.1:${port + 1}`], body: "[]" })],
      ["null origin", request("POST", "/call/pick_folder", { headers: ["Origin: null"], body: "[]" })],
      ["origin over https", request("GET", "/", { headers: [`Origin: https://127.0.0.1:${port}`] })],
      ["a page of the same site", request("GET", "/", { headers: ["Sec-Fetch-Site: same-site"] })],
      ["a page of another site", request("GET", "/app.js", { headers: ["Sec-Fetch-Site: cross-site"] })],
    ];
    const before = calls.length;
    for (const [name, answer] of cases) assert.equal(await answer, FORBIDDEN, name);
    assert.equal(calls.length, before, "a refused call reached the bridge");
  });

  test("nothing outside the web folder, and only regular files", async () => {
    const targets = [
      "/../CMakeLists.txt", "/../../etc/passwd", "/%2e%2e/CMakeLists.txt", "/%2E%2E/%2E%2E/etc/passwd",
      "/..%2fCMakeLists.txt", "/..%2FCMakeLists.txt", "/%2fetc%2fpasswd", "/app.js%00", "/app.js%00.css",
      "/..%5cCMakeLists.txt", "/..\\CMakeLists.txt", "/C:/Windows/win.ini", "/app.js::$DATA",
      "/./app.js", "//etc/passwd", "/missing.js", "/%zz", "/%2", "/caf%C3%A9.js", "/app.js/",
    ];
    for (const target of targets) {
      const answer = await request("GET", target);
      assert.equal(status(answer), 404, target);
    }
    const good = await request("GET", "/app.js");
    assert.equal(status(good), 200);
    assert.match(good, /Content-Type: text\/javascript; charset=utf-8/);
  });

  test("garbage, huge requests and other verbs are refused and the server goes on", async () => {
    assert.equal(status(await raw("\x00\x01\x02 garbage\r\n\r\n")), 400);
    assert.equal(status(await raw("GET / HTTP/1.1\nHost: x\n\n\r\n\r\n")), 400);
    assert.equal(status(await raw(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${info.port}\r\n X: folded\r\n\r\n`)), 400);
    assert.equal(status(await raw(`GET /${"a".repeat(20000)} HTTP/1.1\r\n\r\n`)), 413);
    assert.equal(status(await request("POST", "/call/build", {
      headers: ["Content-Length: 2000000"] })), 413);
    assert.equal(status(await request("POST", "/call/build", {
      headers: ["Transfer-Encoding: chunked"] })), 400);
    assert.equal(status(await request("POST", "/call/build", { body: "{not json" })), 400);
    assert.equal(status(await request("POST", "/call/build", { body: '{"a": 1}' })), 400);
    assert.equal(status(await request("PUT", "/app.js", { body: "x" })), 405);
    assert.equal(status(await request("OPTIONS", "/call/build")), 405);
    // A peer that connects and goes silent costs nothing but its own time.
    const silent = net.connect(info.port, "127.0.0.1");
    await new Promise((resolve) => silent.once("connect", resolve));
    assert.equal(status(await request("GET", "/index.html")), 200);
    silent.destroy();
  });
});
