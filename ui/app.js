// The main window's page: settings, history, account and help. Everything it
// shows comes from commands; every change is saved at once. Outside text is
// only ever put in as text (textContent), never as markup.
(() => {
  "use strict";

  const root = document.documentElement;
  const branded = root.hasAttribute("data-brand");
  const MAX_SNIPPETS = 100;
  const PASTE_POLL_MS = 2000;
  const FIRST_STEPS_KEY = "palvorin.firstStepsDone";
  const SUPPORT_ADDRESS = root.dataset.support || "";

  // A branded page leaves some blocks out; their code then works on a
  // detached element and changes nothing visible.
  function $(id) {
    const found = document.getElementById(id);
    if (found) return found;
    if (branded) return document.createElement("div");
    throw new Error(`Element fehlt: ${id}`);
  }

  function el(tag, options = {}, ...children) {
    const node = document.createElement(tag);
    if (options.className) node.className = options.className;
    if (options.text !== undefined) node.textContent = String(options.text);
    if (options.title) node.title = options.title;
    if (options.onClick) node.addEventListener("click", options.onClick);
    for (const child of children) if (child) node.append(child);
    return node;
  }

  const invoke = (cmd, args) => window.palvorin.invoke(cmd, args);
  const errorText = (error) => (error === undefined || error === null ? "" : String(error));

  // ---- storage ---------------------------------------------------------

  function stored(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  }
  function store(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // A storage that cannot be written counts as empty.
    }
  }

  // ---- common ----------------------------------------------------------

  let toastTimer = null;
  function toast(text) {
    const node = $("toast");
    const line = String(text);
    node.textContent = line;
    node.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      node.hidden = true;
    }, Math.max(1800, 60 * [...line].length));
  }

  let askDone = null;
  function ask(question, confirm = "Löschen") {
    if (askDone) askDone(false);
    $("ask-text").textContent = question;
    $("ask-yes").textContent = confirm;
    $("ask").hidden = false;
    $("ask-no").focus();
    return new Promise((resolve) => {
      askDone = (answer) => {
        askDone = null;
        $("ask").hidden = true;
        resolve(answer);
      };
    });
  }
  $("ask-no").addEventListener("click", () => askDone && askDone(false));
  $("ask-yes").addEventListener("click", () => askDone && askDone(true));
  $("ask").addEventListener("keydown", (event) => {
    if (event.key === "Escape" && askDone) {
      event.preventDefault();
      askDone(false);
    }
  });

  const two = (n) => String(n).padStart(2, "0");
  function when(ms) {
    const date = new Date(ms);
    const now = new Date();
    const time = `${two(date.getHours())}:${two(date.getMinutes())}`;
    const today = date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() &&
      date.getDate() === now.getDate();
    if (today) return `heute, ${time}`;
    return `${date.getDate()}.${date.getMonth() + 1}.${date.getFullYear()}, ${time}`;
  }

  function duration(seconds) {
    const minutes = Math.round(seconds / 60);
    return minutes < 1 ? "unter 1 Min." : `${minutes} Min.`;
  }

  // Enter runs the field's action; typing itself is never held up.
  function onEnter(field, action) {
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !event.isComposing) action();
    });
  }

  function copy(text, done) {
    invoke("copy_text", { text }).then(() => toast(done), (e) => toast(errorText(e)));
  }

  // ---- state -----------------------------------------------------------

  let state = null;
  let lastAccount = null;
  let lastTab = "einstellungen";
  let loginRequest = null;
  let capturing = false;
  let problemCaptureStarted = false;
  let mics = null;
  let suggestions = [];
  let loadCount = 0;

  async function load() {
    const mine = ++loadCount;
    let reply;
    try {
      reply = await invoke("get_state");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (mine !== loadCount) return; // a later read is on its way
    state = reply;
    render();
    loadMics();
    loadSuggestions();
  }

  // Saves run one after another, each merged with what the one before left:
  // two quick changes must not each send the other's old value.
  let saving = Promise.resolve();
  function save(change) {
    const run = saving.then(async () => {
      const merged = { ...state.settings, ...change };
      try {
        await invoke("save_settings", { settings: merged });
      } catch (e) {
        toast(errorText(e));
        load();
        return false;
      }
      state.settings = merged;
      return true;
    });
    saving = run;
    return run;
  }

  function render() {
    const s = state.settings;
    renderHotkey();
    renderLanguage(s.language);
    setSwitch("smooth", s.smooth);
    $("tone").value = ["auto", "casual", "formal"].includes(s.tone) ? s.tone : "auto";
    $("tone-row").hidden = !s.smooth;
    setSwitch("sounds", s.sounds);
    setSwitch("duckMusic", s.duckMusic);
    setSwitch("detectMeetings", s.detectMeetings);
    setSwitch("history", s.history);
    renderArchiveDays(s.archiveDays);
    setSwitch("autostart", state.autostart);
    renderWords();
    renderSnippets();
    renderMics();
    $("paste-banner").hidden = !!state.mayPaste;
    $("formulate-row").hidden = !state.isMac;
    const swiss = state.swiss || {};
    $("swiss-line").hidden = !(swiss.only || (swiss.region && swiss.available && s.swiss));
    renderPending();
    $("version").textContent = `Version ${state.version}`;
    renderHistory();
    renderFirstSteps();
    renderSuggestions();
  }

  // ---- hotkey ----------------------------------------------------------

  function renderHotkey() {
    if (!state) return;
    const problem = state.hotkeyProblem;
    const label = state.hotkeyLabel;
    if (!capturing) $("hotkey").textContent = problem ? "Kürzel wählen" : label;
    $("hotkey-problem").textContent = problem || "";
    $("hotkey-problem").hidden = !problem;
    $("howto").textContent = problem ? "Wähl unten ein neues Tastenkürzel." : `${label} drücken, sprechen, fertig.`;
    for (const node of document.querySelectorAll(".hk")) node.textContent = label;
    if (problem && !problemCaptureStarted) {
      problemCaptureStarted = true;
      startCapture();
    }
  }

  function startCapture() {
    if (capturing) return;
    capturing = true;
    invoke("pause_hotkey", { pause: true }).catch(() => {});
    $("hotkey").textContent = "Jetzt drücken …";
    $("hotkey").classList.add("capturing");
    $("hotkey").focus();
  }

  function endCapture() {
    if (!capturing) return;
    capturing = false;
    invoke("pause_hotkey", { pause: false }).catch(() => {});
    $("hotkey").classList.remove("capturing");
    renderHotkey();
  }

  $("hotkey").addEventListener("click", () => (capturing ? endCapture() : startCapture()));
  $("hotkey").addEventListener("blur", endCapture);

  const MODIFIER_KEYS = new Set(["Control", "Alt", "AltGraph", "Shift", "Meta", "OS", "Super", "Hyper"]);
  window.addEventListener("keydown", async (event) => {
    if (!capturing) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape") {
      endCapture();
      return;
    }
    if (MODIFIER_KEYS.has(event.key)) return;
    const modifiers = [];
    if (event.ctrlKey) modifiers.push("Control");
    if (event.altKey) modifiers.push("Alt");
    if (event.shiftKey) modifiers.push("Shift");
    if (event.metaKey) modifiers.push("Super");
    if (modifiers.length === 0 && !/^F\d+$/.test(event.code)) {
      $("hotkey").textContent = "Bitte mit Strg, Alt oder Umschalt";
      return;
    }
    const hotkey = [...modifiers, event.code].join("+");
    endCapture();
    if (await save({ hotkey })) {
      await load();
      toast("Tastenkürzel gespeichert");
    }
  }, true);

  // ---- settings controls -------------------------------------------------

  function setSwitch(id, on) {
    $(id).checked = !!on;
  }

  function renderLanguage(language) {
    const offered = [["de-CH", "Deutsch (Schweiz)"]];
    const choice = $("language");
    const options = offered.map(([value, text]) => new Option(text, value));
    if (!offered.some(([value]) => value === language)) options.unshift(new Option(language, language));
    choice.replaceChildren(...options);
    choice.value = language;
    $("language-row").hidden = offered.length < 2;
  }

  function renderArchiveDays(days) {
    const choice = $("archiveDays");
    const value = String(days);
    const known = [...choice.options].filter((o) => !o.dataset.extra);
    const options = [...known];
    if (!known.some((o) => o.value === value)) {
      const extra = new Option(`${days} Tage`, value);
      extra.dataset.extra = "1";
      options.push(extra);
    }
    choice.replaceChildren(...options);
    choice.value = value;
  }

  function saveOnChange(id, change) {
    $(id).addEventListener("change", async (event) => {
      await save(change(event.target));
    });
  }
  saveOnChange("language", (t) => ({ language: t.value }));
  saveOnChange("tone", (t) => ({ tone: t.value }));
  saveOnChange("sounds", (t) => ({ sounds: t.checked }));
  saveOnChange("duckMusic", (t) => ({ duckMusic: t.checked }));
  saveOnChange("detectMeetings", (t) => ({ detectMeetings: t.checked }));
  saveOnChange("archiveDays", (t) => ({ archiveDays: Number(t.value) }));
  $("smooth").addEventListener("change", async (event) => {
    $("tone-row").hidden = !event.target.checked;
    await save({ smooth: event.target.checked });
  });
  $("history").addEventListener("change", async (event) => {
    if (await save({ history: event.target.checked })) load();
  });

  $("autostart").addEventListener("change", async (event) => {
    const wanted = event.target.checked;
    try {
      setSwitch("autostart", await invoke("set_autostart", { on: wanted }));
    } catch (e) {
      setSwitch("autostart", !wanted);
      toast(errorText(e));
    }
  });

  $("open-archive").addEventListener("click", (event) => {
    event.preventDefault();
    invoke("open_archive").catch((e) => toast(errorText(e)));
  });

  // ---- microphone --------------------------------------------------------

  async function loadMics() {
    try {
      mics = await invoke("list_mics");
    } catch {
      return; // the choice stays as it is
    }
    renderMics();
  }

  function renderMics() {
    if (!state || !mics) return;
    const chosen = state.settings.mic || "";
    const list = Array.isArray(mics.list) ? mics.list : [];
    const options = [new Option(mics.auto ? `Automatisch (${mics.auto})` : "Automatisch", "")];
    for (const [name, bluetooth] of list) options.push(new Option(bluetooth ? `${name} (Bluetooth)` : name, name));
    if (chosen && !list.some(([name]) => name === chosen)) options.push(new Option(`${chosen} (nicht verbunden)`, chosen));
    $("mic").replaceChildren(...options);
    $("mic").value = chosen;
    const bluetooth = list.some(([name, bt]) => name === chosen && bt);
    $("mic-hint").textContent = bluetooth
      ? "Bluetooth-Mikrofon: Solange es aufnimmt, klingt Musik in diesen Kopfhörern blechern. «Automatisch» vermeidet das."
      : "Automatisch: Mit Bluetooth-Kopfhörern hört Orlenta über das Mikrofon deines Computers zu. So klingt deine Musik nicht plötzlich blechern.";
  }

  $("mic").addEventListener("change", async (event) => {
    await save({ mic: event.target.value });
    renderMics();
    loadMics();
  });

  // ---- own words ---------------------------------------------------------

  // One entry per line of `fixups`: a correction (wrong => right), a plain
  // word, or a line without a misspelt form, which is kept as it is and
  // never shown.
  function parseWords(fixups) {
    const entries = [];
    for (const line of String(fixups || "").split(/\r?\n/)) {
      const arrow = line.indexOf("=>");
      if (arrow >= 0) {
        const wrong = line.slice(0, arrow).trim();
        if (!wrong) entries.push({ raw: line });
        else entries.push({ wrong, right: line.slice(arrow + 2).trim() });
      } else if (line.trim()) {
        entries.push({ wrong: "", right: line.trim() });
      }
    }
    return entries;
  }

  function writeWords(entries) {
    return entries.map((e) => (e.raw !== undefined ? e.raw : e.wrong ? `${e.wrong} => ${e.right}` : e.right)).join("\n");
  }

  const sameWord = (a, b) => a.toUpperCase() === b.toUpperCase();

  function renderWords() {
    const entries = parseWords(state.settings.fixups);
    const chips = [];
    entries.forEach((entry, index) => {
      if (entry.raw !== undefined) return;
      const chip = el("span", { className: "chip" });
      if (entry.wrong) chip.append(el("span", { className: "wrong", text: `${entry.wrong} →` }), " ");
      chip.append(el("span", { text: entry.right || "(weg)" }));
      chip.append(el("button", {
        className: "chip-x", text: "×", title: "Entfernen",
        onClick: async () => {
          const now = parseWords(state.settings.fixups);
          now.splice(index, 1);
          if (await save({ fixups: writeWords(now) })) renderWords();
        },
      }));
      chips.push(chip);
    });
    $("words").replaceChildren(...chips);
    $("words-empty").hidden = chips.length > 0;
  }

  async function addWord(word, wrong) {
    if (!word) {
      toast("Erst ein Wort eintippen");
      return false;
    }
    const entries = parseWords(state.settings.fixups);
    const present = entries.some((e) => e.raw === undefined && sameWord(e.right, word) && (!wrong || e.wrong === wrong));
    if (present) {
      toast("Steht schon drin");
      return false;
    }
    entries.push({ wrong, right: word });
    if (!(await save({ fixups: writeWords(entries) }))) return false;
    renderWords();
    toast(`«${word}» gemerkt`);
    return true;
  }

  async function addTypedWord() {
    const wrongShown = !$("word-wrong").hidden;
    const word = $("word-new").value.trim();
    const wrong = wrongShown ? $("word-wrong").value.trim() : "";
    if (await addWord(word, wrong)) {
      $("word-new").value = "";
      $("word-wrong").value = "";
    }
  }
  $("word-add").addEventListener("click", addTypedWord);
  onEnter($("word-new"), addTypedWord);
  onEnter($("word-wrong"), addTypedWord);
  $("word-wrong-toggle").addEventListener("click", () => {
    const opening = $("word-wrong").hidden;
    $("word-wrong").hidden = !opening;
    if (!opening) $("word-wrong").value = "";
    $("word-wrong-toggle").textContent = opening ? "Doch nicht" : "Schreibt Orlenta ein Wort immer wieder falsch?";
  });

  async function loadSuggestions() {
    if (!state.settings.history) {
      suggestions = [];
      renderSuggestions();
      return;
    }
    try {
      const reply = await invoke("word_suggestions");
      suggestions = Array.isArray(reply) ? reply.map(String) : [];
    } catch {
      suggestions = [];
    }
    renderSuggestions();
  }

  function renderSuggestions() {
    const on = !!state.settings.history;
    $("suggest-off").hidden = on;
    const words = on ? suggestions : [];
    $("suggest-box").hidden = words.length === 0;
    $("suggestions").replaceChildren(...words.map((word) => el("span", { className: "chip suggestion" },
      el("button", {
        className: "chip-add", text: `+ ${word}`,
        onClick: async () => {
          if (await addWord(word, "")) dropSuggestion(word);
        },
      }),
      el("button", {
        className: "chip-x", text: "×", title: "Nicht mehr vorschlagen",
        onClick: async () => {
          const ignored = [...(state.settings.ignoredWords || []), word];
          if (await save({ ignoredWords: ignored })) dropSuggestion(word);
        },
      }))));
  }

  function dropSuggestion(word) {
    suggestions = suggestions.filter((w) => w !== word);
    renderSuggestions();
  }

  // ---- snippets ----------------------------------------------------------

  let editing = -1;
  const snippetKey = (cue) => cue.toLowerCase().replace(/ß/g, "ss").replace(/[^\p{L}\p{N}]/gu, "");

  function snippetRow(snippet, buttons) {
    const lines = String(snippet.text).split("\n");
    const preview = lines.length > 1 ? `${lines[0]} …` : lines[0];
    return el("div", { className: "row" },
      el("span", { className: "label" },
        el("span", { className: "cue", text: snippet.cue }),
        el("span", { className: "hint", text: preview })),
      buttons);
  }

  function renderSnippets() {
    const snippets = state.settings.snippets || [];
    $("snippets").replaceChildren(...snippets.map((snippet, index) => snippetRow(snippet,
      el("span", { className: "buttons" },
        el("button", { className: "quiet", text: "Ändern", onClick: () => openSnippet(index) }),
        el("button", {
          className: "quiet", text: "Löschen",
          onClick: async () => {
            const rest = state.settings.snippets.filter((_, i) => i !== index);
            if (await save({ snippets: rest })) {
              if (editing === index) closeSnippet();
              renderSnippets();
              toast(`«${snippet.cue}» gelöscht`);
            }
          },
        })))));
    $("snippets-empty").hidden = snippets.length > 0;
    const team = Array.isArray(state.teamSnippets) ? state.teamSnippets : [];
    $("team-snippets-box").hidden = team.length === 0;
    $("team-snippets").replaceChildren(...team.map((snippet) => snippetRow(snippet, null)));
  }

  function openSnippet(index) {
    editing = index;
    const snippet = index >= 0 ? state.settings.snippets[index] : { cue: "", text: "" };
    $("snippet-cue").value = snippet.cue;
    $("snippet-text").value = snippet.text;
    $("snippet-form").hidden = false;
    $("snippet-add").hidden = true;
    $("snippet-cue").focus();
  }

  function closeSnippet() {
    editing = -1;
    $("snippet-form").hidden = true;
    $("snippet-add").hidden = false;
  }

  $("snippet-add").addEventListener("click", () => {
    if ((state.settings.snippets || []).length >= MAX_SNIPPETS) {
      toast(`Mehr als ${MAX_SNIPPETS} Bausteine gehen nicht`);
      return;
    }
    openSnippet(-1);
  });
  $("snippet-cancel").addEventListener("click", closeSnippet);
  $("snippet-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const cue = $("snippet-cue").value.replace(/\s+/g, " ").trim();
    const text = $("snippet-text").value.replace(/\r\n?/g, "\n").trim();
    const key = snippetKey(cue);
    const snippets = [...(state.settings.snippets || [])];
    if (!key) return toast("Erst ein Stichwort eintippen");
    if (!text) return toast("Erst den Text eintippen");
    if (snippets.some((s, i) => i !== editing && snippetKey(s.cue) === key)) return toast("Dieses Stichwort gibt es schon");
    if (editing < 0 && snippets.length >= MAX_SNIPPETS) return toast(`Mehr als ${MAX_SNIPPETS} Bausteine gehen nicht`);
    if (editing >= 0) snippets[editing] = { cue, text };
    else snippets.push({ cue, text });
    if (!(await save({ snippets }))) return undefined;
    closeSnippet();
    renderSnippets();
    return toast(`«${cue}» gemerkt`);
  });

  // ---- paste permission ----------------------------------------------------

  let polling = false;
  $("paste-allow").addEventListener("click", async () => {
    try {
      await invoke("ask_paste_permission");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (polling) return;
    polling = true;
    const poll = async () => {
      await load();
      if (state && state.mayPaste) {
        polling = false;
        toast("Erlaubt. Orlenta tippt jetzt für dich.");
      } else {
        setTimeout(poll, PASTE_POLL_MS);
      }
    };
    setTimeout(poll, PASTE_POLL_MS);
  });

  // ---- first steps -------------------------------------------------------

  function renderFirstSteps() {
    $("first-steps").hidden = (state.history || []).length > 0 || stored(FIRST_STEPS_KEY) === "1";
  }
  $("first-steps-done").addEventListener("click", () => {
    store(FIRST_STEPS_KEY, "1");
    $("first-steps").hidden = true;
  });

  // ---- pending, refused and history ----------------------------------------

  function renderPending() {
    const pending = Array.isArray(state.pending) ? state.pending : [];
    const waiting = pending.filter((p) => !p.failed);
    const refused = pending.filter((p) => p.failed);
    $("pending-banner").hidden = waiting.length === 0;
    if (waiting.length > 0) {
      const count = waiting.length === 1 ? "Ein Diktat wartet" : `${waiting.length} Diktate warten`;
      $("pending-text").textContent = `${count} auf den Server. Die Aufnahme ist gespeichert. ${waiting[0].error || ""}`;
    }
    $("refused").hidden = refused.length === 0;
    $("refused-list").replaceChildren(...refused.map((r) => el("div", { className: "row" },
      el("span", { className: "label" },
        el("span", { text: `${when(r.createdAt)} · ${duration(r.seconds)}` }),
        el("span", { className: "error", text: r.error || "" })),
      el("span", { className: "buttons" },
        el("button", {
          text: "Nochmal versuchen",
          onClick: async () => {
            try {
              await invoke("retry_recording", { id: r.id });
            } catch (e) {
              toast(errorText(e));
              return;
            }
            toast("Wird versucht …");
            load();
          },
        }),
        el("button", {
          text: "Datei behalten",
          onClick: () => invoke("keep_audio", { id: r.id }).then(
            (name) => toast(`Gesichert: ${name}`), (e) => toast(errorText(e))),
        })))));
  }

  $("pending-retry").addEventListener("click", () => {
    invoke("retry_now").then(() => toast("Wird versucht …"), (e) => toast(errorText(e)));
  });

  function renderHistory() {
    const entries = Array.isArray(state.history) ? state.history : [];
    $("history-list").replaceChildren(...entries.map((entry) => {
      const hasOriginal = typeof entry.original === "string";
      return el("div", { className: "entry" },
        el("div", { className: "entry-head" },
          el("span", { className: "hint", text: when(entry.at) }),
          el("span", { className: "buttons" },
            el("button", { className: "quiet", text: "Kopieren", onClick: () => copy(entry.text, "Kopiert") }),
            hasOriginal ? el("button", {
              className: "quiet", text: "Original kopieren", onClick: () => copy(entry.original, "Original kopiert"),
            }) : null)),
        el("p", { className: "selectable text", text: entry.text }),
        hasOriginal ? el("p", { className: "selectable hint", text: `Gesagt: ${entry.original}` }) : null);
    }));
    $("history-empty").hidden = entries.length > 0;
    $("history-empty").textContent = state.settings.history
      ? "Noch nichts diktiert. Was du diktierst, steht danach hier, damit nichts verloren geht."
      : "Der Verlauf ist aus. Neue Diktate erscheinen hier nicht.";
    $("history-clear").hidden = entries.length === 0;
  }

  $("history-clear").addEventListener("click", async () => {
    if (!(await ask("Den ganzen Verlauf auf diesem Computer löschen?"))) return;
    try {
      await invoke("clear_history");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    await load();
    toast("Verlauf gelöscht");
  });

  // ---- tabs ----------------------------------------------------------------

  const TABS = ["einstellungen", "meetings", "verlauf", "konto", "hilfe"];
  function showTab(tab) {
    if (!TABS.includes(tab)) return;
    for (const button of document.querySelectorAll(".tab")) {
      button.setAttribute("aria-selected", String(button.dataset.tab === tab));
    }
    for (const name of TABS) $(`panel-${name}`).hidden = name !== tab;
    if (tab !== "hilfe") lastTab = tab;
    if (tab === "konto" || tab === "meetings") loadAccount();
    if (tab === "hilfe") prepareSupport();
  }
  for (const button of document.querySelectorAll(".tab")) {
    button.addEventListener("click", () => showTab(button.dataset.tab));
  }

  // ---- account -------------------------------------------------------------

  async function loadAccount() {
    let reply;
    try {
      reply = await invoke("account_state");
    } catch (e) {
      lastAccount = null;
      renderOffline(errorText(e));
      return;
    }
    lastAccount = reply;
    renderAccount();
  }

  function renderOffline(error) {
    for (const id of ["relogin", "signin", "signed-in", "team", "delete-account"]) $(id).hidden = true;
    $("account-offline").hidden = false;
    $("account-offline-error").textContent = error || "Gerade keine Verbindung zum Server.";
  }

  function renderAccount() {
    const a = lastAccount || {};
    const email = a.email || null;
    $("account-offline").hidden = true;
    $("signin").hidden = !(a.available && !email);
    $("signed-in").hidden = !email;
    $("delete-account").hidden = !email;
    $("team").hidden = !(email && a.team);
    $("account-email").textContent = email || "";
    const relogin = !email && a.relogin ? String(a.relogin) : null;
    $("relogin").hidden = !relogin;
    if (relogin) {
      $("relogin-text").textContent = `Der Server kennt diesen Computer nicht mehr. Melde dich bitte wieder mit ${relogin} an. Bis dahin warten deine Aufnahmen hier.`;
      if (!$("login-email").value) $("login-email").value = relogin;
    }
    if (email && a.team) {
      const team = a.team;
      $("team-name").textContent = `Team «${team.name}»`;
      let sentence;
      let caption;
      if (team.invited) {
        sentence = "Du bist in dieses Team eingeladen.";
        caption = "Einladung ansehen";
      } else if (team.role !== "member") {
        sentence = "Du verwaltest dieses Team: Mitglieder, Einladungen und Einstellungen.";
        caption = "Team verwalten";
      } else {
        sentence = "Du gehörst zu diesem Team.";
        caption = "Ansehen";
      }
      $("team-role").textContent = sentence;
      $("team-open").textContent = caption;
    }
  }

  $("account-retry").addEventListener("click", () => {
    toast("Wird versucht …");
    loadAccount();
  });

  $("relogin-skip").addEventListener("click", async () => {
    try {
      await invoke("account_skip_relogin");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    loadAccount();
    load();
  });

  function validEmail(address) {
    if (/\s/.test(address)) return false;
    const parts = address.split("@");
    if (parts.length !== 2 || !parts[0]) return false;
    // A dot with text on both sides somewhere after the at sign.
    return parts[1].slice(1, -1).includes(".");
  }

  let sendingCode = false;
  async function sendCode() {
    if (sendingCode) return;
    const address = $("login-email").value.trim();
    if (!validEmail(address)) {
      toast("Bitte eine E-Mail-Adresse eingeben");
      return;
    }
    sendingCode = true;
    $("login-send").disabled = true;
    $("login-line").hidden = false;
    $("login-line").classList.remove("error");
    $("login-line").textContent = "Code wird geschickt …";
    try {
      loginRequest = await invoke("account_login", { email: address });
      $("login-line").textContent = `Der Code ist unterwegs an ${address}. Schau in dein Postfach (auch im Spam) und gib ihn hier ein.`;
      $("code-row").hidden = false;
      $("login-send").textContent = "Neuen Code schicken";
      $("login-code").focus();
    } catch (e) {
      $("login-line").hidden = true;
      toast(errorText(e));
    } finally {
      sendingCode = false;
      $("login-send").disabled = false;
    }
  }
  $("login-send").addEventListener("click", sendCode);
  onEnter($("login-email"), sendCode);

  let verifying = false;
  async function verify() {
    if (verifying) return;
    const code = $("login-code").value.replace(/\s/g, "");
    if (!loginRequest) {
      toast("Bitte zuerst einen Code schicken lassen");
      return;
    }
    if (!/^\d{6}$/.test(code)) {
      toast("Der Code hat sechs Ziffern");
      return;
    }
    verifying = true;
    $("login-verify").disabled = true;
    try {
      await invoke("account_verify", { requestId: loginRequest, code });
      loginRequest = null;
      $("code-row").hidden = true;
      $("login-line").hidden = true;
      $("login-code").value = "";
      $("login-send").textContent = "Code schicken";
      loadAccount();
      load();
      toast("Angemeldet");
    } catch (e) {
      $("login-line").hidden = false;
      $("login-line").classList.add("error");
      $("login-line").textContent = errorText(e);
    } finally {
      verifying = false;
      $("login-verify").disabled = false;
    }
  }
  $("login-verify").addEventListener("click", verify);
  onEnter($("login-code"), verify);

  $("logout").addEventListener("click", async () => {
    try {
      await invoke("account_logout");
    } catch (e) {
      toast(errorText(e) || "Abmelden hat nicht geklappt. Bitte gleich nochmal.");
      return;
    }
    loadAccount();
    load();
  });

  const openKonto = () => invoke("open_konto").catch((e) => toast(errorText(e)));
  $("open-konto").addEventListener("click", openKonto);
  $("team-open").addEventListener("click", openKonto);

  $("account-delete").addEventListener("click", async () => {
    const address = (lastAccount && lastAccount.email) || "";
    const question = `Konto ${address} wirklich löschen? Deine E-Mail-Adresse und das Konto werden auf unserem Server gelöscht, deine Geräte sind danach abgemeldet. Das lässt sich nicht rückgängig machen.`;
    if (!(await ask(question, "Konto löschen"))) return;
    try {
      await invoke("account_delete");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    await loadAccount();
    load();
    toast("Konto gelöscht");
  });

  // ---- help ----------------------------------------------------------------

  let category = null;
  let sendingSupport = false;
  let emailTyped = false;
  let supportSent = false;

  $("open-help").addEventListener("click", () => invoke("open_help").catch((e) => toast(errorText(e))));

  function supportReady() {
    return category !== null && $("support-text").value.replace(/\s/g, "").length >= 3 && !sendingSupport;
  }
  function renderSupport() {
    const ready = supportReady();
    $("support-send").disabled = !ready;
    $("support-wait").hidden = ready || sendingSupport;
    for (const button of document.querySelectorAll("[data-category]")) {
      button.setAttribute("aria-pressed", String(button.dataset.category === category));
    }
  }

  function resetSupport() {
    category = null;
    supportSent = false;
    $("support-text").value = "";
    $("support-error").hidden = true;
    $("support-form").hidden = false;
    $("support-done").hidden = true;
    renderSupport();
  }

  function prepareSupport() {
    if (supportSent) resetSupport();
    const address = lastAccount && lastAccount.email;
    if (address && !emailTyped && !$("support-email").value) $("support-email").value = address;
    renderSupport();
  }

  for (const button of document.querySelectorAll("[data-category]")) {
    button.addEventListener("click", () => {
      category = button.dataset.category;
      renderSupport();
    });
  }
  $("support-text").addEventListener("input", renderSupport);
  $("support-email").addEventListener("input", () => {
    emailTyped = true;
  });

  $("support-send").addEventListener("click", async () => {
    if (!supportReady()) return;
    sendingSupport = true;
    renderSupport();
    const email = $("support-email").value.trim();
    $("support-error").hidden = true;
    try {
      const ticket = await invoke("send_support", { category, text: $("support-text").value, email });
      supportSent = true;
      $("support-thanks").textContent = `Danke, dein Anliegen ${ticket} ist angekommen.` +
        (email ? " Die Bestätigung kommt gleich per Mail." : "");
      $("support-form").hidden = true;
      $("support-done").hidden = false;
    } catch (e) {
      $("support-error").hidden = false;
      $("support-error").textContent = errorText(e) ||
        `Senden hat nicht geklappt. Bitte später nochmal oder schreib an ${SUPPORT_ADDRESS}`;
    } finally {
      sendingSupport = false;
      renderSupport();
    }
  });

  $("support-finish").addEventListener("click", () => {
    resetSupport();
    showTab(lastTab);
  });

  // ---- footer ----------------------------------------------------------------

  $("check-updates").addEventListener("click", () => {
    invoke("check_updates").catch((e) => toast(errorText(e)));
  });

  // ---- meetings panel hooks ---------------------------------------------------

  function loadMeetings() {
    // The meetings panel reads its list here once it is on the page.
  }

  // ---- events and start ---------------------------------------------------------

  let newsAsked = false;
  function askNews() {
    if (newsAsked) return;
    newsAsked = true;
    invoke("whats_new").catch(() => {});
  }

  window.palvorin.listen("changed", () => {
    load();
    if (!$("panel-meetings").hidden) loadMeetings();
  });
  window.palvorin.listen("tab", (tab) => showTab(String(tab)));
  window.addEventListener("focus", () => {
    load();
    loadAccount();
    askNews();
  });

  showTab("einstellungen");
  load();
  loadAccount();
  invoke("meeting_notice").then((text) => {
    $("meeting-notice").textContent = text;
  }, () => {});
  if (document.hasFocus()) askNews();
})();
