"use strict";
window.addEventListener("DOMContentLoaded", () => {
  document.getElementById("hit").addEventListener("mousedown", () => {
    palvorin.invoke("copy_text", { text: "page-click" });
  });
  palvorin.invoke("copy_text", { text: "loaded" });
});
