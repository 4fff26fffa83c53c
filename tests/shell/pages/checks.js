// Runs the transport's checks inside a real page and reports each result
// through the command `copy_text`, which the test program prints.
"use strict";

// Each report waits for the one before it: the commands are answered on a pool,
// so two reports sent at once could be printed the other way round.
let lastReport = Promise.resolve();
const report = (line) => {
  lastReport = lastReport.catch(() => {}).then(() => palvorin.invoke("copy_text", { text: line }));
  return lastReport;
};

window.alert = () => report("alerted");
// A page draws nothing while its window is hidden; the bar's page stops its
// timers on this.
document.addEventListener("visibilitychange", () => report("visibility " + document.visibilityState));

palvorin.listen("tab", (payload) => {
  report("tab " + typeof payload + " " + JSON.stringify(payload));
  if (payload === "slow") {
    palvorin.invoke("open_help").then(() => report("slow answered"));
  }
  if (payload === "link") {
    document.getElementById("away").click();
    document.getElementById("popup").click();
    setTimeout(() => report("still " + location.href), 500);
  }
});

async function checks() {
  const result = {};
  const state = await palvorin.invoke("get_state");
  result.reply = JSON.stringify(state);
  result.keys = Object.keys(state).join(",");
  try {
    await palvorin.invoke("list_mics");
    result.error = "resolved";
  } catch (error) {
    result.error = typeof error + " " + error;
  }
  try {
    await palvorin.invoke("no_such_command", {});
  } catch (error) {
    result.unknown = String(error);
  }
  try {
    result.eval = "ran " + eval("1 + 1");
  } catch (error) {
    result.eval = "blocked";
  }
  try {
    await fetch("app://palvorin/checks.html");
    result.fetch = "loaded";
  } catch (error) {
    result.fetch = "blocked";
  }
  result.stored = localStorage.getItem("palvorin.mark");
  localStorage.setItem("palvorin.mark", "kept");
  await report("checks " + JSON.stringify(result));
}

window.addEventListener("DOMContentLoaded", checks);
