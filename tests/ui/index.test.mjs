// The main window's page in headless Chromium, against the program's own
// command bodies behind the test bridge, over a data folder each test fills
// and a fake of the maker's service each test scripts (`service` below).
// The update check runs for real over a scripted updater (`feed` below).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startBridge, launchChromium } from "./bridge_client.mjs";

let bridge, browser, context, page, errors;

const SETTINGS = {
  hotkey: "Control+Alt+Space", language: "de-CH", smooth: true, tone: "auto", fixups: "",
  ignoredWords: [], history: true, sounds: true, duckMusic: true, mic: "", archiveDays: 0, swiss: true,
  detectMeetings: true, domains: [], meetingTemplate: "", snippets: [],
};
// settings.json as a folder: the program cannot replace it.
const UNWRITABLE = "unwritable";

const data = (...parts) => path.join(bridge.data, ...parts);
const onDisk = () => JSON.parse(readFileSync(data("settings.json"), "utf8"));

// A 16 kHz mono WAV file of `samples` quiet samples.
function wav(samples) {
  const out = Buffer.alloc(44 + 2 * samples);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + 2 * samples, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(16000, 24);
  out.writeUInt32LE(32000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; ++i) out.writeInt16LE(i % 2 ? 300 : -300, 44 + 2 * i);
  return out;
}

// The data folder as a test wants it: settings.json with these members over
// the defaults, history.json, team-snippets.json and dictations waiting in
// the recordings folder ({id, createdAt, seconds, error, failed}).
function prepare({ settings = {}, history, teamSnippets, recordings = [] }) {
  for (const name of readdirSync(bridge.data)) rmSync(data(name), { recursive: true, force: true });
  if (settings === UNWRITABLE) mkdirSync(data("settings.json", "inside"), { recursive: true });
  else writeFileSync(data("settings.json"), JSON.stringify({ ...SETTINGS, ...settings }, null, 2));
  if (history) writeFileSync(data("history.json"), JSON.stringify(history));
  if (teamSnippets) writeFileSync(data("team-snippets.json"), JSON.stringify(teamSnippets));
  for (const { id, createdAt, seconds, error, failed } of recordings) {
    mkdirSync(data("recordings", id), { recursive: true });
    writeFileSync(data("recordings", id, "meta.json"),
      JSON.stringify({ id, kind: "dictation", state: "pending", createdAt, error, failed }));
    writeFileSync(data("recordings", id, "segments.txt"), `0 ${seconds}\n`);
    writeFileSync(data("recordings", id, "seg-00000.wav"), wav(1600));
  }
}

// Starts the program over this data folder (other programs holding the
// shortcuts in `taken`), with these scripted replies, these answers of the
// service ([method, path, status, body]) and this installation record
// ({email, relogin}; none: not registered yet), and opens the page in a fresh
// browser profile.
async function open(fixture = {}, { scripted = {}, taken = [], service = [], install } = {}) {
  prepare(fixture);
  await bridge.control("reset");
  await bridge.control("start", { taken });
  await bridge.control("script", scripted);
  for (const answer of service) await serve(...answer);
  if (install) await bridge.control("install", install);
  await context?.close();
  context = await browser.newContext();
  page = await context.newPage();
  bridge.explainWaits(page);
  errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && !m.text().includes("favicon") && errors.push(m.text()));
  await page.addInitScript(bridge.initScript("main"));
  await page.goto(`${bridge.base}/ui/index.html`);
  await loaded();
}

// Waits for the first state, the microphone list and the account.
async function loaded() {
  await page.waitForFunction(() => document.getElementById("mic").options.length > 0);
  await until((l) => l.sent.some((c) => c[0] === "account_state"));
  await page.waitForTimeout(50);
}

const until = (ready) => bridge.logWhen(ready);
const sent = async (cmd) => (await bridge.log()).sent.filter((c) => c[0] === cmd).map((c) => c[1]);
const untilSent = (cmd, count) => until((l) => l.sent.filter((c) => c[0] === cmd).length >= count);
const text = (selector) => page.textContent(selector);
const visible = (selector) => page.isVisible(selector);
const toastText = async () => ((await visible("#toast")) ? text("#toast") : null);
const toastShown = () => page.waitForFunction(() => !document.getElementById("toast").hidden);
const scripted = (replies) => bridge.control("script", replies);
// Waits until the page has had every `cmd` it sent answered, so that a
// changed answer of the service reaches only the ones it sends later.
const settled = (cmd) => page.waitForFunction((c) =>
  window.__palvorinAsked.filter((m) => m.cmd === c).length === window.__palvorinAnswered.filter((a) => a.cmd === c).length, cmd);
// The arguments of `cmd` in the order the page sent them.
const pageSent = (cmd) => page.evaluate((c) => window.__palvorinAsked.filter((m) => m.cmd === c).map((m) => m.args), cmd);
// The update feed's answers in turn: a version, null (nothing newer) or "!<error>".
const feed = (checks) => bridge.control("updates", { checks });
const untilEffects = (count) => until((l) => l.effects.length >= count).then((l) => l.effects);
// The fake service answers method + path with this status and JSON body from now on.
const serve = (method, path, status, body) =>
  bridge.control("service", { method, path, replies: [{ status, body: JSON.stringify(body) }] });
// The bodies of the requests the service got for method + path, parsed.
const asked = async (method, path) =>
  (await bridge.log()).service.filter((r) => r[0] === method && r[1] === path).map((r) => (r[2] ? JSON.parse(r[2]) : null));
// The stored installation record (the plain store of the bridge's data folder).
const installRecord = () => (existsSync(data("install.json")) ? JSON.parse(readFileSync(data("install.json"), "utf8")) : null);

before(async () => {
  bridge = await startBridge();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await bridge?.close();
});

test("shortcut capture", async () => {
  const cases = [
    // The page sends the modifiers in its order; the program stores a new
    // shortcut in its canonical form.
    { keys: "Control+Alt+Space", saved: "Control+Alt+Space", stored: "Control+Alt+Space", label: "Strg+Alt+Leertaste" },
    { keys: "F5", saved: "F5", stored: "F5", label: "F5" },
    { keys: "Alt+KeyA", saved: "Alt+KeyA", stored: "alt+KeyA", label: "Alt+A" },
    { keys: "Meta+Shift+Alt+Control+KeyK", saved: "Control+Alt+Shift+Super+KeyK",
      stored: "shift+control+alt+super+KeyK", label: "Strg+Alt+Umschalt+Win+K" },
    { keys: "KeyA", caption: "Bitte mit Strg, Alt oder Umschalt" },
    { keys: "Shift", caption: "Jetzt drücken …" },
    { keys: "Escape", caption: "Strg+Alt+Leertaste", ended: true },
  ];
  for (const c of cases) {
    await open();
    await page.click("#hotkey");
    assert.equal(await text("#hotkey"), "Jetzt drücken …", c.keys);
    await page.keyboard.press(c.keys);
    if (c.saved) {
      await toastShown();
      assert.equal(await toastText(), "Tastenkürzel gespeichert", c.keys);
      assert.deepEqual((await sent("save_settings")).map((a) => a.settings.hotkey), [c.saved], c.keys);
      assert.equal(onDisk().hotkey, c.stored, c.keys);
      // The page's commands reach the program each on its own request: the
      // end of the pause may be logged after the save it was sent before,
      // and on a busy machine even before the pause's start.
      await untilSent("pause_hotkey", 2);
      assert.deepEqual(await pageSent("pause_hotkey"), [{ pause: true }, { pause: false }], c.keys);
      assert.equal(await sent("get_state").then((s) => s.length), 2, c.keys);
      assert.equal(await text("#hotkey"), c.label, c.keys);
      assert.equal(await text("#howto"), `${c.label} drücken, sprechen, fertig.`, c.keys);
    } else {
      await page.waitForTimeout(100);
      assert.equal(await text("#hotkey"), c.caption, c.keys);
      assert.equal(onDisk().hotkey, "Control+Alt+Space", c.keys);
      await untilSent("pause_hotkey", c.ended ? 2 : 1);
      assert.deepEqual(await pageSent("pause_hotkey"), c.ended ? [{ pause: true }, { pause: false }] : [{ pause: true }], c.keys);
    }
  }
  // A stored shortcut that another program holds: the capture starts by
  // itself, once per page life.
  await open({ settings: { hotkey: "Control+Alt+KeyT" } }, { taken: ["Control+Alt+KeyT"] });
  assert.equal(await text("#hotkey"), "Jetzt drücken …");
  assert.equal(await text("#hotkey-problem"), "Strg+Alt+T benutzt schon ein anderes Programm. Bitte ein anderes wählen.");
  assert.equal(await text("#howto"), "Wähl unten ein neues Tastenkürzel.");
  await page.keyboard.press("Escape");
  await page.evaluate(() => window.__palvorinEvent("changed", "null"));
  await untilSent("get_state", 2);
  await page.waitForTimeout(100);
  assert.equal(await text("#hotkey"), "Kürzel wählen");
  await untilSent("pause_hotkey", 2);
  assert.deepEqual(await pageSent("pause_hotkey"), [{ pause: true }, { pause: false }]);
  // A new one mends it.
  await page.click("#hotkey");
  await page.keyboard.press("Control+Alt+KeyK");
  await toastShown();
  assert.equal(await visible("#hotkey-problem"), false);
  assert.equal(await text("#hotkey"), "Strg+Alt+K");
  assert.deepEqual(errors, []);
});

test("a toast stays max(1800, 60 per character) ms", async () => {
  const cases = [
    // [what shows it, its text, how long]
    ["failed sign-out", "Kein Netz.", 1800, async () => {
      await serve("GET", "/v1/account", 200, { email: "a@b.ch" });
      await serve("POST", "/v1/account/logout", 503, { message: "Kein Netz." });
      await page.click("[data-tab=konto]");
      await page.click("#logout");
    }],
    ["own word of 40 letters", `«${"x".repeat(40)}» gemerkt`, 3000, async () => {
      await page.fill("#word-new", "x".repeat(40));
      await page.click("#word-add");
    }],
  ];
  for (const [what, line, lasts, show] of cases) {
    await open();
    assert.equal([...line].length, lasts === 1800 ? 10 : 50);
    // The page's own clock measures how long the toast is shown.
    await page.evaluate((expected) => {
      const toast = document.getElementById("toast");
      new MutationObserver(() => {
        if (!toast.hidden && toast.textContent === expected) window.__shownAt = performance.now();
        if (toast.hidden && window.__shownAt !== undefined) window.__shownFor = performance.now() - window.__shownAt;
      }).observe(toast, { attributes: true, childList: true });
    }, line);
    await show();
    await page.waitForFunction(() => window.__shownFor !== undefined, null, { timeout: 6000 });
    const shown = await page.evaluate(() => window.__shownFor);
    // A timer never fires early; a busy machine may make it late.
    assert.ok(shown >= lasts - 5 && shown < lasts + 400, `${what}: ${shown} ms`);
  }
});

test("every control saves the whole merged settings; a failed save reloads", async () => {
  const kept = { fixups: " => x\nMuller => Müller", snippets: [{ cue: "mfg", text: "Grüsse" }] };
  const controls = [
    ["#smooth", "check", { smooth: false }],
    ["#tone", "select", { tone: "formal" }],
    ["#sounds", "check", { sounds: false }],
    ["#duckMusic", "check", { duckMusic: false }],
    ["#archiveDays", "select", { archiveDays: 90 }],
    ["#mic", "select", { mic: "AirPods Freisprechen" }],
    ["#history", "check", { history: false }],
  ];
  for (const [selector, how, change] of controls) {
    await open({ settings: kept });
    if (selector === "#history") await page.click("[data-tab=verlauf]");
    const value = Object.values(change)[0];
    if (how === "check") await page.click(selector);
    else await page.selectOption(selector, String(value));
    await untilSent("save_settings", 1);
    const expected = { ...SETTINGS, ...kept, ...change };
    await page.waitForTimeout(100);
    assert.deepEqual(onDisk(), expected, selector);
    assert.deepEqual(Object.keys(onDisk()), Object.keys(SETTINGS), selector);
    // What the program holds now is what the page shows after a reload.
    await page.reload();
    await loaded();
    if (selector === "#smooth") assert.equal(await visible("#tone-row"), false);
    if (how === "check") assert.equal(await page.isChecked(selector), value, selector);
    else assert.equal(await page.inputValue(selector), String(value), selector);
  }
  assert.equal(await text("#history-empty"), "Der Verlauf ist aus. Neue Diktate erscheinen hier nicht.");
  assert.equal(await visible("#suggest-off"), true);

  // Two changes at once both land.
  await open();
  await page.evaluate(() => ["sounds", "duckMusic"].forEach((id) => document.getElementById(id).click()));
  await untilSent("save_settings", 2);
  await page.waitForTimeout(100);
  assert.deepEqual([onDisk().sounds, onDisk().duckMusic], [false, false]);

  // Start at login is no setting: the switch shows what the program answers.
  await open();
  await page.click("#autostart");
  await untilSent("set_autostart", 1);
  await page.reload();
  await loaded();
  assert.equal(await page.isChecked("#autostart"), true);

  const failures = [
    // [fixture, taken, action, toast, check afterwards]
    [{ settings: UNWRITABLE }, [], () => page.click("#sounds"), "Konnte nicht speichern.",
      async () => assert.equal(await page.isChecked("#sounds"), true)],
    [{}, ["Control+Alt+KeyT"], async () => {
      await page.click("#hotkey");
      await page.keyboard.press("Control+Alt+KeyT");
    }, "Strg+Alt+T benutzt schon ein anderes Programm. Bitte ein anderes wählen.",
    async () => assert.equal(onDisk().hotkey, "Control+Alt+Space")],
  ];
  for (const [fixture, taken, action, toast, check] of failures) {
    await open(fixture, { taken });
    await action();
    await untilSent("get_state", 2);
    await page.waitForTimeout(100);
    assert.equal(await toastText(), toast);
    assert.equal(await text("#hotkey"), "Strg+Alt+Leertaste");
    await check();
  }
});

test("the microphone choice", async () => {
  const cases = [
    // [stored, options, hint starts with]
    ["", ["Automatisch (Mikrofon (Realtek))", "Mikrofon (Realtek)", "AirPods Freisprechen (Bluetooth)"], "Automatisch:"],
    ["AirPods Freisprechen", null, "Bluetooth-Mikrofon:"],
    ["USB-Mikro", ["Automatisch (Mikrofon (Realtek))", "Mikrofon (Realtek)", "AirPods Freisprechen (Bluetooth)",
      "USB-Mikro (nicht verbunden)"], "Automatisch:"],
  ];
  for (const [mic, options, hint] of cases) {
    await open({ settings: { mic } });
    if (options) assert.deepEqual(await page.$$eval("#mic option", (o) => o.map((n) => n.textContent)), options);
    assert.equal(await page.inputValue("#mic"), mic);
    assert.ok((await text("#mic-hint")).startsWith(hint), mic);
  }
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
    await toastShown();
    assert.equal(await toastText(), toast, word);
    await page.waitForTimeout(50);
    assert.equal(onDisk().fixups, afterwards ?? fixups, word);
  }
  // Lines without a misspelt form are never shown and survive a removal.
  await open({ settings: { fixups: " => x\nWeg =>\nMuller => Müller" } });
  assert.deepEqual(await page.$$eval("#words .chip", (c) => c.map((n) => n.textContent)),
    ["Weg → (weg)×", "Muller → Müller×"]);
  await page.click("#words .chip:first-child .chip-x");
  await untilSent("save_settings", 1);
  await page.waitForTimeout(50);
  assert.equal(onDisk().fixups, " => x\nMuller => Müller");
  assert.equal(await page.$$eval("#words .chip", (c) => c.length), 1);
  await open({ settings: { fixups: " => x" } });
  assert.equal(await visible("#words-empty"), true);

  // Suggestions come from the history: adding one, and ignoring one.
  const history = [1, 2].map((at) => ({ at, text: `Heute mit Frau Brändli und Herrn Zgraggen gesprochen.` }));
  await open({ history });
  const chips = () => page.$$eval("#suggestions .chip", (c) => c.map((n) => n.firstChild.textContent));
  await page.waitForFunction(() => document.querySelectorAll("#suggestions .chip").length > 0);
  assert.deepEqual(await chips(), ["+ Brändli", "+ Zgraggen"]);
  await page.click("#suggestions .chip:first-child >> text=+ Brändli");
  await toastShown();
  assert.equal(onDisk().fixups, "Brändli");
  await page.waitForFunction(() => document.querySelectorAll("#suggestions .chip").length === 1);
  await page.click("#suggestions .chip .chip-x");
  await page.waitForFunction(() => document.querySelectorAll("#suggestions .chip").length === 0);
  assert.deepEqual(onDisk().ignoredWords, ["Zgraggen"]);
});

test("snippets: keys, duplicates and the limit", async () => {
  const cases = [
    // [cue, text, toast, stored snippet]
    ["  Mit   freundlichen\tGrüssen ", "Text\r\nzwei ", "«Mit freundlichen Grüssen» gemerkt",
      { cue: "Mit freundlichen Grüssen", text: "Text\nzwei" }],
    ["MFG", "x", "Dieses Stichwort gibt es schon"],
    ["m.f-g!", "x", "Dieses Stichwort gibt es schon"],
    ["Gruß", "x", "Dieses Stichwort gibt es schon"],
    ["?!", "x", "Erst ein Stichwort eintippen"],
    ["neu", "  ", "Erst den Text eintippen"],
  ];
  const two = [{ cue: "mfg", text: "a" }, { cue: "gruss", text: "b" }];
  for (const [cue, body, toast, stored] of cases) {
    await open({ settings: { snippets: two } });
    await page.click("#snippet-add");
    await page.fill("#snippet-cue", cue);
    await page.fill("#snippet-text", body);
    await page.click("#snippet-save");
    await toastShown();
    assert.equal(await toastText(), toast, cue);
    await page.waitForTimeout(50);
    assert.deepEqual(onDisk().snippets, stored ? [...two, stored] : two, cue);
  }
  // Changing and removing one; the team's snippets are read-only.
  await open({ settings: { snippets: two }, teamSnippets: [{ cue: "team", text: "vom Team" }] });
  assert.deepEqual(await page.$$eval("#team-snippets button", (b) => b.length), 0);
  assert.match(await text("#team-snippets"), /team.*vom Team/);
  await page.click("#snippets .row:first-child >> text=Ändern");
  await page.fill("#snippet-text", "neu\nzweite Zeile");
  await page.click("#snippet-save");
  await toastShown();
  assert.equal(await page.textContent("#snippets .row:first-child"), "mfgneu …ÄndernLöschen");
  await page.click("#snippets .row:last-child >> text=Löschen");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "«gruss» gelöscht");
  assert.deepEqual(onDisk().snippets, [{ cue: "mfg", text: "neu\nzweite Zeile" }]);

  // The 101st cannot be added.
  const hundred = Array.from({ length: 100 }, (_, i) => ({ cue: `k${i}`, text: "t" }));
  await open({ settings: { snippets: hundred } });
  await page.click("#snippet-add");
  assert.equal(await toastText(), "Mehr als 100 Bausteine gehen nicht");
  assert.equal(await visible("#snippet-form"), false);
});

test("events and focus read the state again; the news are asked once", async () => {
  await open();
  const count = async (cmd) => (await sent(cmd)).length;
  const before = { state: await count("get_state"), account: await count("account_state") };
  await page.evaluate(() => window.__palvorinEvent("tab", JSON.stringify("verlauf")));
  assert.equal(await visible("#panel-verlauf"), true);
  assert.equal(await visible("#panel-einstellungen"), false);
  await page.evaluate(() => window.__palvorinEvent("changed", "null"));
  await untilSent("get_state", before.state + 1);
  for (let i = 0; i < 2; ++i) await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await untilSent("get_state", before.state + 3);
  await untilSent("account_state", before.account + 2);
  assert.equal(await count("whats_new"), 1);
  assert.deepEqual(errors, []);
});

test("first steps stay dismissed across a reload", async () => {
  await open();
  assert.equal(await visible("#first-steps"), true);
  assert.equal(await text("#first-steps .hk"), "Strg+Alt+Leertaste");
  assert.equal(await text("#version"), "Version 1.3.10");
  await page.click("#first-steps-done");
  assert.equal(await visible("#first-steps"), false);
  await page.reload();
  await loaded();
  assert.equal(await visible("#first-steps"), false);
  // Anything in the history hides them too.
  await open({ history: [{ at: 1, text: "t" }] });
  assert.equal(await visible("#first-steps"), false);
});

test("pending banner, refused card and history", async () => {
  const at = new Date(2025, 2, 4, 9, 5).getTime();
  const waiting = (id, error, failed = false, later = 0) => ({ id, createdAt: at + later, seconds: 150, error, failed });
  // The banner names the newest one's error.
  for (const [recordings, line] of [
    [[waiting("1741075500000-aaaa0001", "Kein Netz.")],
      "Ein Diktat wartet auf den Server. Die Aufnahme ist gespeichert. Kein Netz."],
    [[waiting("1741075500000-aaaa0001", "Alt."), waiting("1741075560000-aaaa0002", "Kein Netz.", false, 60000),
      waiting("1741075620000-aaaa0003", "Abgelehnt.", true, 120000)],
      "2 Diktate warten auf den Server. Die Aufnahme ist gespeichert. Kein Netz."],
  ]) {
    await open({ recordings });
    await page.click("[data-tab=verlauf]");
    assert.equal(await text("#pending-text"), line);
    assert.equal(await visible("#refused"), recordings.some((r) => r.failed));
  }
  await page.click("#pending-retry");
  await toastShown();
  assert.equal(await toastText(), "Wird versucht …");

  // Refused ones, newest first, with the date and duration forms.
  const noon = new Date().setHours(12, 0, 0, 0);
  const day = 86_400_000;
  const refused = (id, createdAt, seconds, error = "Nein.") => ({ id, createdAt, seconds, error, failed: true });
  await open({ recordings: [
    refused("1741075500000-0000aa03", at - 2 * day, 89), refused("1741075500000-0000beef", at, 150, "Zu lang."),
    refused("1741075500000-0000aa01", noon, 20), refused("1741075500000-0000aa02", at - day, 90),
  ] });
  await page.click("[data-tab=verlauf]");
  assert.equal(await visible("#pending-banner"), false);
  assert.deepEqual(await page.$$eval("#refused-list .label", (l) => l.map((n) => n.textContent)), [
    "heute, 12:00 · unter 1 Min.Nein.", "4.3.2025, 09:05 · 3 Min.Zu lang.",
    "3.3.2025, 09:05 · 2 Min.Nein.", "2.3.2025, 09:05 · 1 Min.Nein.",
  ]);
  const row = "#refused-list .row:has-text('Zu lang.')";
  await page.click(`${row} >> text=Datei behalten`);
  await toastShown();
  assert.equal(await toastText(), "Gesichert: Orlenta Aufnahme 04.03.2025 beef.wav");
  // The segment's 1600 samples at 16 kHz, as one WAV file.
  assert.equal(statSync(path.join(bridge.home, "Downloads", "Orlenta Aufnahme 04.03.2025 beef.wav")).size, 44 + 2 * 1600);
  await page.click(`${row} >> text=Nochmal versuchen`);
  await untilSent("get_state", 2);
  await page.waitForFunction(() => document.querySelectorAll("#refused-list .row").length === 3);
  assert.equal(await toastText(), "Wird versucht …");
  // A new try forgets the old error.
  assert.equal(await text("#pending-text"), "Ein Diktat wartet auf den Server. Die Aufnahme ist gespeichert. ");

  // The history: copying, the original, and clearing it after the question.
  await open({ history: [{ at, text: "Geschrieben", original: "gesagt" }, { at, text: "Nur Text" }] });
  await page.click("[data-tab=verlauf]");
  assert.deepEqual(await page.$$eval("#history-list .entry", (e) => e.map((n) => n.textContent)), [
    "4.3.2025, 09:05KopierenOriginal kopierenGeschriebenGesagt: gesagt", "4.3.2025, 09:05KopierenNur Text"]);
  for (const [button, toast] of [["Kopieren", "Kopiert"], ["Original kopieren", "Original kopiert"]]) {
    await page.click(`#history-list .entry:first-child >> text="${button}"`);
    await page.waitForFunction((t) => document.getElementById("toast").textContent === t, toast);
  }
  assert.deepEqual(await sent("copy_text"), [{ text: "Geschrieben" }, { text: "gesagt" }]);
  await page.click("#history-clear");
  assert.equal(await text("#ask-text"), "Den ganzen Verlauf auf diesem Computer löschen?");
  await page.keyboard.press("Escape");
  assert.equal(await visible("#ask"), false);
  assert.ok(existsSync(data("history.json")));
  await page.click("#history-clear");
  await page.click("#ask-yes");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Verlauf gelöscht");
  assert.equal(existsSync(data("history.json")), false);
  assert.equal(await text("#history-empty"),
    "Noch nichts diktiert. Was du diktierst, steht danach hier, damit nichts verloren geht.");
});

test("account tab", async () => {
  // Offline card, with the service's message or the default text.
  for (const [message, shown] of [["", "Gerade keine Verbindung zum Server."], ["Server schläft.", "Server schläft."]]) {
    await open({}, { service: [["GET", "/v1/account", 503, { message }]] });
    await page.click("[data-tab=konto]");
    assert.equal(await text("#account-offline-error"), shown);
    assert.equal(await visible("#signin"), false);
  }
  // Sign-in: address and code rules.
  await open();
  await page.click("[data-tab=konto]");
  for (const bad of ["a@b", "@b.ch", "a@@b.ch", "a b@c.ch", "a@.ch", "a@b.", "ab.ch"]) {
    await page.fill("#login-email", bad);
    await page.click("#login-send");
    assert.equal(await toastText(), "Bitte eine E-Mail-Adresse eingeben", bad);
  }
  assert.deepEqual(await sent("account_login"), []);
  await page.fill("#login-email", "a@b.ch");
  await page.press("#login-email", "Enter");
  await page.waitForFunction(() => !document.getElementById("code-row").hidden);
  assert.equal(await text("#login-line"), "Der Code ist unterwegs an a@b.ch. Schau in dein Postfach (auch im Spam) und gib ihn hier ein.");
  assert.equal(await text("#login-send"), "Neuen Code schicken");
  assert.deepEqual(await asked("POST", "/v1/account/login"), [{ email: "a@b.ch" }]);
  await page.fill("#login-code", "12345");
  await page.click("#login-verify");
  assert.equal(await toastText(), "Der Code hat sechs Ziffern");
  // A wrong code: the service's message, nothing stored, no feature refresh.
  await serve("POST", "/v1/account/verify", 400, { message: "Der Code stimmt nicht." });
  await page.fill("#login-code", "123 456");
  await page.press("#login-code", "Enter");
  await page.waitForFunction(() => document.getElementById("login-line").textContent === "Der Code stimmt nicht.");
  assert.equal(installRecord().email, undefined);
  await serve("POST", "/v1/account/verify", 200, {});
  await serve("GET", "/v1/account", 200, { email: "a@b.ch" });
  await page.click("#login-verify");
  await page.waitForFunction(() => !document.getElementById("signed-in").hidden);
  assert.equal(await toastText(), "Angemeldet");
  assert.deepEqual(await sent("account_verify"), [{ requestId: "req-1", code: "123456" }, { requestId: "req-1", code: "123456" }]);
  assert.deepEqual(await asked("POST", "/v1/account/verify"), [{ code: "123456", requestId: "req-1" }, { code: "123456", requestId: "req-1" }]);
  assert.equal(await text("#account-email"), "a@b.ch");
  assert.equal(await visible("#code-row"), false);
  assert.equal(installRecord().email, "a@b.ch");
  // The signed-in account's features are asked once, and the page is told.
  await until((l) => l.effects.includes("main changed"));
  assert.equal((await asked("GET", "/v1/me")).length, 1);
  // Deleting asks first.
  await settled("account_state");
  await page.click("#account-delete");
  assert.equal(await text("#ask-text"), "Konto a@b.ch wirklich löschen? Deine E-Mail-Adresse und das Konto werden auf unserem Server gelöscht, deine Geräte sind danach abgemeldet. Das lässt sich nicht rückgängig machen.");
  assert.equal(await text("#ask-yes"), "Konto löschen");
  await page.click("#ask-no");
  assert.deepEqual(await asked("DELETE", "/v1/account"), []);
  await serve("GET", "/v1/account", 200, {});
  await page.click("#account-delete");
  await page.click("#ask-yes");
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Konto gelöscht");
  assert.equal(await visible("#signin"), true);
  assert.equal((await sent("account_delete")).length, 1);
  assert.equal((await asked("DELETE", "/v1/account")).length, 1);
  assert.equal(installRecord().email, undefined);

  // Sign-out: the record forgets the e-mail and the sign-in card is back.
  await open({}, { install: { email: "a@b.ch" }, service: [["GET", "/v1/account", 200, { email: "a@b.ch" }]] });
  await page.click("[data-tab=konto]");
  assert.equal(await text("#account-email"), "a@b.ch");
  await settled("account_state");
  await serve("GET", "/v1/account", 200, {});
  await page.click("#logout");
  await page.waitForFunction(() => !document.getElementById("signin").hidden);
  assert.equal((await asked("POST", "/v1/account/logout")).length, 1);
  assert.equal(installRecord().email, undefined);

  // Relogin: prefilled from the stored mark, and "Ohne Konto weiter" drops it.
  await open({}, { install: { relogin: "alt@praxis.ch" } });
  await page.click("[data-tab=konto]");
  assert.equal(await page.inputValue("#login-email"), "alt@praxis.ch");
  assert.match(await text("#relogin-text"), /alt@praxis\.ch/);
  await page.click("#relogin-skip");
  await untilSent("get_state", 2);
  assert.equal((await sent("account_skip_relogin")).length, 1);
  assert.equal(installRecord().relogin, undefined);

  // The team card by role, read again each time the tab is shown; a failed
  // sign-out without text.
  await open({}, { install: { email: "a@b.ch" }, service: [["POST", "/v1/account/logout", 400, { message: "" }]] });
  for (const [i, [team, caption]] of [
    [{ invited: true, role: "member" }, "Einladung ansehen"],
    [{ invited: false, role: "owner" }, "Team verwalten"],
    [{ invited: false, role: "admin" }, "Team verwalten"],
    [{ invited: false, role: "member" }, "Ansehen"],
  ].entries()) {
    await serve("GET", "/v1/account", 200, { email: "a@b.ch", team: { name: `N${i}`, ...team } });
    await page.click("[data-tab=verlauf]");
    await page.click("[data-tab=konto]");
    await page.waitForFunction((name) => document.getElementById("team-name").textContent === name, `Team «N${i}»`);
    assert.equal(await text("#team-open"), caption);
    assert.equal(await visible("#signin"), false);
  }
  await page.click("#logout");
  await toastShown();
  assert.equal(await toastText(), "Abmelden hat nicht geklappt. Bitte gleich nochmal.");
  assert.equal(installRecord().email, "a@b.ch");
});

// The service's answer to support requests and ratings, and what it got.
const supportAnswer = (status, reply) => ["POST", "/v1/support", status, reply];
const supportBodies = () => asked("POST", "/v1/support");
const BODY = { app: "ruzazuv", platform: "Windows", version: "1.3.10" };
const FALLBACK = /^Senden hat nicht geklappt\. Bitte später nochmal oder schreib an \S+@\S+\.$/;

test("help tab", async () => {
  await open({}, {
    service: [["GET", "/v1/account", 200, { email: "a@b.ch" }], supportAnswer(200, { ticket: "T-42" })],
  });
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
  await page.fill("#support-email", "x@y.ch");
  await page.click("#support-send");
  await page.waitForFunction(() => !document.getElementById("support-done").hidden);
  assert.equal(await text("#support-thanks"), "Danke, dein Anliegen T-42 ist angekommen. Die Bestätigung kommt gleich per Mail.");
  assert.deepEqual(await sent("send_support"), [{ category: "wunsch", text: "abc", email: "x@y.ch" }]);
  assert.deepEqual(await supportBodies(), [{ ...BODY, category: "wunsch", email: "x@y.ch", text: "abc" }]);
  await page.click("#support-finish");
  assert.equal(await visible("#panel-verlauf"), true);
  // The typed address stays; the form is empty again.
  await page.click("[data-tab=hilfe]");
  assert.equal(await page.inputValue("#support-email"), "x@y.ch");
  assert.equal(await page.inputValue("#support-text"), "");
  // The service's own message shows for a 400 or 429, the fallback with the
  // support address for every other failure; a failed form stays as typed
  // and can be sent again. Without an address no mail is promised or sent.
  await open();
  await page.click("[data-tab=hilfe]");
  await page.click("[data-category=fehler]");
  await page.fill("#support-text", "  geht nicht ");
  const failures = [
    [supportAnswer(429, { message: "Bitte warte eine Minute." }), "Bitte warte eine Minute."],
    [supportAnswer(400, { message: "Der Text ist zu lang." }), "Der Text ist zu lang."],
    [supportAnswer(422, { message: "Ungültig." }), FALLBACK],
    [supportAnswer(500, { ticket: "T-1" }), FALLBACK],
    [supportAnswer(200, { ticket: "  " }), FALLBACK],
  ];
  for (const [answer, line] of failures) {
    await serve(...answer);
    await page.click("#support-send");
    await page.waitForFunction(() => !document.getElementById("support-error").hidden);
    if (line instanceof RegExp) assert.match(await text("#support-error"), line);
    else assert.equal(await text("#support-error"), line);
    assert.equal(await visible("#support-form"), true);
    assert.equal(await page.inputValue("#support-text"), "  geht nicht ");
    assert.equal(await page.isDisabled("#support-send"), false);
  }
  await serve(...supportAnswer(200, { ticket: "T 7" }));
  await page.click("#support-send");
  await page.waitForFunction(() => !document.getElementById("support-done").hidden);
  assert.equal(await text("#support-thanks"), "Danke, dein Anliegen T 7 ist angekommen.");
  assert.deepEqual(await supportBodies(), Array(failures.length + 1).fill({ ...BODY, category: "fehler", text: "geht nicht" }));
});

test("ratings have no prompt here but their command reaches the service", async () => {
  await open({}, { service: [supportAnswer(200, { ticket: "R-1" })] });
  const review = (args) => page.evaluate((a) => palvorin.invoke("send_review", a).catch((e) => `error: ${e}`), {
    rating: 5, text: " Sehr gut ", publish: true, name: "Anna", role: "", city: "Bern", email: "", ...args,
  });
  assert.equal(await review({}), "R-1");
  assert.equal(await review({ rating: 0, text: "" }), "error: Bitte wähle 1 bis 5 Sterne.");
  assert.equal(await review({ name: " " }), "error: Für die Website brauchen wir deinen Vornamen, höchstens 40 Zeichen.");
  assert.match(await review({ rating: 256 }), /^error: .*rating/);
  assert.deepEqual(await supportBodies(), [
    { ...BODY, category: "bewertung", city: "Bern", name: "Anna", publish: true, rating: 5, role: "", text: "Sehr gut" },
  ]);
});

test("the footer's update link asks for a check whose outcome the bar shows", async () => {
  await open();
  await page.click("#check-updates");
  assert.deepEqual(await untilEffects(1), ["notice info Orlenta ist aktuell"]);
  assert.deepEqual(await sent("check_updates"), [{}]);

  // A newer version is fetched and, nothing being busy, installed at once.
  await open();
  await feed(["1.4.0"]);
  await page.click("#check-updates");
  assert.deepEqual(await untilEffects(2), ["notice info Update wird geladen …", "restart"]);

  // A failed check: its line and the error notice; the page shows no toast.
  await open();
  await feed(["!Der Feed ist nicht erreichbar."]);
  await page.click("#check-updates");
  assert.deepEqual(await untilEffects(2), [
    "update: Der Feed ist nicht erreichbar.",
    "notice error Update-Suche hat nicht geklappt. Später nochmal.",
  ]);
  assert.equal(await toastText(), null);
});

test("outside text is shown as text", async () => {
  const hostile = `<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>"'&amp;`;
  await open({
    settings: { fixups: `${hostile} => ${hostile}`, snippets: [{ cue: hostile, text: hostile }], mic: hostile },
    history: [{ at: 1, text: hostile, original: hostile }],
    teamSnippets: [{ cue: hostile, text: hostile }],
    recordings: [
      { id: "1741075500000-aaaa0001", createdAt: 1, seconds: 1, error: hostile, failed: false },
      { id: "1741075500000-aaaa0002", createdAt: 1, seconds: 1, error: hostile, failed: true },
    ],
  }, { service: [["GET", "/v1/account", 200, { email: hostile, team: { name: hostile, invited: false, role: "member" } }]] });
  for (const tab of ["einstellungen", "verlauf", "konto", "hilfe"]) await page.click(`[data-tab=${tab}]`);
  assert.equal(await page.evaluate(() => document.querySelectorAll("main img:not(.logo), main script").length), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  const body = await page.evaluate(() => document.body.textContent);
  // Own word (both sides), snippet (cue and text), team snippet (both),
  // history (text and original), pending and refused error, e-mail, team.
  assert.ok(body.split(hostile).length - 1 >= 12, body);
  assert.equal(await page.$eval("#mic option:checked", (o) => o.textContent), `${hostile} (nicht verbunden)`);
  assert.deepEqual(errors, []);

  // The address to sign in with again, and the service's error texts.
  await open({}, {
    install: { relogin: hostile },
    service: [
      ["POST", "/v1/account/login", 200, { requestId: "r" }],
      ["POST", "/v1/account/verify", 400, { message: hostile }],
      supportAnswer(400, { message: hostile }),
    ],
  });
  await page.click("[data-tab=konto]");
  await page.fill("#login-email", "a@b.ch");
  await page.click("#login-send");
  await page.fill("#login-code", "123456");
  await page.click("#login-verify");
  await page.waitForFunction((h) => document.getElementById("login-line").textContent === h, hostile);
  await page.click("[data-tab=hilfe]");
  await page.click("[data-category=fehler]");
  await page.fill("#support-text", "geht nicht");
  await page.click("#support-send");
  await page.waitForFunction(() => !document.getElementById("support-error").hidden);
  for (const id of ["relogin-text", "login-line", "support-error"]) {
    const shown = await page.$eval(`#${id}`, (n) => ({ text: n.textContent, elements: n.querySelectorAll("*").length }));
    assert.ok(shown.text.includes(hostile) && shown.elements === 0, `${id}: ${JSON.stringify(shown)}`);
  }
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(errors, []);
});
