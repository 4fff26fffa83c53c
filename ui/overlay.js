// The recording bar's page. It draws the last state the program sent and
// sends the user's clicks back; the only state of its own is the discard
// question, which is asked on the bar because the window never takes the
// focus. After every drawing it reports where its visible buttons are, since
// the window lets clicks through everywhere else.
"use strict";

const CONFIRM_MS = 5000;

let state = null;
let question = null; // { timer, id } while "Wirklich löschen?" is asked
let clockTimer = null;
let pulse = null; // { kind, timer } while the dot pulses

// The dot's pulse per state: its period in ms and the steps of one period.
// It fades to 35 % and back in even steps, a few a second: the eye sees a
// pulse, and only a step draws the bar again.
const PULSES = { rec: [1100, 6], meeting: [1100, 6], work: [700, 4] };
const PULSE_LOW = 0.35;

const $ = (id) => document.getElementById(id);

function isRecording(s) {
  return s !== null && (s.kind === "rec" || s.kind === "meeting");
}

function send(action, extra) {
  palvorin.invoke("bar_control", Object.assign({ action }, extra || {})).catch(() => {});
}

function clockText(startedAt) {
  const s = Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

function showClock() {
  const text = clockText(state.startedAt);
  const clock = $("clock");
  // Setting the same text would draw the bar again for nothing.
  if (clock.textContent !== text) clock.textContent = text;
}

// Shows the clock and looks again just after its next second begins: once
// a second is all the text needs.
function runClock() {
  showClock();
  const into = (((Date.now() - state.startedAt) % 1000) + 1000) % 1000;
  clockTimer = setTimeout(runClock, 1000 - into + 5);
}

function stopClock() {
  if (clockTimer === null) return;
  clearTimeout(clockTimer);
  clockTimer = null;
}

function stopPulse() {
  if (pulse === null) return;
  clearTimeout(pulse.timer);
  pulse = null;
  $("dot").style.opacity = "";
}

// Keeps a pulse that is already running, so that a new state of the same
// kind does not restart it.
function startPulse(kind) {
  if (pulse !== null && pulse.kind === kind) return;
  stopPulse();
  const [period, steps] = PULSES[kind];
  const started = performance.now();
  const dot = $("dot");
  pulse = { kind, timer: null };
  const tick = () => {
    const elapsed = performance.now() - started;
    const count = Math.floor((elapsed * steps) / period); // steps begun so far
    const step = count % steps;
    const fromTop = Math.min(step, steps - step);
    dot.style.opacity = String(1 - ((1 - PULSE_LOW) * fromTop) / (steps / 2));
    // Whole milliseconds up to the next step, never none: a wait rounded
    // down to nothing would step again at once into the same step.
    const next = Math.ceil(((count + 1) * period) / steps);
    pulse.timer = setTimeout(tick, Math.max(1, next - elapsed));
  };
  tick();
}

// The program handles the page's messages on several threads: two reports
// under way at once may be stored in either order, the older one last. So
// one goes at a time; a drawing meanwhile only asks for another, measured
// once the first has arrived.
let reporting = false;
let reportAgain = false;

function reportButtons() {
  if (reporting) {
    reportAgain = true;
    return;
  }
  reporting = true;
  reportAgain = false;
  const rects = [];
  for (const button of document.querySelectorAll("#pill button")) {
    if (button.getClientRects().length === 0) continue; // not laid out
    const r = button.getBoundingClientRect();
    rects.push([r.left, r.top, r.width, r.height]);
  }
  palvorin.invoke("bar_buttons", { rects })
    .catch(() => {})
    .finally(() => {
      reporting = false;
      if (reportAgain) reportButtons();
    });
}

function render() {
  if (state === null) return;
  const asking = question !== null;
  const pill = $("pill");
  pill.className = "pill";
  pill.classList.add(state.kind);
  if (state.paused) pill.classList.add("paused");
  if (Object.hasOwn(PULSES, state.kind) && !state.paused) startPulse(state.kind);
  else stopPulse();
  if (state.controls || state.offer || asking) pill.classList.add("with-controls");
  document.body.classList.toggle("right", state.kind === "offer");

  // Outside texts are set as text, never as markup.
  $("label").textContent = asking ? "Wirklich löschen?" : state.label;

  stopClock();
  const clockRuns = isRecording(state) && !asking;
  $("clock").hidden = !clockRuns;
  if (clockRuns) {
    if (state.paused) showClock();
    else runClock();
  }

  $("allow").hidden = !(state.allow && !asking);
  const original = $("original");
  original.hidden = !(state.action !== null && !asking);
  if (state.action !== null) original.textContent = state.action;
  const formulate = $("formulate");
  formulate.hidden = !(state.formulate !== null && !asking);
  formulate.setAttribute("aria-pressed", state.formulate === true ? "true" : "false");
  formulate.textContent = state.formulate === true ? "✓ Ausformulieren" : "Ausformulieren";
  $("controls").hidden = !(state.controls && !asking);
  $("offer").hidden = !(state.offer && !asking);
  $("confirm").hidden = !asking;

  const pause = $("pause");
  const title = state.paused ? "Fortsetzen" : "Pausieren";
  pause.title = title;
  pause.setAttribute("aria-label", title);
  pause.querySelector(".icon-pause").toggleAttribute("hidden", state.paused);
  pause.querySelector(".icon-resume").toggleAttribute("hidden", !state.paused);

  reportButtons();
}

function endQuestion() {
  if (question === null) return;
  clearTimeout(question.timer);
  question = null;
}

function askDiscard() {
  if (!isRecording(state)) return;
  if (question !== null) clearTimeout(question.timer);
  const id = typeof state.id === "string" ? state.id : "";
  question = {
    id,
    timer: setTimeout(() => {
      question = null;
      render();
    }, CONFIRM_MS),
  };
  render();
}

function onState(next) {
  state = next;
  if (question !== null && (!isRecording(next) || next.id !== question.id)) endQuestion();
  render();
}

window.addEventListener('DOMContentLoaded', () => {
  // The window may get its final size only once it is shown, after the
  // state was drawn: the buttons have moved, so their places go again.
  window.addEventListener('resize', () => {
    if (state !== null) reportButtons();
  });
  // A hidden bar keeps its last state but draws nothing until it is shown.
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) {
      render();
      return;
    }
    stopClock();
    stopPulse();
  });
  palvorin.listen("overlay", onState);
  palvorin.listen("overlay-confirm", askDiscard);

  $("original").addEventListener("click", () => palvorin.invoke("use_original").catch(() => {}));
  $("formulate").addEventListener("click", () =>
    palvorin.invoke("toggle_formulate").catch(() => {}));
  $("allow").addEventListener("click", () => send("allow"));
  $("pause").addEventListener("click", () => send(state && state.paused ? "resume" : "pause"));
  $("finish").addEventListener("click", () => send("finish"));
  $("discard").addEventListener("click", askDiscard);
  $("offer-start").addEventListener("click", () => send("offer-start"));
  $("offer-notice").addEventListener("click", () => send("offer-notice"));
  $("offer-no").addEventListener("click", () => send("offer-no"));
  $("confirm-yes").addEventListener("click", () => {
    if (question === null) return;
    const id = question.id;
    endQuestion(); // the state the discard causes draws the bar again
    send("discard", { id });
  });
  $("confirm-no").addEventListener("click", () => {
    endQuestion();
    render();
  });
});
