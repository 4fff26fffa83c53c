// The main window's page in headless Chromium, served with the program's
// content policy. SCRIPTED REPLIES: the commands are answered inside the
// page by a stand-in for the web view's message channel (below) that keeps
// a state and the settings saved into it; the tests read every command the
// page sent from its log.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const uiDir = process.env.PALVORIN_UI_DIR || path.resolve(import.meta.dirname, "../../ui");
const chromiumPath = process.env.PALVORIN_CHROMIUM || "/usr/bin/chromium";
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc:";
const TYPES = { html: "text/html", js: "text/javascript", css: "text/css", png: "image/png" };

let server, base, browser, page, errors;

const SETTINGS = {
  hotkey: "Control+Alt+Space", language: "de-CH", smooth: true, tone: "auto", fixups: "",
  ignoredWords: [], history: true, sounds: true, duckMusic: true, mic: "", archiveDays: 0, swiss: true,
  detectMeetings: true, domains: [], meetingTemplate: "", snippets: [],
};
const STATE = {
  settings: SETTINGS, history: [], pending: [], meetingStarted: null, archivePath: "/a", mayPaste: true,
  autostart: false, hotkeyLabel: "Strg+Alt+Leertaste", hotkeyProblem: null, defaultHotkey: "Control+Alt+Space",
  isMac: false, version: "1.3.10",
  swiss: { region: true, offered: true, available: true, shown: false, only: true },
  review: { firstOkAt: 0, ok: 0, lastErrorAt: 0, lastOk: false }, teamSnippets: [], whiteLabel: true,
};
const ACCOUNT = { available: true, email: null, relogin: null, team: null };

// Runs in the page before the bridge: the message channel of the web view.
function channel() {
  const fixed = JSON.parse(sessionStorage.getItem("script") || "{}");
  const s = { state: fixed.state, replies: fixed.replies || {}, log: [] };
  window.__script = s;
  window.webkit = { messageHandlers: { palvorin: { postMessage(message) {
    const { cmd, args } = JSON.parse(message);
    s.log.push([cmd, args]);
    let reply = s.replies[cmd];
    if (cmd === "get_state") reply = s.state;
    if (cmd === "save_settings" && !(reply && reply.error)) {
      s.state.settings = args.settings;
      reply = null;
    }
    if (reply && reply.error !== undefined) return Promise.reject(new Error(reply.error));
    return Promise.resolve(JSON.stringify(reply === undefined ? null : reply));
  } } } };
}

// Opens the page with this state and these replies (command → value or
// {error}); `reload` keeps the page's local storage.
async function open(over = {}, replies = {}, { reload = false } = {}) {
  const state = { ...structuredClone(STATE), ...over, settings: { ...SETTINGS, ...(over.settings || {}) } };
  const script = { state, replies: { account_state: ACCOUNT, list_mics: { list: [], auto: null }, word_suggestions: [], meeting_notice: "", ...replies } };
  if (!reload) {
    await page.goto(`${base}/blank`);
    await page.evaluate(() => localStorage.clear());
  }
  await page.evaluate((s) => sessionStorage.setItem("script", JSON.stringify(s)), script);
  await page.goto(`${base}/`);
  await waitFor(() => sent("get_state").length > 0 && sent("account_state").length > 0);
  await page.waitForTimeout(50);
}

const log = () => page.evaluate(() => window.__script.log);
const sentNow = async (cmd) => (await log()).filter((c) => c[0] === cmd).map((c) => c[1]);
let lastLog = [];
function sent(cmd) {
  return lastLog.filter((c) => c[0] === cmd).map((c) => c[1]);
}
async function waitFor(ready) {
  for (let i = 0; i < 200; ++i) {
    lastLog = await log();
    if (ready()) return;
    await page.waitForTimeout(10);
  }
  assert.fail(`never ready: ${JSON.stringify(lastLog)}`);
}
const script = (fn, arg) => page.evaluate(fn, arg);
const text = (selector) => page.textContent(selector);
const visible = (selector) => page.isVisible(selector);
const toastText = async () => ((await visible("#toast")) ? text("#toast") : null);

before(async () => {
  server = http.createServer((q, r) => {
    const p = q.url === "/" ? "index.html" : q.url.slice(1);
    if (p === "blank") {
      r.writeHead(200, { "Content-Type": "text/html" });
      r.end(`<!doctype html><link rel="icon" href="icon.png">`);
      return;
    }
    try {
      const body = readFileSync(path.join(uiDir, path.basename(p)));
      r.writeHead(200, { "Content-Type": TYPES[p.split(".").pop()] || "text/plain", "Content-Security-Policy": POLICY });
      r.end(body);
    } catch {
      r.writeHead(404);
      r.end();
    }
  }).listen(0, "127.0.0.1");
  await new Promise((r) => server.once("listening", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: chromiumPath });
  page = await browser.newPage();
  await page.addInitScript(channel);
  await page.addInitScript({ path: path.join(uiDir, "bridge.js") });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && !m.text().includes("favicon") && errors.push(m.text()));
});
after(async () => {
  await browser?.close();
  server?.close();
});
beforeEach(() => {
  errors = [];
});

test("shortcut capture", async () => {
  const cases = [
    { keys: "Control+Alt+Space", saved: "Control+Alt+Space" },
    { keys: "F5", saved: "F5" },
    { keys: "Alt+KeyA", saved: "Alt+KeyA" },
    { keys: "Meta+Shift+Alt+Control+KeyK", saved: "Control+Alt+Shift+Super+KeyK" },
    { keys: "KeyA", saved: null, caption: "Bitte mit Strg, Alt oder Umschalt" },
    { keys: "Shift", saved: null, caption: "Jetzt drücken …" },
    { keys: "Escape", saved: null, caption: "Strg+Alt+Leertaste", ended: true },
  ];
  for (const c of cases) {
    await open();
    await page.click("#hotkey");
    assert.equal(await text("#hotkey"), "Jetzt drücken …", c.keys);
    await page.keyboard.press(c.keys);
    if (c.saved) {
      await waitFor(() => sent("save_settings").length === 1 && sent("get_state").length === 2);
      assert.equal(sent("save_settings")[0].settings.hotkey, c.saved, c.keys);
      assert.deepEqual(sent("pause_hotkey"), [{ pause: true }, { pause: false }], c.keys);
      await waitFor(() => true);
      assert.equal(await toastText(), "Tastenkürzel gespeichert", c.keys);
    } else {
      await page.waitForTimeout(50);
      lastLog = await log();
      assert.equal(sent("save_settings").length, 0, c.keys);
      assert.equal(await text("#hotkey"), c.caption, c.keys);
      assert.deepEqual(sent("pause_hotkey"), c.ended ? [{ pause: true }, { pause: false }] : [{ pause: true }], c.keys);
    }
  }
  // A stored shortcut with a problem starts the capture by itself, once.
  await open({ hotkeyProblem: "Kürzel <b>belegt</b>" });
  assert.equal(await text("#hotkey"), "Jetzt drücken …");
  assert.equal(await text("#hotkey-problem"), "Kürzel <b>belegt</b>");
  assert.equal(await text("#howto"), "Wähl unten ein neues Tastenkürzel.");
  await page.keyboard.press("Escape");
  await script(() => window.__palvorinEvent("changed", "null"));
  await waitFor(() => sent("get_state").length === 2);
  assert.equal(await text("#hotkey"), "Kürzel wählen");
  assert.deepEqual(sent("pause_hotkey"), [{ pause: true }, { pause: false }]);
  assert.deepEqual(errors, []);
});

test("toast lasts max(1800, 60 per character) ms", async () => {
  for (const [length, lasts] of [[10, 1800], [50, 3000]]) {
    await open();
    const line = "x".repeat(length);
    await script((reply) => {
      window.__script.replies.open_archive = { error: reply };
      // The page's own clock measures how long the toast is shown.
      const toast = document.getElementById("toast");
      new MutationObserver(() => {
        if (!toast.hidden && toast.textContent === reply) window.__shownAt = performance.now();
        if (toast.hidden && window.__shownAt !== undefined) window.__shownFor = performance.now() - window.__shownAt;
      }).observe(toast, { attributes: true, childList: true });
    }, line);
    await page.click("#open-archive");
    await page.waitForFunction(() => window.__shownFor !== undefined, null, { timeout: 6000 });
    const shown = await script(() => window.__shownFor);
    // A timer never fires early; a busy machine may make it late.
    assert.ok(shown >= lasts - 5 && shown < lasts + 400, `${length} characters: ${shown} ms`);
  }
});

test("every control saves the whole merged settings; a failed save reloads", async () => {
  const controls = [
    ["#smooth", "check", { smooth: false }],
    ["#tone", "select", { tone: "formal" }],
    ["#sounds", "check", { sounds: false }],
    ["#duckMusic", "check", { duckMusic: false }],
    ["#archiveDays", "select", { archiveDays: 90 }],
    ["#history", "check", { history: false }],
  ];
  for (const [selector, how, change] of controls) {
    await open({ settings: { fixups: "Muller => Müller" } });
    if (selector === "#history") await page.click("[data-tab=verlauf]");
    const value = Object.values(change)[0];
    if (how === "check") await page.click(selector);
    else await page.selectOption(selector, String(value));
    await waitFor(() => sent("save_settings").length === 1);
    assert.deepEqual(sent("save_settings")[0].settings, { ...SETTINGS, fixups: "Muller => Müller", ...change }, selector);
    assert.deepEqual(Object.keys(sent("save_settings")[0].settings), Object.keys(SETTINGS), selector);
  }
  await open({}, { save_settings: { error: "Einstellungen ließen sich nicht speichern." } });
  await page.click("#sounds");
  await waitFor(() => sent("get_state").length === 2);
  assert.equal(await toastText(), "Einstellungen ließen sich nicht speichern.");
  assert.equal(await page.isChecked("#sounds"), true);
});

test("own words", async () => {
  const cases = [
    // [fixups, wrong, word, toast, fixups afterwards]
    [" => x\nMüller", "", "Huber", "«Huber» gemerkt", " => x\nMüller\nHuber"],
    [" => x\nMüller", "Muller", "Müller", "«Müller» gemerkt", " => x\nMüller\nMuller => Müller"],
    ["Müller", "", "müller", "Steht schon drin", null],
    ["Strasse", "", "STRASSE", "Steht schon drin", null],
    ["Straße", "", "STRASSE", "Steht schon drin", null],
    ["Muller => Müller", "Muller", "MÜLLER", "Steht schon drin", null],
    ["", "", "   ", "Erst ein Wort eintippen", null],
  ];
  for (const [fixups, wrong, word, toast, afterwards] of cases) {
    await open({ settings: { fixups } });
    if (wrong) {
      await page.click("#word-wrong-toggle");
      assert.equal(await text("#word-wrong-toggle"), "Doch nicht");
      await page.fill("#word-wrong", wrong);
    }
    await page.fill("#word-new", word);
    await page.press("#word-new", "Enter");
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await toastText(), toast, word);
    lastLog = await log();
    assert.deepEqual(sent("save_settings").map((a) => a.settings.fixups), afterwards === null ? [] : [afterwards], word);
  }
  // Lines without a misspelt form are never shown and survive a removal.
  await open({ settings: { fixups: " => x\nWeg =>\nMuller => Müller" } });
  assert.deepEqual(await page.$$eval("#words .chip", (c) => c.map((n) => n.firstChild.textContent + "|" + n.textContent)),
    ["Weg →|Weg → (weg)×", "Muller →|Muller → Müller×"]);
  await page.click("#words .chip:first-child .chip-x");
  await waitFor(() => sent("save_settings").length === 1);
  assert.equal(sent("save_settings")[0].settings.fixups, " => x\nMuller => Müller");
  await open({ settings: { fixups: " => x" } });
  assert.equal(await visible("#words-empty"), true);
});

test("snippets: keys, duplicates and the limit", async () => {
  const cases = [
    ["  Mit   freundlichen\tGrüssen ", "Text\r\nzwei ", null, { cue: "Mit freundlichen Grüssen", text: "Text\nzwei" }],
    ["MFG", "x", "Dieses Stichwort gibt es schon", null],
    ["m.f-g!", "x", "Dieses Stichwort gibt es schon", null],
    ["Gruß", "x", "Dieses Stichwort gibt es schon", null],
    ["?!", "x", "Erst ein Stichwort eintippen", null],
    ["neu", "  ", "Erst den Text eintippen", null],
  ];
  for (const [cue, body, toast, stored] of cases) {
    await open({ settings: { snippets: [{ cue: "mfg", text: "a" }, { cue: "gruss", text: "b" }] } });
    await page.click("#snippet-add");
    await page.fill("#snippet-cue", cue);
    await page.fill("#snippet-text", body);
    await page.click("#snippet-save");
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    lastLog = await log();
    if (stored) {
      assert.deepEqual(sent("save_settings")[0].settings.snippets.at(-1), stored);
      assert.equal(await toastText(), `«${stored.cue}» gemerkt`);
    } else {
      assert.equal(await toastText(), toast, cue);
      assert.equal(sent("save_settings").length, 0, cue);
    }
  }
  const hundred = Array.from({ length: 100 }, (_, i) => ({ cue: `k${i}`, text: "t" }));
  await open({ settings: { snippets: hundred } });
  await page.click("#snippet-add");
  assert.equal(await toastText(), "Mehr als 100 Bausteine gehen nicht");
  assert.equal(await visible("#snippet-form"), false);
});

test("first steps stay dismissed across a reload", async () => {
  await open();
  assert.equal(await visible("#first-steps"), true);
  assert.equal(await text("#first-steps .hk"), "Strg+Alt+Leertaste");
  await page.click("#first-steps-done");
  assert.equal(await visible("#first-steps"), false);
  await open({}, {}, { reload: true });
  assert.equal(await visible("#first-steps"), false);
  await open({ history: [{ at: 1, text: "t" }] });
  assert.equal(await visible("#first-steps"), false);
});

test("pending banner and refused card", async () => {
  const at = new Date(2025, 2, 4, 9, 5).getTime();
  const waiting = (id, error) => ({ id, createdAt: at, seconds: 10, error, failed: false });
  for (const [pending, line] of [
    [[waiting("a", "Kein Netz.")], "Ein Diktat wartet auf den Server. Die Aufnahme ist gespeichert. Kein Netz."],
    [[waiting("a", "Kein Netz."), waiting("b", null)], "2 Diktate warten auf den Server. Die Aufnahme ist gespeichert. Kein Netz."],
  ]) {
    await open({ pending });
    assert.equal(await text("#pending-text"), line);
    assert.equal(await visible("#refused"), false);
  }
  await open({ pending: [{ id: "r", createdAt: at, seconds: 150, error: "<b>Nein</b>", failed: true }] },
    { keep_audio: "aufnahme.wav", retry_recording: null });
  await page.click("[data-tab=verlauf]");
  assert.equal(await visible("#pending-banner"), false);
  assert.equal(await text("#refused-list .label"), "4.3.2025, 09:05 · 3 Min.<b>Nein</b>");
  await page.click("text=Datei behalten");
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(), "Gesichert: aufnahme.wav");
  await page.click("#refused-list >> text=Nochmal versuchen");
  await waitFor(() => sent("get_state").length === 2);
  assert.deepEqual(sent("retry_recording"), [{ id: "r" }]);
  assert.equal(await toastText(), "Wird versucht …");
});

test("account tab", async () => {
  // Offline card.
  await open({}, { account_state: { error: "" } });
  await page.click("[data-tab=konto]");
  assert.equal(await text("#account-offline-error"), "Gerade keine Verbindung zum Server.");
  // Sign-in: address and code rules.
  await open({}, { account_login: "req-1", account_verify: { email: "a@b.ch" } });
  await page.click("[data-tab=konto]");
  for (const bad of ["a@b", "@b.ch", "a@@b.ch", "a b@c.ch", "a@.ch", "a@b."]) {
    await page.fill("#login-email", bad);
    await page.click("#login-send");
    assert.equal(await toastText(), "Bitte eine E-Mail-Adresse eingeben", bad);
  }
  await page.fill("#login-email", "a@b.ch");
  await page.press("#login-email", "Enter");
  await page.waitForFunction(() => !document.getElementById("code-row").hidden);
  assert.equal(await text("#login-line"), "Der Code ist unterwegs an a@b.ch. Schau in dein Postfach (auch im Spam) und gib ihn hier ein.");
  assert.equal(await text("#login-send"), "Neuen Code schicken");
  await page.fill("#login-code", "12345");
  await page.click("#login-verify");
  assert.equal(await toastText(), "Der Code hat sechs Ziffern");
  await page.fill("#login-code", "123 456");
  await page.click("#login-verify");
  await waitFor(() => sent("account_verify").length === 1);
  assert.deepEqual(sent("account_verify"), [{ requestId: "req-1", code: "123456" }]);
  // Relogin, team roles.
  await open({}, { account_state: { ...ACCOUNT, relogin: "alt@praxis.ch" } });
  await page.click("[data-tab=konto]");
  assert.equal(await page.inputValue("#login-email"), "alt@praxis.ch");
  assert.equal(await visible("#relogin"), true);
  for (const [team, caption] of [
    [{ name: "N", invited: true, role: "member" }, "Einladung ansehen"],
    [{ name: "N", invited: false, role: "owner" }, "Team verwalten"],
    [{ name: "N", invited: false, role: "admin" }, "Team verwalten"],
    [{ name: "N", invited: false, role: "member" }, "Ansehen"],
  ]) {
    await open({}, { account_state: { ...ACCOUNT, email: "a@b.ch", team } });
    await page.click("[data-tab=konto]");
    assert.equal(await text("#team-open"), caption);
    assert.equal(await text("#team-name"), "Team «N»");
    assert.equal(await visible("#signin"), false);
  }
});

test("help tab", async () => {
  await open({}, { account_state: { ...ACCOUNT, email: "a@b.ch" }, send_support: "T-42" });
  await page.click("[data-tab=verlauf]");
  await page.click("[data-tab=hilfe]");
  assert.equal(await page.inputValue("#support-email"), "a@b.ch");
  assert.equal(await page.isDisabled("#support-send"), true);
  await page.click("[data-category=wunsch]");
  await page.fill("#support-text", " a b ");
  assert.equal(await page.isDisabled("#support-send"), true);
  assert.equal(await visible("#support-wait"), true);
  await page.fill("#support-text", "abc");
  assert.equal(await page.isDisabled("#support-send"), false);
  await page.click("#support-send");
  await page.waitForFunction(() => !document.getElementById("support-done").hidden);
  assert.equal(await text("#support-thanks"), "Danke, dein Anliegen T-42 ist angekommen. Die Bestätigung kommt gleich per Mail.");
  assert.deepEqual(await sentNow("send_support"), [{ category: "wunsch", text: "abc", email: "a@b.ch" }]);
  await page.click("#support-finish");
  assert.equal(await visible("#panel-verlauf"), true);
  // A failure without text names the support address.
  await open({}, { send_support: { error: "" } });
  await page.click("[data-tab=hilfe]");
  await page.click("[data-category=fehler]");
  await page.fill("#support-text", "geht nicht");
  await page.click("#support-send");
  await page.waitForFunction(() => !document.getElementById("support-error").hidden);
  assert.match(await text("#support-error"), /^Senden hat nicht geklappt\. Bitte später nochmal oder schreib an \S+@\S+$/);
});

test("outside text is shown as text", async () => {
  const hostile = `<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>"'&amp;`;
  await open({
    settings: { fixups: `${hostile} => ${hostile}`, snippets: [{ cue: hostile, text: hostile }], mic: hostile },
    history: [{ at: 1, text: hostile, original: hostile }],
    pending: [{ id: "p", createdAt: 1, seconds: 1, error: hostile, failed: false }, { id: "f", createdAt: 1, seconds: 1, error: hostile, failed: true }],
    teamSnippets: [{ cue: hostile, text: hostile }], hotkeyLabel: hostile, version: hostile,
  }, {
    word_suggestions: [hostile],
    account_state: { ...ACCOUNT, email: hostile, team: { name: hostile, invited: false, role: "member" } },
  });
  for (const tab of ["einstellungen", "verlauf", "konto", "hilfe"]) await page.click(`[data-tab=${tab}]`);
  assert.equal(await script(() => document.querySelectorAll("main img:not(.logo), main script").length), 0);
  assert.equal(await script(() => window.__hit), undefined);
  const body = await script(() => document.body.textContent);
  assert.ok(body.split(hostile).length - 1 >= 12, body);
  assert.deepEqual(errors, []);
});
