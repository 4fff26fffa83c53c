// The main window's meetings tab in headless Chromium, against the program's
// own command bodies behind the test bridge, over recording folders each test
// writes and a fake of the maker's service each test scripts. Screenshots of
// the tab land in PALVORIN_SHOTS_DIR when it is set.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startBridge, launchChromium } from "./bridge_client.mjs";

let bridge, browser, context, page, errors;
let toastsSeen = 0;  // the page's toasts that a wait has taken

const SETTINGS = {
  hotkey: "Control+Alt+Space", language: "de-CH", smooth: true, tone: "auto", fixups: "",
  ignoredWords: [], history: true, sounds: true, duckMusic: true, mic: "", archiveDays: 0, swiss: true,
  detectMeetings: true, domains: [], meetingTemplate: "", snippets: [],
};
const HOSTILE = `<img src=x onerror="window.__pwned=1">$&`;
const NOW = Date.now();

const data = (...parts) => path.join(bridge.data, ...parts);
const recording = (id, ...parts) => data("recordings", id, ...parts);
const metaOf = (id) => JSON.parse(readFileSync(recording(id, "meta.json"), "utf8"));

// A meeting's folder: meta.json from `meta` over a finished meeting's
// defaults, and the files named in `files`.
function meeting(id, meta = {}, files = {}) {
  mkdirSync(recording(id), { recursive: true });
  writeFileSync(recording(id, "meta.json"), JSON.stringify({
    id, kind: "meeting", state: "done", createdAt: NOW - 60000, language: "de", lines: [], summary: null, ...meta,
  }));
  for (const [name, content] of Object.entries(files)) writeFileSync(recording(id, name), content);
}

const LINES = [
  { speaker: "Sprecher 1", start: 0, end: 30, text: "Guten Tag zusammen." },
  { speaker: "Sprecher 1", start: 30, end: 40, text: "Wir fangen an." },
  { speaker: "Sprecher 2", start: 65, end: 95, text: "Der Befund ist da." },
  { speaker: "Sprecher 3", start: 95, end: 95, text: "Ja." },
];
const PROTOCOL = {
  title: "Rapport Station 3", summary: "Sprecher 2 bringt den Befund.", decisions: ["Therapie weiter"],
  todos: [], questions: ["Wer ruft an?"], names: [{ speaker: "Sprecher 2", name: "Dora", confidence: 0.9 }],
};
const EVENT = { title: "Rapport", attendees: [{ name: "Dora Keller", email: "dora@praxis.ch" }, { name: "Eva Brun", email: "eva@praxis.ch" }] };

function doneMeeting(id = "m1", meta = {}) {
  meeting(id, { me: "Sprecher 1", lines: LINES, summary: PROTOCOL, event: EVENT, template: "allgemein", ...meta },
    { "segments.txt": "0 95\n" });
}

// Starts over this data folder with these answers of the service
// ([method, path, status, body]), scripted replies and installation record,
// and opens the meetings tab in a fresh browser profile.
async function open({ service = [], scripted = {}, install, dark = false, settings = {} } = {}, fill = () => {}) {
  for (const name of readdirSync(bridge.data)) rmSync(data(name), { recursive: true, force: true });
  writeFileSync(data("settings.json"), JSON.stringify({ ...SETTINGS, ...settings }, null, 2));
  mkdirSync(data("recordings"));
  fill();
  await bridge.control("reset");
  await bridge.control("start", {});
  await bridge.control("script", scripted);
  for (const answer of service) await serve(...answer);
  if (install) await bridge.control("install", install);
  await context?.close();
  context = await browser.newContext({ colorScheme: dark ? "dark" : "light", viewport: { width: 760, height: 1000 } });
  page = await context.newPage();
  bridge.explainWaits(page);
  errors = [];
  toastsSeen = 0;
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && !m.text().includes("favicon") && errors.push(m.text()));
  await page.addInitScript(bridge.initScript("main"));
  await page.goto(`${bridge.base}/ui/index.html`);
  await page.waitForFunction(() => document.getElementById("mic").options.length > 0);
  await page.click("[data-tab=meetings]");
  // The list and the archive card are drawn from their first answers.
  await page.waitForFunction(() => ["list_meetings", "team_archive_state"].every((c) => window.__palvorinAnswered.some((a) => a.cmd === c)));
  await page.waitForTimeout(100);
}

const until = (ready) => bridge.logWhen(ready);
const sent = async (cmd) => (await bridge.log()).sent.filter((c) => c[0] === cmd).map((c) => c[1]);
const untilSent = (cmd, count) => until((l) => l.sent.filter((c) => c[0] === cmd).length >= count);
const text = (selector) => page.textContent(selector);
const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
const visible = (selector) => page.isVisible(selector);
// Waits for a toast reading `line` (starting with it: `prefix`) among those
// shown since the last one waited for, whether it still shows or not; gives
// its text.
async function toastIs(line, { prefix = false } = {}) {
  const found = await page.waitForFunction(({ line, prefix, from }) => {
    const toasts = window.__palvorinToasts;
    for (let i = from; i < toasts.length; ++i)
      if (prefix ? toasts[i].text.startsWith(line) : toasts[i].text === line) return { at: i, text: toasts[i].text };
    return false;
  }, { line, prefix, from: toastsSeen });
  const { at, text } = await found.jsonValue();
  toastsSeen = at + 1;
  return text;
}
const serve = (method, path, status, body) =>
  bridge.control("service", { method, path, replies: [{ status, body: JSON.stringify(body) }] });
// The service answers method + path with these JSON bodies in turn, the last one from then on.
const serveInTurn = (method, path, bodies) =>
  bridge.control("service", { method, path, replies: bodies.map((b) => ({ status: 200, body: JSON.stringify(b) })) });
const asked = async (method, path) =>
  (await bridge.log()).service.filter((r) => r[0] === method && r[1] === path).map((r) => (r[2] ? JSON.parse(r[2]) : null));
const openDetail = async (title) => {
  await page.click(`.meeting-row:has-text(${JSON.stringify(title)})`);
  await page.waitForSelector("#meeting-detail:not([hidden]) .protocol");
};
// The page reads the list again as it does on "changed".
const changed = async () => {
  const before = (await sent("list_meetings")).length;
  await page.evaluate(() => window.__palvorinEvent("changed", "null"));
  await untilSent("list_meetings", before + 1);
  await page.waitForTimeout(150);
};
// Runs `act`, after which the archive card is read and drawn anew, and waits
// for the new drawing: typing meanwhile could begin in the field that goes
// and end in the one that comes, which keeps the old field's text.
async function cardDrawnAgainAfter(act) {
  await page.evaluate(() => { for (const f of document.querySelectorAll("#archive-body input")) f.dataset.old = ""; });
  await act();
  await page.waitForFunction(() => document.querySelector("#archive-body input") !== null &&
    document.querySelector("#archive-body input[data-old]") === null);
}
async function shot(name) {
  const dir = process.env.PALVORIN_SHOTS_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

before(async () => {
  bridge = await startBridge();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await bridge?.close();
});

test("the list shows every status, the waiting banner and the empty text", async () => {
  await open();
  assert.equal(await text("#meeting-empty"), "Noch keine Meetings. Klick oben auf «Starten», wenn dein nächster Call beginnt.");
  assert.equal(await visible("#meeting-waiting"), false);
  assert.equal(await text("#meeting-title"), "Meeting aufnehmen");
  assert.equal(await text("#meeting-hint"), "Nimmt dein Mikrofon und den Ton deines Computers auf, also auch die anderen im Call. Danach gibt es Transkript und Protokoll. Beides bleibt auf diesem Computer.");

  await open({}, () => {
    meeting("a-running", { state: "recording", createdAt: NOW - 1000, event: { title: "Läuft", attendees: [] } });
    meeting("b-working", { state: "recording", createdAt: NOW - 2000, endedAt: NOW - 1900, event: { title: "Schreibt", attendees: [] } },
      { ended: "", "segments.txt": "0 150\n" });
    meeting("c-waiting", { state: "pending", createdAt: NOW - 3000, error: "Keine Verbindung zum Server.", event: { title: "Wartet", attendees: [] } },
      { stopped: "Das Mikrofon ist weg." });
    meeting("d-failed", { state: "pending", createdAt: NOW - 4000, failed: true, error: "Zu lang.", event: { title: "Abgelehnt", attendees: [] } });
    doneMeeting("e-done", { createdAt: NOW - 5000 });
    mkdirSync(data("recordings", "f-dictation"));
    writeFileSync(data("recordings", "f-dictation", "meta.json"), JSON.stringify({ id: "f-dictation", kind: "dictation", state: "done", createdAt: NOW }));
  });
  assert.deepEqual(await texts(".meeting-row .cue"), ["Läuft", "Schreibt", "Wartet", "Abgelehnt", "Rapport Station 3"]);
  assert.deepEqual(await texts(".meeting-row .status"), ["läuft", "wird geschrieben …", "wird nachgeholt", "nicht angenommen", "Ansehen ›"]);
  const lines = await texts(".meeting-row .hint");
  assert.match(lines[1], /^heute, \d\d:\d\d · 3 Min\.$/);
  assert.match(lines[2], /^heute, \d\d:\d\d · unter 1 Min\. · vorzeitig gestoppt$/);
  assert.equal(await visible("#meeting-empty"), false);
  assert.equal(await text("#meeting-waiting-text"), "Die Aufnahme ist gespeichert. Keine Verbindung zum Server.");
  await page.click("#meeting-retry");
  await toastIs("Wird versucht …");
  assert.equal((await sent("retry_now")).length, 1);

  // A failed meeting offers another try and its audio.
  await page.click(".meeting-row:has-text('Abgelehnt')");
  await page.waitForSelector("#meeting-detail:not([hidden])");
  assert.equal(await text("#meeting-detail .error"), "Zu lang.");
  assert.equal(await visible(`#meeting-detail >> text="Datei behalten"`), true);
  await page.click(`#meeting-detail >> text="Nochmal versuchen"`);
  await toastIs("Wird versucht …");
  assert.deepEqual(await sent("retry_recording"), [{ id: "d-failed" }]);
  // Tried again, it is on its way once more.
  await page.waitForFunction(() => document.querySelectorAll(".meeting-row .status")[3].textContent === "wird geschrieben …");
  // The one still recording has no protocol yet; the waiting one is written.
  await page.click(".meeting-row:has-text('Läuft')");
  await page.waitForSelector("#meeting-detail .protocol:has-text('Läuft noch. Das Protokoll kommt nach dem Ende.')");
  await page.click(".meeting-row:has-text('Wartet')");
  await page.waitForSelector("#meeting-detail .protocol:has-text('Das Protokoll wird geschrieben …')");
  assert.equal(await text("#meeting-detail .stopped"), "Das Mikrofon ist weg.");
  assert.deepEqual(errors, []);
});

test("start and end a meeting", async () => {
  await open();
  await page.click("#meeting-toggle");
  await page.waitForFunction(() => document.getElementById("meeting-toggle").textContent === "Beenden");
  assert.equal(await text("#meeting-title"), "Meeting läuft");
  assert.match(await text("#meeting-hint"), /^Läuft seit \d\d:\d\d Uhr\. Ist der Call vorbei, klick auf «Beenden»\. Danach kommen Transkript und Protokoll\.$/);
  assert.equal(await page.getAttribute("#meeting-toggle", "class"), "");
  await page.waitForFunction(() => document.querySelector(".meeting-row .status")?.textContent === "läuft");
  const [id] = readdirSync(data("recordings"));
  assert.equal(metaOf(id).kind, "meeting");

  await page.click("#meeting-toggle");
  await page.waitForFunction(() => document.getElementById("meeting-toggle").textContent === "Starten");
  assert.equal(await text("#meeting-title"), "Meeting aufnehmen");
  await until((l) => l.effects.includes("capture stopped"));
  for (let i = 0; i < 100 && !existsSync(recording(id, "ended")); ++i) await page.waitForTimeout(20);
  await changed();
  assert.deepEqual(await texts(".meeting-row .status"), ["wird geschrieben …"]);
  assert.equal(existsSync(recording(id, "ended")), true);
  assert.deepEqual(await sent("toggle_meeting"), [{ intent: "start" }, { intent: "end" }]);
  assert.deepEqual(errors, []);
});

test("the template choice: the team's template wins and is stored as no choice", async () => {
  const team = { email: "ich@praxis.ch", team: { name: "Praxis", role: "member", meetingTemplate: "uebergabe" } };
  await open({ service: [["GET", "/v1/account", 200, team]], install: { email: "ich@praxis.ch" } });
  await page.waitForFunction(() => document.getElementById("meeting-template").value === "uebergabe");
  assert.deepEqual(await texts("#meeting-template option"),
    ["Allgemein", "Fallbesprechung", "Übergabe / Visite", "Patientengespräch", "Teamrunde / Jour fixe", "Mitarbeitergespräch"]);
  assert.equal(await text("#meeting-template-hint"),
    "Schichtübergabe oder Visite: je Patient Zustand, Änderungen, Medikation und was zu tun ist. So hat es dein Team eingestellt.");
  await page.selectOption("#meeting-template", "patient");
  await untilSent("save_settings", 1);
  await page.waitForTimeout(100);
  assert.equal(JSON.parse(readFileSync(data("settings.json"), "utf8")).meetingTemplate, "patient");
  assert.equal(await text("#meeting-template-hint"), "Sprechstunde oder Aufklärung: Anlass, Anamnese, Befunde, Beurteilung und Procedere.");
  await page.selectOption("#meeting-template", "uebergabe");
  await untilSent("save_settings", 2);
  await page.waitForTimeout(100);
  assert.equal(JSON.parse(readFileSync(data("settings.json"), "utf8")).meetingTemplate, "");
  // An own template not offered here shows as the first one.
  await open({ settings: { meetingTemplate: "baustelle" } });
  assert.equal(await page.inputValue("#meeting-template"), "allgemein");
  assert.equal(await text("#meeting-template-hint"), "Zusammenfassung, Entscheidungen, To-dos und offene Fragen.");
});

test("a long title without blanks wraps beside its status, light and dark", async () => {
  // No blank and no hyphen: nowhere a line may break by itself.
  const title = "Quartalsplanungsbesprechung".repeat(5).slice(0, 120);
  assert.equal(title.length, 120);
  for (const dark of [false, true]) {
    await open({ dark }, () => meeting("m-long", { state: "recording", summary: { ...PROTOCOL, title } }));
    await page.waitForSelector(".meeting-row .status-running");
    await shot(`meetings-long-title-${dark ? "dark" : "light"}`);
    const box = await page.$eval(".meeting-row", (row) => {
      // The text's own extent: a box may stay in place while its text runs out of it.
      const text = document.createRange();
      text.selectNodeContents(row.querySelector(".cue"));
      return { row: row.getBoundingClientRect(), title: text.getBoundingClientRect(),
        status: row.querySelector(".status").getBoundingClientRect(), lines: text.getClientRects().length };
    });
    assert.equal(await text(".meeting-row .cue"), title);
    assert.ok(box.title.right <= box.status.left, `title ends at ${box.title.right}, status begins at ${box.status.left}`);
    assert.ok(box.status.right <= box.row.right);
    assert.ok(box.lines >= 2, "the title takes more than one line");
  }
  assert.deepEqual(errors, []);
});

test("the detail of a done meeting", async () => {
  for (const dark of [false, true]) {
    await open({ dark }, () => {
      doneMeeting();
      meeting("m0", { createdAt: NOW - 600000, event: { title: "Früher", attendees: [] } });
    });
    await shot(`meetings-list-${dark ? "dark" : "light"}`);
    await openDetail("Rapport Station 3");
    await shot(`meetings-detail-${dark ? "dark" : "light"}`);
  }
  assert.equal(await text("#meeting-detail h2"), "Rapport Station 3");
  assert.match(await text("#meeting-detail > .hint"), /^heute, \d\d:\d\d · 2 Min\.$/);
  assert.equal(await text("#meeting-detail .protocol > p"), "Sprecher 2 bringt den Befund.");
  assert.deepEqual(await texts("#meeting-detail .protocol h3"), ["Entscheidungen", "Offene Fragen"]);
  assert.deepEqual(await texts("#meeting-detail .protocol li"), ["Therapie weiter", "Wer ruft an?"]);
  // Who speaks: shares of the talk, the microphone, a suggestion from the calendar.
  assert.deepEqual(await texts(".speaker .cue"), ["Ich", "Sprecher 2", "Sprecher 3"]);
  assert.deepEqual(await texts(".speaker .label .hint"), ["57 % · du, am Mikrofon", "43 %", "1 %"]);
  assert.equal(await text(".speaker .suggestion"), "Dora Keller?");
  assert.equal(await page.getAttribute(".speaker .suggestion", "title"), "«Dora Keller» übernehmen (aus dem Kalender)");
  // The transcript: one paragraph per change of speaker, with its start.
  assert.deepEqual(await texts(".transcript .speaker-head"), ["Ich  0:00", "Sprecher 2  1:05", "Sprecher 3  1:35"]);
  assert.deepEqual(await texts(".transcript .text"), ["Guten Tag zusammen. Wir fangen an.", "Der Befund ist da.", "Ja."]);
  assert.equal(await page.inputValue("#meeting-detail select.rewrite"), "allgemein");

  await page.click(`#meeting-detail >> text="Als Text kopieren"`);
  await toastIs("Kopiert");
  const [copied] = await sent("copy_text");
  assert.match(copied.text, /^# Rapport Station 3\n/);
  await page.click(`#meeting-detail >> text="In Downloads sichern"`);
  const name = (await toastIs("Gesichert: ", { prefix: true })).slice("Gesichert: ".length);
  assert.match(readFileSync(path.join(bridge.home, "Downloads", name), "utf8"), /^# Rapport Station 3/);

  // A section template shows its sections; an audio-less meeting says so.
  await open({}, () => doneMeeting("m1", {
    audioDeleted: true,
    summary: { ...PROTOCOL, template: "teamrunde", sections: [{ title: "Budget", items: ["Sprecher 2 prüft"] }, { title: "Leer", items: [] }] },
  }));
  await openDetail("Rapport Station 3");
  assert.deepEqual(await texts("#meeting-detail .protocol h3"), ["Budget"]);
  assert.deepEqual(await texts("#meeting-detail .protocol li"), ["Sprecher 2 prüft"]);
  assert.match(await text("#meeting-detail > .hint"), / · Audio gelöscht$/);
  assert.equal(await page.inputValue("#meeting-detail select.rewrite"), "teamrunde");
  await page.click(`#meeting-detail >> text="Schliessen"`);
  assert.equal(await visible("#meeting-detail"), false);
  assert.deepEqual(errors, []);
});

test("naming a speaker changes names.json and the transcript", async () => {
  await open({}, () => doneMeeting());
  await openDetail("Rapport Station 3");
  // The suggestion as it stands.
  await page.click(".speaker .suggestion");
  await page.waitForFunction(() => [...document.querySelectorAll(".transcript .speaker-head")].some((n) => n.textContent.startsWith("Dora Keller")));
  assert.deepEqual(JSON.parse(readFileSync(recording("m1", "names.json"), "utf8")), { "Sprecher 2": "Dora Keller" });
  assert.deepEqual(await texts(".speaker .label .hint"), ["57 % · du, am Mikrofon", "43 % · Sprecher 2", "1 %"]);
  // The named one is no longer proposed.
  assert.deepEqual(await page.$$eval("#meeting-attendees option", (o) => o.map((n) => n.value)), ["Eva Brun"]);

  // Typed with blanks around: sent as typed.
  await page.click(`.speaker:has-text('Ich') >> text="Benennen"`);
  assert.equal(await page.getAttribute(".speaker input", "placeholder"), "Dein Name");
  assert.equal(await page.getAttribute(".speaker input", "maxlength"), "40");
  await page.fill(".speaker input", "  Beat  ");
  await page.press(".speaker input", "Enter");
  await page.waitForFunction(() => document.querySelector(".transcript .speaker-head").textContent === "Beat  0:00");
  assert.deepEqual((await sent("rename_speaker")).at(-1), { id: "m1", label: "Sprecher 1", name: "  Beat  " });
  assert.deepEqual(JSON.parse(readFileSync(recording("m1", "names.json"), "utf8")), { "Sprecher 1": "Beat", "Sprecher 2": "Dora Keller" });

  // An unchanged name sends nothing; Escape drops the edit.
  const count = (await sent("rename_speaker")).length;
  await page.click(`.speaker:has-text('Beat') >> text="Ändern"`);
  assert.equal(await page.inputValue(".speaker input"), "Beat");
  await page.fill(".speaker input", " Beat ");
  await page.press(".speaker input", "Enter");
  await page.click(`.speaker:has-text('Sprecher 3') >> text="Benennen"`);
  await page.fill(".speaker input", "Zoe");
  await page.press(".speaker input", "Escape");
  await page.waitForTimeout(200);
  assert.equal((await sent("rename_speaker")).length, count);
  assert.equal(await page.$(".speaker input"), null);
  // A quiet reload while a name is typed leaves the field as it is.
  await page.click(`.speaker:has-text('Sprecher 3') >> text="Benennen"`);
  await page.fill(".speaker input", "Zo");
  await changed();
  assert.equal(await page.inputValue(".speaker input"), "Zo");
  await page.type(".speaker input", "e");
  await page.press(".speaker input", "Enter");
  await page.waitForFunction(() => [...document.querySelectorAll(".speaker .cue")].some((n) => n.textContent === "Zoe"));
  assert.deepEqual(errors, []);
});

test("rewrite the protocol with another template", async () => {
  const next = { ...PROTOCOL, title: "Neu geschrieben", summary: "Anders.", template: "teamrunde", sections: [] };
  await open({ service: [["POST", "/v1/meeting/summary", 200, next]] }, () => doneMeeting());
  await openDetail("Rapport Station 3");
  const before = await page.evaluate(() => window.__palvorinToasts.length);
  await page.selectOption("#meeting-detail select.rewrite", "teamrunde");
  await toastIs("Protokoll neu geschrieben");
  assert.deepEqual(await page.evaluate((from) => window.__palvorinToasts.slice(from).map((t) => t.text), before),
    ["Protokoll wird als «Teamrunde / Jour fixe» geschrieben …", "Protokoll neu geschrieben"]);
  await page.waitForFunction(() => document.querySelector("#meeting-detail .protocol > p")?.textContent === "Anders.");
  assert.equal(metaOf("m1").template, "teamrunde");
  assert.equal(await page.inputValue("#meeting-detail select.rewrite"), "teamrunde");
  assert.equal(await page.isDisabled("#meeting-detail select.rewrite"), false);
  assert.equal((await asked("POST", "/v1/meeting/summary"))[0].template, "teamrunde");

  // A refusal is told and changes nothing.
  await serve("POST", "/v1/meeting/summary", 404, {});
  await page.selectOption("#meeting-detail select.rewrite", "patient");
  await toastIs("Das kann der Server noch nicht.");
  assert.equal(metaOf("m1").template, "teamrunde");
  await page.waitForFunction(() => document.querySelector("#meeting-detail select.rewrite").value === "teamrunde");
  assert.deepEqual(errors, []);
});

test("the share box: its texts, sending now, stopping, and the form that survives a quiet reload", async () => {
  const account = { email: "ich@praxis.ch", team: { name: "Praxis", role: "member", protocol: { to: "all" } } };
  const signedIn = { service: [["GET", "/v1/account", 200, account]], install: { email: "ich@praxis.ch" } };
  // The bridge's clock stands at this time.
  const now = 1_700_000_000_000;
  const shareText = () => page.textContent("#meeting-detail .share > p");
  const openShared = async (share) => {
    await open(signedIn, () => {
      doneMeeting();
      if (share) writeFileSync(recording("m1", "share.json"), JSON.stringify(share));
    });
    // The team's rule arrives with the account, which the tab reads.
    await until((l) => l.service.some((r) => r[1] === "/v1/account"));
    await page.waitForTimeout(200);
    await openDetail("Rapport Station 3");
  };

  // Waiting: the time of day is put in; sent now, it goes out at once.
  const due = now + 1_800_000;
  const at = new Date(due);
  const time = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  await openShared({ pending: ["dora@praxis.ch"], due });
  assert.equal(await shareText(), `Das Protokoll geht um ${time} Uhr an 1 Teilnehmer. Bis dahin kannst du noch Sprecher benennen.`);
  await page.click(`.share >> text="Jetzt schicken"`);
  await toastIs("Wird geschickt");
  await page.waitForFunction(() => document.querySelector("#meeting-detail .share > p")?.textContent === "Das Protokoll geht gerade an 1 Teilnehmer …");
  assert.equal(await page.$(`.share >> text="Nicht schicken"`), null);

  await openShared({ pending: ["dora@praxis.ch"], due });
  await page.click(`.share >> text="Nicht schicken"`);
  await toastIs("Wird nicht geschickt");
  await page.waitForFunction(() => document.querySelector("#meeting-detail .share > p")?.textContent === "Das Protokoll wurde nicht verschickt.");
  assert.equal(JSON.parse(readFileSync(recording("m1", "share.json"), "utf8")).stopped, true);

  // Sent with a link that expires: the date is put in.
  const expires = Date.UTC(2026, 2, 5, 12);
  const day = new Date(expires);
  await openShared({ sent: ["a@x.ch", "b@x.ch", "c@x.ch"], stopped: true, expiresAt: expires });
  assert.equal(await shareText(), `An 3 Teilnehmer geschickt. Der Link gilt bis zum ${day.getDate()}.${day.getMonth() + 1}.${day.getFullYear()}.`);
  assert.equal(await text(`.share button`), "An weitere schicken");

  // No share yet: the form proposes the attendees and keeps what is typed.
  await openShared();
  await page.click(`#meeting-detail >> text="An Teilnehmer schicken"`);
  assert.equal(await text(".share label"), "E-Mail-Adressen, mit Komma oder je Zeile eine");
  assert.equal(await page.inputValue("#share-addresses"), "dora@praxis.ch, eva@praxis.ch");
  await page.fill("#share-addresses", "a@x.ch,\nb@x.ch");
  await changed();
  assert.equal(await page.inputValue("#share-addresses"), "a@x.ch,\nb@x.ch");
  await page.click(`.share >> text="Schicken"`);
  await toastIs("Geht an 2 Teilnehmer.");
  assert.deepEqual((await sent("share_protocol_to")).at(-1), { id: "m1", addresses: "a@x.ch,\nb@x.ch" });
  assert.equal(await page.$("#share-addresses"), null);
  await page.waitForFunction(() => document.querySelector("#meeting-detail .share > p")?.textContent === "Das Protokoll geht gerade an 2 Teilnehmer …");
  assert.deepEqual(JSON.parse(readFileSync(recording("m1", "share.json"), "utf8")).pending, ["a@x.ch", "b@x.ch"]);
  // "Abbrechen" closes the form.
  await page.click(`#meeting-detail >> text="An Teilnehmer schicken"`);
  await page.click(`.share >> text="Abbrechen"`);
  assert.equal(await page.$("#share-addresses"), null);

  // Without a team rule there is no box.
  await open({}, () => doneMeeting());
  await openDetail("Rapport Station 3");
  assert.equal(await visible(".share"), false);
  assert.deepEqual(errors, []);
});

test("delete a meeting after the question", async () => {
  await open({}, () => doneMeeting());
  await openDetail("Rapport Station 3");
  await page.click(`#meeting-detail >> text="Löschen"`);
  assert.equal(await text("#ask-text"), "Dieses Meeting mit Aufnahme, Transkript und Protokoll löschen?");
  await page.click("#ask-no");
  assert.equal(existsSync(recording("m1")), true);
  await page.click(`#meeting-detail >> text="Löschen"`);
  await page.click("#ask-yes");
  await toastIs("Gelöscht");
  assert.equal(existsSync(recording("m1")), false);
  assert.equal(await visible("#meeting-detail"), false);
  await page.waitForFunction(() => !document.getElementById("meeting-empty").hidden);
  assert.deepEqual(errors, []);
});

test("the team archive card for an admin: off, on and joined, forgotten and joined again", async () => {
  const archive = (enabled, more = {}) => ["GET", "/v1/archive", 200,
    { team: { id: "t1", name: "Praxis" }, role: "admin", enabled, keyId: 1, mail: false, slack: false, ...more }];
  await open({ service: [archive(false)] });
  assert.equal(await visible("#archive-card"), true);
  assert.equal(await text("#archive-body p"), "Meetings von «Praxis» verschlüsselt ablegen und später im Browser lesen. Nur ihr könnt sie lesen, auch wir nicht.");
  await serve("POST", "/v1/archive/setup", 200, {});
  await page.click(`#archive-body >> text="Archiv einschalten"`);
  assert.equal(await text("#ask-yes"), "Einschalten");
  // The set-up reads the state first; the card reads it again afterwards.
  await serveInTurn("GET", "/v1/archive", [archive(false)[3], archive(true)[3]]);
  await page.click("#ask-yes");
  await page.waitForSelector("#archive-secret:not([hidden])");
  assert.equal(await text("#archive-secret-title"), "Wiederherstellungsschlüssel");
  const recovery = await text("#archive-secret-value");
  assert.match(recovery, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){7}$/);
  assert.equal(await text("#archive-secret-hint"), "Jetzt sicher aufbewahren, zum Beispiel im Passwort-Manager. Er wird nur dieses eine Mal gezeigt.");
  await page.waitForSelector(`#archive-body >> text="Neue Meetings landen verschlüsselt im Archiv von «Praxis»."`);
  const rows = await texts("#archive-body .row .label > span:first-child");
  assert.deepEqual(rows, ["Meetings fürs Team", "Diktate auch ablegen", "Mail bei neuer Aufnahme", "Im Browser öffnen",
    "Zusammenfassung nach Slack", "Slack fürs Team", "Auf diesem Computer vergessen"]);

  await serve("POST", "/v1/archive/pair", 200, {});
  await page.click(`#archive-body >> text="Code zeigen"`);
  await page.waitForFunction(() => document.getElementById("archive-secret-title").textContent === "Code zum Koppeln");
  assert.match(await text("#archive-secret-value"), /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
  assert.equal(await text("#archive-secret-hint"), "Öffne www.orlenta.ch/app im Browser und gib den Code dort ein. Gilt 10 Minuten und nur einmal.");

  // A Slack address that is no webhook is refused; an empty one switches off.
  await page.fill("#archive-slack", "https://example.com/x");
  await cardDrawnAgainAfter(() => page.click(`#archive-body .block:has(#archive-slack) >> text="Sichern"`));
  await toastIs("Bitte die Webhook-Adresse", { prefix: true });
  await page.fill("#archive-slack", "  ");
  await page.click(`#archive-body .block:has(#archive-slack) >> text="Sichern"`);
  await toastIs("Slack ist aus");
  await serve("PUT", "/v1/archive/slack", 200, {});
  await page.fill("#archive-team-slack", "https://hooks.slack.com/services/T/B/C");
  await page.click(`#archive-body .block:has(#archive-team-slack) >> text="Sichern"`);
  await toastIs("Gesichert");
  assert.deepEqual(await asked("PUT", "/v1/archive/slack"), [{ url: "https://hooks.slack.com/services/T/B/C" }]);

  // Forgotten, the computer needs the key again: the recovery key brings it back.
  const [setup] = await asked("POST", "/v1/archive/setup");
  await page.click(`#archive-body >> text="Vergessen"`);
  assert.equal(await text("#ask-text"), "Den Archiv-Schlüssel auf diesem Computer vergessen? Danach musst du ihn neu koppeln.");
  await page.click("#ask-yes");
  await page.waitForSelector("#archive-code");
  assert.equal(await text("#archive-body p"), "Dieser Computer braucht den Schlüssel: Code von einem gekoppelten Gerät oder den Wiederherstellungsschlüssel eingeben.");
  await serve("GET", "/v1/archive/recovery", 200, { recovery: setup.recovery });
  await page.fill("#archive-code", recovery.toLowerCase());
  await page.click(`#archive-body >> text="Koppeln"`);
  await toastIs("Gekoppelt");
  await page.waitForSelector(`#archive-body >> text="Auf diesem Computer vergessen"`);

  // A member of a team whose archive is off; no team: no card.
  await open({ service: [archive(false, { role: "member" })] });
  assert.equal(await text("#archive-body p"), "Die Verwaltung deines Teams kann das Archiv einschalten.");
  await open({ service: [["GET", "/v1/archive", 200, { team: null }]] });
  assert.equal(await visible("#archive-card"), false);
  assert.deepEqual(errors, []);
});

test("a set-up whose answer was lost is finished from the card; its recovery key joins a second computer", async () => {
  const archive = (enabled) => ["GET", "/v1/archive", 200,
    { team: { id: "t1", name: "Praxis" }, role: "admin", enabled, keyId: 1, mail: false, slack: false }];
  await open({ service: [archive(false)] });
  // The service stores the set-up, but its answer is lost.
  await serve("POST", "/v1/archive/setup", 502, { message: "Gerade nicht erreichbar." });
  await serveInTurn("GET", "/v1/archive", [archive(false)[3], archive(true)[3]]);
  await page.click(`#archive-body >> text="Archiv einschalten"`);
  await page.click("#ask-yes");
  await toastIs("Gerade nicht erreichbar.");
  await page.waitForSelector(`#archive-body >> text="Einschalten abschließen"`);
  assert.equal(await text("#archive-body p"), "Das Einschalten ist nicht bestätigt worden. Dieser Computer kann es abschließen.");
  assert.equal(await page.$("#archive-code"), null);
  assert.equal(await visible("#archive-secret"), false);

  const [stored] = await asked("POST", "/v1/archive/setup");
  await serve("GET", "/v1/archive/recovery", 200, { recovery: stored.recovery });
  await page.click(`#archive-body >> text="Einschalten abschließen"`);
  await page.waitForSelector("#archive-secret:not([hidden])");
  assert.equal(await text("#archive-secret-title"), "Wiederherstellungsschlüssel");
  assert.equal(await text("#archive-secret-hint"), "Jetzt sicher aufbewahren, zum Beispiel im Passwort-Manager. Er wird nur dieses eine Mal gezeigt.");
  const recovery = await text("#archive-secret-value");
  assert.match(recovery, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){7}$/);
  await page.waitForSelector(`#archive-body >> text="Neue Meetings landen verschlüsselt im Archiv von «Praxis»."`);
  assert.equal((await asked("POST", "/v1/archive/setup")).length, 1, "finishing posts no second set-up");

  // A second admin computer has no set-up to finish: the recovery key joins it.
  await open({ service: [archive(true), ["GET", "/v1/archive/recovery", 200, { recovery: stored.recovery }]] });
  await page.waitForSelector("#archive-code");
  assert.equal(await text("#archive-body p"), "Dieser Computer braucht den Schlüssel: Code von einem gekoppelten Gerät oder den Wiederherstellungsschlüssel eingeben.");
  assert.equal(await page.$(`#archive-body >> text="Einschalten abschließen"`), null);
  await page.fill("#archive-code", recovery);
  await page.click(`#archive-body >> text="Koppeln"`);
  await toastIs("Gekoppelt");
  await page.waitForSelector(`#archive-body >> text="Auf diesem Computer vergessen"`);
  assert.deepEqual(errors, []);
});

test("outside texts are shown as text everywhere", async () => {
  const account = { email: "ich@praxis.ch", team: { name: HOSTILE, role: "admin", protocol: { to: "all" } } };
  await open({
    service: [["GET", "/v1/account", 200, account],
      ["GET", "/v1/archive", 200, { team: { id: "t1", name: HOSTILE }, role: "admin", enabled: false }]],
    install: { email: "ich@praxis.ch" },
  }, () => {
    doneMeeting("m1", {
      summary: { ...PROTOCOL, title: HOSTILE, summary: HOSTILE, decisions: [HOSTILE], names: [{ speaker: "Sprecher 2", name: HOSTILE, confidence: 1 }] },
      lines: [{ speaker: "Sprecher 1", start: 0, end: 3, text: HOSTILE }, { speaker: "Sprecher 2", start: 3, end: 4, text: "x" }],
      event: { title: HOSTILE, attendees: [{ name: HOSTILE, email: "h@x.ch" }] },
    });
    writeFileSync(recording("m1", "names.json"), JSON.stringify({ "Sprecher 1": `${HOSTILE}!` }));
    writeFileSync(recording("m1", "share.json"), JSON.stringify({ pending: ["a@x.ch"], failed: true, error: `${HOSTILE} {zeit}` }));
    meeting("m2", { state: "pending", error: HOSTILE, event: { title: HOSTILE, attendees: [] } }, { stopped: HOSTILE });
  });
  await until((l) => l.service.some((r) => r[1] === "/v1/account"));
  await page.waitForFunction((t) => document.querySelector("#archive-body p")?.textContent === t,
    `Meetings von «${HOSTILE}» verschlüsselt ablegen und später im Browser lesen. Nur ihr könnt sie lesen, auch wir nicht.`);
  assert.deepEqual(await texts(".meeting-row .cue"), [HOSTILE, HOSTILE]);
  assert.equal(await text("#meeting-waiting-text"), `Die Aufnahme ist gespeichert. ${HOSTILE}`);
  await page.click(".meeting-row:has-text('Ansehen')");
  await page.waitForSelector("#meeting-detail .speaker");
  assert.equal(await text("#meeting-detail h2"), HOSTILE);
  // The service's text goes in as it is, with the time put in for "{zeit}".
  const shareLine = await text("#meeting-detail .share > p");
  assert.equal(shareLine.slice(0, HOSTILE.length), HOSTILE);
  assert.match(shareLine.slice(HOSTILE.length), /^ \d\d:\d\d$/);
  assert.equal(await text("#meeting-detail .protocol > p"), HOSTILE);
  assert.equal(await text(".transcript .text"), HOSTILE);
  assert.equal(await text(".transcript .speaker-head"), `${HOSTILE}!  0:00`);
  assert.equal(await text(".speaker .suggestion"), `${HOSTILE}?`);
  assert.equal(await page.getAttribute(".speaker .suggestion", "title"), `«${HOSTILE}» übernehmen (aus dem Kalender)`);
  await page.click(".meeting-row:has-text('wird nachgeholt')");
  await page.waitForSelector("#meeting-detail .stopped");
  assert.equal(await text("#meeting-detail .stopped"), HOSTILE);
  assert.equal(await page.$$eval("img[src=x]", (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
});
