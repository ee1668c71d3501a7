// The web remote page in Debian's chromium (headless, driven through
// playwright-core) against a running daemon: VELMO_URL names the daemon,
// VELMO_MUSIC its single music root (made by web_page_test.sh), and
// VELMO_ARTIFACTS the folder for the screenshots. Every wait is for an
// outcome, bounded; nothing sleeps for a fixed time.
"use strict";
const { chromium } = require("playwright-core");
const assert = require("node:assert/strict");
const path = require("node:path");
const fs = require("node:fs");

const URL = process.env.VELMO_URL;
const ART = process.env.VELMO_ARTIFACTS || ".";
const CHROMIUM = process.env.VELMO_CHROMIUM || "/usr/bin/chromium";
if (!URL) { console.error("VELMO_URL must name the daemon's web remote"); process.exit(2); }
fs.mkdirSync(ART, { recursive: true });

let fails = 0;
let skipRest = false;
async function check(name, fn) {
  if (skipRest) { console.log("skip " + name); return; }
  try {
    await fn();
    console.log("ok   " + name);
  } catch (e) {
    fails++;
    console.log("FAIL " + name + "\n     " + String(e && e.message || e).split("\n").join("\n     "));
  }
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls until fn() gives something truthy; a failure names the last value seen.
async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e.message; }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
    await pause(100);
  }
}
async function status() {
  const r = await fetch(URL + "/status");
  return r.json();
}
const queueFiles = (s) => (s.queue ? s.queue.items.map((i) => i.f.split("/").pop()) : []);
const sameList = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const queueIs = (want) => until("queue " + JSON.stringify(want), async () => {
  const got = queueFiles(await status());
  if (sameList(got, want)) return true;
  throw new Error(JSON.stringify(got));
});
const statusHas = (what, pred) => until(what, async () => pred(await status()));
const text = (page, sel) => page.locator(sel).textContent();
const textIs = (page, sel, want) => until(sel + " = " + JSON.stringify(want), async () => (await text(page, sel)) === want);
// Waits for the request the page sends and returns it.
// (A failed step can leave it unawaited: its timeout must not end the run.)
function sent(page, method, suffix) {
  const p = page.waitForRequest(
    (r) => r.method() === method && decodeURIComponent(new globalThis.URL(r.url()).pathname) === suffix,
    { timeout: 20000 });
  p.catch(() => null);
  return p;
}
// Nothing of any name may have become an element or run as script.
async function noMarkup(page) {
  const found = await page.evaluate(() => ({
    b: document.querySelectorAll("b").length,
    img: document.querySelectorAll('img[src="x"], img[onerror]').length,
    pwned: window.__pwned === undefined ? null : window.__pwned,
  }));
  assert.deepEqual(found, { b: 0, img: 0, pwned: null });
}
async function shot(page, name) {
  const file = path.join(ART, name);
  await page.screenshot({ path: file, fullPage: false });
  console.log("     screenshot: " + path.resolve(file));
}

(async () => {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
  try {
    await wide(browser);
    await phone(browser);
  } finally {
    await browser.close();
  }
  console.log(fails ? fails + " browser check(s) failed" : "all browser checks passed");
  process.exit(fails ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(1); });

async function wide(browser) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));

  await check("the page loads with the title VELMO", async () => {
    const r = await page.goto(URL + "/");
    assert.equal(r.status(), 200);
    assert.equal(r.headers()["content-type"], "text/html; charset=utf-8");
    assert.equal(await page.title(), "VELMO");
  });
  await check("wide: four columns side by side, play 320 px, no tab bar", async () => {
    assert.equal(await page.locator("#tabs").isVisible(), false);
    const boxes = [];
    for (const id of ["#v-play", "#v-queue", "#v-albums", "#v-add"]) {
      assert.ok(await page.locator(id).isVisible(), id + " visible");
      boxes.push(await page.locator(id).boundingBox());
    }
    assert.equal(Math.round(boxes[0].width), 320);
    for (let i = 1; i < 4; i++) {
      assert.ok(boxes[i].x >= boxes[i - 1].x + boxes[i - 1].width - 1, "column " + i + " right of the previous");
      assert.ok(Math.abs(boxes[i].y - boxes[0].y) < 1, "column " + i + " on the same row");
    }
  });
  await check("wide start-up loads the single root's folder and the albums", async () => {
    await until("the root folder", async () => (await page.locator("#libs #flist .row").count()) >= 4);
    await until("the album grid", async () => (await page.locator("#agrid .card, #agrid .empty").count()) > 0);
  });

  await check("the play view follows the stream: title, artist, album, m:ss, ⏸", async () => {
    await statusHas("Alpha playing", (s) => s.title === "Alpha" && s.playing);
    await textIs(page, "#title", "Alpha");
    assert.equal(await text(page, "#artist"), "Artist A");
    assert.equal(await text(page, "#album"), "Album X");
    await textIs(page, "#dur", "2:00");
    await textIs(page, "#pp", "⏸");
    const first = await text(page, "#pos");
    assert.match(first, /^\d+:\d\d$/);
    await until("the position to move on", async () => (await text(page, "#pos")) !== first);
  });
  await check("the lyrics box shows every line as text and highlights the current one", async () => {
    await until("60 lines", async () => (await page.locator("#lyrics div").count()) === 60);
    assert.ok(await page.locator("#lyrics").isVisible());
    assert.equal(await text(page, "#lyrics div:first-child"), "<i>la</i> & co");
    assert.equal(await page.locator("#lyrics i").count(), 0);
    await until("one highlighted line", async () => (await page.locator("#lyrics div.now").count()) === 1);
  });
  await shot(page, "wide.png");

  await check("play/pause sends /pause then /play and the daemon follows", async () => {
    let req = sent(page, "POST", "/pause");
    await page.click("#pp");
    await req;
    await statusHas("paused", (s) => s.playing === false);
    await textIs(page, "#pp", "▶");
    req = sent(page, "POST", "/play");
    await page.click("#pp");
    await req;
    await statusHas("playing", (s) => s.playing === true);
    await textIs(page, "#pp", "⏸");
  });
  await check("a click in the middle of the bar seeks to half the duration", async () => {
    const bar = await page.locator("#bar").boundingBox();
    const req = sent(page, "POST", "/seek");
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    const ms = (await req).postDataJSON().ms;
    assert.ok(Number.isInteger(ms) && Math.abs(ms - 60000) <= 1000, "ms " + ms);
    await statusHas("the position past 59 s", (s) => s.position >= 59000);
    await until("the page's position past 0:59", async () => /^(0:59|1:\d\d)$/.test(await text(page, "#pos")));
    // The line of that time, scrolled into the box.
    await until("line 29 or later highlighted and in view", async () => {
      const t = await text(page, "#lyrics div.now");
      const n = Number((t.match(/^line (\d+)$/) || [])[1]);
      if (!(n >= 29)) throw new Error("highlighted: " + t);
      const box = await page.locator("#lyrics").boundingBox();
      const line = await page.locator("#lyrics div.now").boundingBox();
      return line.y >= box.y && line.y + line.height <= box.y + box.height;
    });
  });
  await check("next and previous", async () => {
    let req = sent(page, "POST", "/next");
    await page.click("#next");
    await req;
    await statusHas("Beta", (s) => s.title === "Beta");
    await textIs(page, "#title", "Beta");
    req = sent(page, "POST", "/previous");
    await page.click("#prev");
    await req;
    // Within the first 3 s previous goes back; later it restarts Beta.
    await statusHas("Alpha, or Beta restarted", (s) => s.title === "Alpha" || (s.title === "Beta" && s.position < 3000));
  });
  await check("a click on a queue entry plays it; 75 minutes read 75:00", async () => {
    const req = sent(page, "POST", "/playat/3");
    await page.locator('#qlist .row[data-i="3"] .t').click();
    await req;
    await statusHas("Long", (s) => s.title === "Long" && s.queue && s.queue.current === 3);
    await textIs(page, "#dur", "75:00");
    await textIs(page, "#title", "Long");
    await until("the ▶ mark on the current entry", async () =>
      (await text(page, '#qlist .row[data-i="3"] .t')).startsWith("▶ Long"));
  });
  await check("dragging the third entry onto the first sends {from: 2, to: 0}", async () => {
    await queueIs(["alpha.flac", "beta.flac", "gamma.flac", "long.flac"]);
    const from = await page.locator('#qlist .row[data-i="2"] .handle').boundingBox();
    const to = await page.locator('#qlist .row[data-i="0"]').boundingBox();
    const req = sent(page, "POST", "/queue/move");
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
    assert.deepEqual((await req).postDataJSON(), { from: 2, to: 0 });
    await queueIs(["gamma.flac", "alpha.flac", "beta.flac", "long.flac"]);
    await until("the page's queue in the new order", async () =>
      (await text(page, '#qlist .row[data-i="0"] .t')) === "Gamma");
  });
  await check("✕ removes an entry", async () => {
    const req = sent(page, "DELETE", "/queue/1");
    await page.locator('#qlist .row[data-i="1"] button[title="remove"]').click();
    await req;
    await queueIs(["gamma.flac", "beta.flac", "long.flac"]);
  });
  await check("SAVE asks for a name, saves, and the playlist is listed", async () => {
    page.once("dialog", (d) => d.accept("Web Mix"));
    const req = sent(page, "POST", "/playlists");
    await page.click("#qsave");
    assert.deepEqual((await req).postDataJSON(), { name: "Web Mix" });
    await until("Web Mix listed", async () =>
      (await page.locator("#plist .row .name").allTextContents()).includes("Web Mix"));
    const href = await page.locator("#plist .row a").first().getAttribute("href");
    assert.equal(href, "/playlists/Web%20Mix.m3u");
    const m3u = await (await fetch(URL + href)).text();
    assert.match(m3u, /^#EXTM3U\n.*gamma\.flac\n.*beta\.flac\n.*long\.flac\n$/);
  });
  await check("a blank name is not sent", async () => {
    let posted = false;
    const spy = (r) => { if (r.method() === "POST" && r.url().endsWith("/playlists")) posted = true; };
    page.on("request", spy);
    let asked = false;
    page.once("dialog", (d) => { asked = true; d.accept("   "); });
    await page.click("#qsave");
    await until("the name asked", async () => asked);
    await page.evaluate(() => fetch("/status"));  // a round trip after the answer
    page.off("request", spy);
    assert.equal(posted, false);
  });
  await check("CLEAR keeps only the current entry", async () => {
    const req = sent(page, "POST", "/queue/clear");
    await page.click("#qclear");
    await req;
    await queueIs(["long.flac"]);
    await until("CLEAR hidden with one entry", async () =>
      !(await page.locator("#qclear").isVisible()) && (await page.locator("#qsave").isVisible()));
  });
  await check("the saved playlist loads back with ▶", async () => {
    const req = sent(page, "POST", "/playlists/Web Mix.m3u");
    await page.locator("#plist .row", { hasText: "Web Mix" }).locator('button[title="load"]').click();
    await req;
    await queueIs(["gamma.flac", "beta.flac", "long.flac"]);
  });
  await check("✕ deletes the playlist and the list is reloaded", async () => {
    const req = sent(page, "DELETE", "/playlists/Web Mix.m3u");
    await page.locator("#plist .row", { hasText: "Web Mix" }).locator('button[title="delete"]').click();
    await req;
    await textIs(page, "#plist", "No saved playlists");
  });
  await check("the album view opens an album's tracks when the library has one", async () => {
    const albums = await (await fetch(URL + "/albums")).json();
    if (!albums || albums.length === 0) {
      await textIs(page, "#agrid", "No albums");
      return;
    }
    await page.locator("#agrid .card").first().click();
    await until("the track view", async () => (await page.locator("#atracks").isVisible()) &&
      (await page.locator("#atlist .row").count()) > 0);
    await page.click("#aback");
    await until("the album grid again", async () => page.locator("#alist").isVisible());
  });
  await check("no page errors, nothing rendered as markup", async () => {
    assert.deepEqual(errors, []);
    await noMarkup(page);
  });
  await ctx.close();
}

async function phone(browser) {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const page = await ctx.newPage();
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const albumsAsked = [];
  page.on("request", (r) => { if (new globalThis.URL(r.url()).pathname === "/albums") albumsAsked.push(r.url()); });

  await check("phone: a tab bar and one view at most 480 px wide", async () => {
    await page.goto(URL + "/");
    assert.ok(await page.locator("#tabs").isVisible());
    assert.deepEqual(await page.locator("#tabs button").allTextContents(), ["PLAY", "QUEUE", "ALBUMS", "ADD MUSIC"]);
    assert.ok(await page.locator("#v-play").isVisible());
    for (const id of ["#v-queue", "#v-albums", "#v-add"]) assert.equal(await page.locator(id).isVisible(), false, id);
    assert.ok((await page.locator("#v-play").boundingBox()).width <= 480);
    assert.equal(albumsAsked.length, 0, "albums are not loaded before their tab opens");
  });
  await shot(page, "phone-play.png");

  await check("phone: ADD MUSIC opens the single root at once", async () => {
    await page.click('#tabs button[data-tab="add"]');
    assert.ok(await page.locator("#v-add").isVisible());
    assert.equal(await page.locator("#v-play").isVisible(), false);
    await textIs(page, "#crumbs .last", "Music");
    const names = await page.locator("#flist .row .name").allTextContents();
    assert.deepEqual(names, ["alpha.flac", "beta.flac", "gamma.flac", "long.flac", "odd"]);
  });
  const odd = ["<b>&amp;.flac", "<img src=x onerror=window.__pwned=1>.flac", "it's.flac", 'say "hi".flac'];
  await check("phone: a folder opens with a breadcrumb, names shown as text", async () => {
    await page.locator("#flist .row", { hasText: "odd" }).click();
    await textIs(page, "#crumbs .last", "odd");
    assert.deepEqual(await page.locator("#crumbs button").allTextContents(), ["Music"]);
    assert.deepEqual(await page.locator("#flist .row .name").allTextContents(), odd);
    await noMarkup(page);
  });
  await check("phone: the filter box narrows the folder", async () => {
    await page.locator("#libs input[type=search]").fill("SAY");
    await until("one entry", async () =>
      sameList(await page.locator("#flist .row .name").allTextContents(), ['say "hi".flac']));
    await page.locator("#libs input[type=search]").fill("");
    await until("all entries", async () => (await page.locator("#flist .row").count()) === odd.length);
  });
  await check("phone: every odd name is added with + and queued under its own path", async () => {
    const before = queueFiles(await status());
    const want = before.slice();
    for (const name of odd) {
      const req = sent(page, "POST", "/queue/add");
      await page.locator("#flist .row").filter({ has: page.locator(".name", { hasText: name }) })
        .locator('button[title="add"]').click();
      const body = (await req).postDataJSON();
      assert.equal(body.path, path.join(process.env.VELMO_MUSIC, "odd", name));
      want.push(name);
      await queueIs(want);
    }
  });
  await check("phone: the queue shows the names as text; the apostrophe one plays", async () => {
    await page.click('#tabs button[data-tab="queue"]');
    for (const t of ["<b>&amp;", "it's", 'say "hi"']) {
      await until("queue row " + t, async () =>
        (await page.locator("#qlist .row .t").allTextContents()).some((n) => n === t || n === "▶ " + t));
    }
    await noMarkup(page);
    const s = await status();
    const i = s.queue.items.find((it) => it.f.endsWith("/it's.flac")).i;
    const req = sent(page, "POST", "/playat/" + i);
    await page.locator(`#qlist .row[data-i="${i}"] .t`).click();
    await req;
    await statusHas("it's playing", (st) => st.title === "it's" && st.playing && st.position > 0);
    await textIs(page, "#qlist .row.cur .t", "▶ it's");
  });
  await shot(page, "phone-queue.png");
  await check("phone: ALBUMS loads the album list when first opened", async () => {
    await page.click('#tabs button[data-tab="albums"]');
    await until("GET /albums", async () => albumsAsked.length === 1);
    await until("cards or No albums", async () => (await page.locator("#agrid .card, #agrid .empty").count()) > 0);
    await page.click('#tabs button[data-tab="play"]');
    await page.click('#tabs button[data-tab="albums"]');
    await page.evaluate(() => fetch("/status"));
    assert.equal(albumsAsked.length, 1, "asked once");
  });
  await check("phone: the two file pickers upload each file and queue it", async () => {
    await page.click('#tabs button[data-tab="add"]');
    const music = process.env.VELMO_MUSIC;
    let req = sent(page, "POST", "/queue/addfile");
    await page.setInputFiles("#upq", path.join(music, "beta.flac"));
    assert.match((await req).headers()["content-type"], /^multipart\/form-data/);
    await statusHas("the temporary upload queued", (s) => {
      const last = s.queue.items[s.queue.items.length - 1].f;
      return last.endsWith("/uploads/beta.flac") && !last.startsWith(music);
    });
    req = sent(page, "POST", "/upload");
    await page.setInputFiles("#uplib", path.join(music, "odd", "it's.flac"));
    await req;
    await statusHas("the library upload queued from the music folder", (s) =>
      s.queue.items[s.queue.items.length - 1].f === path.join(music, "it's.flac"));
  });
  await check("phone: no page errors, nothing rendered as markup", async () => {
    await shot(page, "phone-add.png");
    assert.deepEqual(errors, []);
    await noMarkup(page);
  });
  await ctx.close();
}
