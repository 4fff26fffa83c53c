// The test bridge program and headless Chromium, shared by the page tests:
// starts the bridge, talks to its control side and gives the script that a
// page needs before its own scripts to reach the bridge.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { chromium } from "playwright-core";

const uiDir = process.env.PALVORIN_UI_DIR;

// Keeps every toast a page shows, in order, with when it showed and hid (the
// page's milliseconds). A toast hides again after two seconds, which a busy
// machine can let pass before a test looks: tests wait on this log instead,
// and a failed wait prints it.
const TOAST_LOG = `
  window.__palvorinToasts = [];
  window.addEventListener("DOMContentLoaded", () => {
    const toast = document.getElementById("toast");
    if (!toast) return;
    let showing = null;
    new MutationObserver(() => {
      const at = Math.round(performance.now());
      if (toast.hidden) {
        if (showing) showing.hidden = at;
        showing = null;
        return;
      }
      showing = { text: toast.textContent, shown: at };
      window.__palvorinToasts.push(showing);
    }).observe(toast, { attributes: true, attributeFilter: ["hidden"], childList: true, characterData: true, subtree: true });
  });`;

export async function startBridge() {
  const child = spawn(process.env.PALVORIN_PAGE_BRIDGE, [], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
  const [port, token, data, home] = first.trim().split(" ");
  const base = `http://127.0.0.1:${port}`;
  const headers = { "X-Palvorin-Token": token };

  async function control(what, body) {
    const r = await fetch(`${base}/control/${what}`, { method: "POST", headers, body: JSON.stringify(body ?? null) });
    assert.equal(r.status, 200, what);
  }
  async function log() {
    return (await fetch(`${base}/control/log`, { headers })).json();
  }
  // Waits until the bridge's log satisfies `ready`, and gives it.
  async function logWhen(ready) {
    for (let i = 0; i < 250; ++i) {
      const l = await log();
      if (ready(l)) return l;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.fail(`log never became ready: ${JSON.stringify(await log())}`);
  }
  // The transport and the bridge script, as the web view puts the bridge
  // into every page before the page's own scripts; the bar's page also
  // follows the events of its window. `window.__palvorinAsked` lists the
  // commands the page sent ({cmd, args}) in its order, which their separate
  // requests may not keep on the way; `window.__palvorinAnswered` their
  // answers ({cmd, ok, text}), each listed before the page's own code sees
  // it, so a wait for one ends only once that code has run.
  function initScript(window) {
    const query = window === "main" ? "?window=main" : "";
    const events = window === "main" ? "" : `
      window.addEventListener("DOMContentLoaded", async () => {
        for (let seen = 0; ; ) {
          const r = await fetch(${JSON.stringify(base)} + "/events?after=" + seen, {
            method: "POST", headers: ${JSON.stringify(headers)},
          });
          for (const [name, payload] of await r.json()) { ++seen; window.__palvorinEvent(name, payload); }
        }
      });`;
    return `
      window.__palvorinAsked = [];
      window.__palvorinAnswered = [];
      window.__palvorinTransport = {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          window.__palvorinAsked.push({ cmd, args });
          return fetch(${JSON.stringify(base + "/command" + query)}, {
            method: "POST", headers: ${JSON.stringify(headers)}, body: text,
          }).then((r) => r.json()).then((a) => {
            window.__palvorinAnswered.push({ cmd, ok: a.ok, text: a.text });
            if (a.ok) return a.text;
            throw new Error(a.text);
          });
        },
      };${events}${TOAST_LOG}
      ${readFileSync(path.join(uiDir, "bridge.js"), "utf8")}`;
  }

  // Makes every failed wait of `page` say what the page showed: its toasts,
  // and its last commands with their answers.
  function explainWaits(page) {
    for (const name of ["waitForFunction", "waitForSelector"]) {
      const wait = page[name].bind(page);
      page[name] = (...args) => wait(...args).catch(async (e) => {
        const shown = await page.evaluate(() => ({ toasts: window.__palvorinToasts, answered: window.__palvorinAnswered.slice(-8) }))
          .catch((err) => ({ toasts: `unreadable: ${err.message}`, answered: "" }));
        e.message += `\nthe page's toasts: ${JSON.stringify(shown.toasts)}` +
          `\nthe last commands' answers: ${JSON.stringify(shown.answered)}`;
        throw e;
      });
    }
  }

  // Ends the bridge by closing its input; it then removes its folders.
  async function close() {
    const ended = new Promise((resolve) => child.once("exit", resolve));
    child.stdin.end();
    const late = setTimeout(() => child.kill(), 5000);
    await ended;
    clearTimeout(late);
  }

  return { base, token, data, home, control, log, logWhen, initScript, explainWaits, close };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}
