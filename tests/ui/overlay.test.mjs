// The recording bar's page in headless Chromium, against the real command
// table and recording bar behind a loopback stand-in for the web view.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startBridge, launchChromium } from "./bridge_client.mjs";

let bridge, browser, page;
const control = (what, body) => bridge.control(what, body);
const log = () => bridge.log();
const logWhen = (ready) => bridge.logWhen(ready);

const reports = (l) => l.commands.filter((c) => c[0] === "bar_buttons");
const actions = (l) => l.commands.filter((c) => c[0] !== "bar_buttons");

// Pushes a state through the real bar and waits for the page's report of it.
async function push(state) {
  const before = reports(await log()).length;
  await control("push", state);
  return reports(await logWhen((l) => reports(l).length > before)).at(-1)[1];
}

const STATE = {
  kind: "info", label: "", startedAt: 0, action: null, formulate: null,
  controls: false, paused: false, allow: false, offer: false, id: "",
};
const state = (over) => ({ ...STATE, ...over });

// What the page shows: the pill's classes, the label and the ids of the
// buttons that are laid out.
function shown() {
  return page.evaluate(() => ({
    classes: document.getElementById("pill").className,
    label: document.getElementById("label").textContent,
    clock: document.getElementById("clock").hidden ? null : document.getElementById("clock").textContent,
    buttons: [...document.querySelectorAll("#pill button")]
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => b.id),
    boxes: [...document.querySelectorAll("#pill button")]
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => { const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; }),
  }));
}

before(async () => {
  bridge = await startBridge();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await bridge?.close();
});

beforeEach(async () => {
  await control("reset");
  page = await browser.newPage({ viewport: { width: 760, height: 80 } });
  await page.addInitScript(bridge.initScript("overlay"));
  await page.clock.install({ time: new Date("2026-03-01T10:00:00Z") });
  await page.goto(`${bridge.base}/ui/overlay.html`);
});

afterEach(async () => {
  await page.close();
});

test("each state shows its classes and buttons and reports exactly those buttons", async () => {
  const cases = [
    [state({ kind: "rec", label: "Hört zu", id: "r1" }), "pill rec", []],
    [state({ kind: "rec", label: "Pausiert", paused: true, id: "r1" }), "pill rec paused", []],
    [state({ kind: "meeting", label: "Meeting", controls: true, id: "m1" }), "pill meeting with-controls",
     ["pause", "finish", "discard"]],
    [state({ kind: "work", label: "Schreibt …" }), "pill work", []],
    [state({ kind: "error", label: "Kein Ton" }), "pill error", []],
    [state({ kind: "rewrite", label: "Umgeschrieben" }), "pill rewrite", ["original"]],
    [state({ kind: "offer", label: "Anruf aufnehmen?", offer: true }), "pill offer with-controls",
     ["offer-start", "offer-notice", "offer-no"]],
    [state({ kind: "rec", label: "x", formulate: true, allow: true, id: "r1" }), "pill rec",
     ["allow", "formulate"]],
  ];
  for (const [s, classes, buttons] of cases) {
    // A meeting first, so every report shows up as a change of the list.
    await push(state({ kind: "meeting", controls: true, id: "m0" }));
    const sent = await push(s);
    const now = await shown();
    assert.equal(now.classes, classes, s.kind);
    assert.equal(now.label, s.label);
    assert.deepEqual(now.buttons, buttons, s.kind);
    assert.deepEqual(sent, now.boxes, s.kind);
    assert.deepEqual((await log()).rects, now.boxes);
    assert.equal(await page.evaluate(() => document.body.classList.contains("right")), s.kind === "offer");
  }
  // The rewrite caption comes from the real bar: no shortcut is set here.
  assert.equal(await page.textContent("#original"), "Original");
  assert.equal(await page.textContent("#formulate"), "✓ Ausformulieren");
});

test("a report measured before the window got its size is not stored over the one after", async () => {
  // The state is drawn in a window that has not got its size yet; its
  // report is slow to arrive, and the window meanwhile grows.
  await page.setViewportSize({ width: 300, height: 40 });
  let held;
  const caught = new Promise((resolve) => { held = resolve; });
  let first = true;
  await page.route("**/command", async (route) => {
    if (first && route.request().postData().includes('"bar_buttons"')) {
      first = false;
      held();
      await new Promise((r) => setTimeout(r, 500));
    }
    await route.continue();
  });
  const before = reports(await log()).length;
  await control("push", state({ kind: "offer", label: "?", offer: true }));
  await caught;
  await page.setViewportSize({ width: 760, height: 80 });
  const l = await logWhen((x) => reports(x).length >= before + 2);
  const now = await shown();
  assert.deepEqual(reports(l).at(-1)[1], now.boxes);
  assert.deepEqual(l.rects, now.boxes);
});

test("every button sends its command", async () => {
  // Each command is waited for: two requests under way may arrive in
  // either order.
  let sent = 0;
  const click = async (selector) => {
    await page.click(selector);
    sent += 1;
    await logWhen((x) => actions(x).length >= sent);
  };
  await push(state({ kind: "meeting", controls: true, id: "m1" }));
  await click("#pause");
  await click("#finish");
  await push(state({ kind: "meeting", controls: true, paused: true, id: "m1" }));
  assert.equal(await page.getAttribute("#pause", "title"), "Fortsetzen");
  assert.equal(await page.getAttribute("#pause", "aria-label"), "Fortsetzen");
  await click("#pause");
  await push(state({ kind: "offer", label: "?", offer: true }));
  await click("#offer-start");
  await click("#offer-notice");
  await click("#offer-no");
  await push(state({ kind: "rewrite", label: "Umgeschrieben" }));
  await click("#original");
  await push(state({ kind: "rec", formulate: false, allow: true, id: "r" }));
  await click("#formulate");
  await click("#allow");
  const l = await logWhen((x) => actions(x).length >= 9);
  assert.deepEqual(actions(l), [
    ["bar_control", "pause"], ["bar_control", "finish"], ["bar_control", "resume"],
    ["bar_control", "offer-start"], ["bar_control", "offer-notice"], ["bar_control", "offer-no"],
    ["use_original"], ["toggle_formulate"], ["bar_control", "allow"],
  ]);
});

test("discard asks on the bar and sends the id it asked about", async () => {
  await control("dictation", { id: "1700000000000-0000abcd" });
  await control("dictation-bar");
  await logWhen((l) => reports(l).length > 0);
  assert.deepEqual((await shown()).buttons, []);

  // The tray's discard item asks too; the real bar then cancels the dictation.
  let count = reports(await log()).length;
  await control("confirm");
  let l = await logWhen((x) => reports(x).length > count);
  let now = await shown();
  assert.equal(now.label, "Wirklich löschen?");
  assert.equal(now.clock, null);
  assert.deepEqual(now.buttons, ["confirm-yes", "confirm-no"]);
  assert.deepEqual(reports(l).at(-1)[1], now.boxes);

  // Five seconds without an answer bring the bar back.
  count = reports(l).length;
  await page.clock.fastForward(5000);
  l = await logWhen((x) => reports(x).length > count);
  assert.equal((await shown()).label, "Hört zu");
  assert.deepEqual(reports(l).at(-1)[1], []);

  // "Nein" ends it at once.
  await control("confirm");
  await page.click("#confirm-no");
  assert.equal((await shown()).label, "Hört zu");

  // Another recording's state drops the question.
  await control("confirm");
  await page.waitForSelector("#confirm-yes");
  await push(state({ kind: "rec", label: "B", id: "other" }));
  assert.equal((await shown()).label, "B");
  await push(state({ kind: "rec", label: "Hört zu", id: "1700000000000-0000abcd" }));

  await control("confirm");
  await page.click("#confirm-yes");
  l = await logWhen((x) => x.effects.length > 0);
  assert.deepEqual(actions(l), [["bar_control", "discard", "1700000000000-0000abcd"]]);
  assert.deepEqual(l.effects, ["cancel dictation"]);
});

test("the discard question is only asked while a recording is shown", async () => {
  await push(state({ kind: "info", label: "Hinweis" }));
  await control("confirm");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await shown()).label, "Hinweis");

  // An answer given for an older recording reaches nothing.
  await control("dictation", { id: "new" });
  await push(state({ kind: "meeting", controls: true, label: "M", id: "old" }));
  await page.click("#discard");
  await push(state({ kind: "meeting", controls: true, label: "M", id: "old" }));
  assert.equal((await shown()).label, "Wirklich löschen?");
  await page.click("#confirm-yes");
  const l = await logWhen((x) => actions(x).length > 0);
  assert.deepEqual(actions(l), [["bar_control", "discard", "old"]]);
  assert.deepEqual(l.effects, []);
});

test("the clock counts from startedAt and stands still while paused", async () => {
  // The page's time stands still, however slowly this machine runs.
  const now = Date.parse("2026-03-01T10:01:00Z");
  await page.clock.pauseAt(now);
  await push(state({ kind: "rec", startedAt: now - 65_000, id: "r" }));
  assert.equal((await shown()).clock, "1:05");
  await page.clock.fastForward(3_600_000);
  assert.equal((await shown()).clock, "1:01:05");
  await push(state({ kind: "rec", paused: true, startedAt: now + 3_600_000 - 10_000, id: "r" }));
  assert.equal((await shown()).clock, "0:10");
  await page.clock.fastForward(5_000);
  assert.equal((await shown()).clock, "0:10");
  await push(state({ kind: "meeting", controls: true, startedAt: now + 9_999_999, id: "m" }));
  assert.equal((await shown()).clock, "0:00");
  await push(state({ kind: "work", label: "Schreibt …" }));
  assert.equal((await shown()).clock, null);

  // It turns as each second begins, not up to a second later.
  const t = await page.evaluate(() => Date.now());
  await push(state({ kind: "rec", startedAt: t - 5_000, id: "r" }));
  await page.clock.runFor(990);
  assert.equal((await shown()).clock, "0:05");
  await page.clock.runFor(20);
  assert.equal((await shown()).clock, "0:06");
  await page.clock.runFor(1_000);
  assert.equal((await shown()).clock, "0:07");
});

test("the dot pulses down to 35 % and back every 1.1 s while recording, every 0.7 s while working", async () => {
  await page.clock.pauseAt(Date.parse("2026-03-01T10:01:00Z"));
  const opacity = () =>
    page.evaluate(() => Number(getComputedStyle(document.getElementById("dot")).opacity));
  // The opacities seen over `period` ms, looked at every 10 ms.
  async function over(period) {
    const seen = [];
    for (let t = 0; t < period; t += 10) {
      seen.push(await opacity());
      await page.clock.runFor(10);
    }
    return seen;
  }
  const round = (v) => Math.round(v * 100) / 100;
  for (const [s, period] of [[state({ kind: "rec", id: "r" }), 1100],
                             [state({ kind: "meeting", controls: true, id: "m" }), 1100],
                             [state({ kind: "work", label: "Schreibt …" }), 700]]) {
    await push(s);
    const seen = (await over(period)).map(round);
    assert.equal(Math.max(...seen), 1, s.kind);
    assert.equal(Math.min(...seen), 0.35, s.kind);
    // It begins at full opacity, is lowest just after halfway and has come
    // back after one period.
    assert.equal(seen[0], 1, s.kind);
    assert.equal(seen[Math.floor(seen.length / 2) + 2], 0.35, s.kind);
    assert.equal(round(await opacity()), 1, s.kind);
    // A few steps, not a smooth fade: each step draws the bar again.
    assert.ok(new Set(seen).size <= 8, `${s.kind}: ${[...new Set(seen)]}`);
  }

  // A new state of the same kind does not start the pulse again.
  await push(state({ kind: "rec", id: "r" }));
  await page.clock.runFor(550);
  await push(state({ kind: "rec", label: "Hört zu · E-Mail", id: "r" }));
  assert.equal(round(await opacity()), 0.35);

  // Paused and still states keep the dot still at full opacity.
  for (const s of [state({ kind: "rec", paused: true, id: "r" }), state({ kind: "info", label: "x" }),
                   state({ kind: "rewrite", label: "x" })]) {
    await push(s);
    assert.deepEqual(new Set((await over(1100)).map(round)), new Set([1]), s.kind);
  }
});

test("outside texts are shown as text", async () => {
  const hostile = `<img src=x onerror="window.__hit=1"><b>fett</b>`;
  await push(state({ kind: "rewrite", label: hostile }));
  await push(state({ kind: "error", label: hostile }));
  const seen = await page.evaluate(() => ({
    text: document.getElementById("label").textContent,
    elements: document.getElementById("label").children.length,
    hit: window.__hit === 1,
  }));
  assert.deepEqual(seen, { text: hostile, elements: 0, hit: false });
});

test("the stand-in refuses other sites and requests without the token", async () => {
  const cases = [
    [{ "X-Palvorin-Token": bridge.token, Origin: "http://evil.example" }, 403],
    [{ "X-Palvorin-Token": "wrong" }, 403],
    [{ "X-Palvorin-Token": bridge.token }, 200],
  ];
  for (const [headers, status] of cases) {
    const r = await fetch(`${bridge.base}/control/log`, { headers });
    assert.equal(r.status, status, JSON.stringify(headers));
  }
});
