// The main window's page: settings, meetings, history, account and help. Everything it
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
    renderMeetingCard();
    renderTemplate();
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
    if (tab === "meetings") {
      loadMeetings();
      loadArchive();
    }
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
    renderTemplate();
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

  // ---- meetings ----------------------------------------------------------------

  // The protocol templates the script knows; the page offers those named in
  // its data-templates, in that order.
  const TEMPLATES = {
    allgemein: ["Allgemein", "Zusammenfassung, Entscheidungen, To-dos und offene Fragen."],
    fallbesprechung: ["Fallbesprechung", "Rapport, Tumorboard oder Fallbesprechung: je Fall Stand, Beurteilung und weiteres Vorgehen."],
    uebergabe: ["Übergabe / Visite", "Schichtübergabe oder Visite: je Patient Zustand, Änderungen, Medikation und was zu tun ist."],
    patient: ["Patientengespräch", "Sprechstunde oder Aufklärung: Anlass, Anamnese, Befunde, Beurteilung und Procedere."],
    teamrunde: ["Teamrunde / Jour fixe", "Nach Themen: je Thema Stand und Ergebnis, dazu Aufgaben mit Wer und Bis wann."],
    mitarbeiter: ["Mitarbeitergespräch", "Rückblick, Rückmeldungen, Ziele und Entwicklung."],
    kunde: ["Kundentermin", ""],
    mandant: ["Mandantengespräch", ""],
    baustelle: ["Baustelle", ""],
  };
  const OFFERED = (root.dataset.templates || "allgemein").split(",").filter((id) => TEMPLATES[id]);
  if (OFFERED.length === 0) OFFERED.push("allgemein");
  const offered = (id) => (OFFERED.includes(id) ? id : OFFERED[0]);
  const templateLabel = (id) => TEMPLATES[id][0];

  const STATUS_CAPTIONS = {
    running: "läuft",
    working: "wird geschrieben …",
    waiting: "wird nachgeholt",
    failed: "nicht angenommen",
    done: "Ansehen ›",
  };

  const clock = (ms) => {
    const date = new Date(ms);
    return `${two(date.getHours())}:${two(date.getMinutes())}`;
  };
  const germanDate = (ms) => {
    const date = new Date(ms);
    return `${date.getDate()}.${date.getMonth() + 1}.${date.getFullYear()}`;
  };
  // minutes:seconds of a transcript time.
  function transcriptTime(seconds) {
    const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    return `${Math.floor(whole / 60)}:${two(whole % 60)}`;
  }
  // The first placeholder replaced on plain text; a function as replacement,
  // so that "$&" and its kind in the value stay as they are.
  const fill = (text, placeholder, value) => text.replace(placeholder, () => value);

  function teamHasTemplateRule() {
    const a = lastAccount || {};
    return !!(a.email && a.team);
  }
  function teamTemplate() {
    const a = lastAccount || {};
    const chosen = a.email && a.team && typeof a.team.meetingTemplate === "string" && a.team.meetingTemplate;
    return offered(chosen || "allgemein");
  }

  function renderMeetingCard() {
    if (!state) return;
    const started = state.meetingStarted;
    $("meeting-title").textContent = started ? "Meeting läuft" : "Meeting aufnehmen";
    $("meeting-toggle").textContent = started ? "Beenden" : "Starten";
    // The button sends what it shows: the tray may have changed the state a
    // moment ago, and a start must never end a meeting nor an end start one.
    $("meeting-toggle").dataset.intent = started ? "end" : "start";
    $("meeting-toggle").classList.toggle("primary", !started);
    $("meeting-hint").textContent = started
      ? `Läuft seit ${clock(started)} Uhr. Ist der Call vorbei, klick auf «Beenden». Danach kommen Transkript und Protokoll.`
      : "Nimmt dein Mikrofon und den Ton deines Computers auf, also auch die anderen im Call. Danach gibt es Transkript und Protokoll. Beides bleibt auf diesem Computer.";
  }

  function templateOptions() {
    return OFFERED.map((id) => new Option(templateLabel(id), id));
  }

  function renderTemplate() {
    if (!state) return;
    const own = state.settings.meetingTemplate;
    const shown = own ? offered(own) : teamTemplate();
    if ($("meeting-template").options.length === 0) $("meeting-template").replaceChildren(...templateOptions());
    $("meeting-template").value = shown;
    $("meeting-template-hint").textContent = TEMPLATES[shown][1] +
      (!own && teamHasTemplateRule() ? " So hat es dein Team eingestellt." : "");
  }

  $("meeting-template").addEventListener("change", async (event) => {
    const chosen = event.target.value;
    // The team's template is stored as no own choice, so that a later change
    // by the team applies.
    const meetingTemplate = chosen === teamTemplate() ? "" : chosen;
    if (await save({ meetingTemplate })) renderTemplate();
  });

  let toggling = false;
  $("meeting-toggle").addEventListener("click", async () => {
    if (toggling) return;
    toggling = true;
    $("meeting-toggle").disabled = true;
    try {
      await invoke("toggle_meeting", { intent: $("meeting-toggle").dataset.intent });
    } catch (e) {
      toast(errorText(e));
      return;
    } finally {
      toggling = false;
      $("meeting-toggle").disabled = false;
    }
    load();
    loadMeetings();
  });

  $("meeting-retry").addEventListener("click", () => {
    invoke("retry_now").then(() => toast("Wird versucht …"), (e) => toast(errorText(e)));
  });

  let meetingsRead = 0;
  async function loadMeetings() {
    const mine = ++meetingsRead;
    let list;
    try {
      list = await invoke("list_meetings");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    if (mine !== meetingsRead) return;
    renderMeetings(Array.isArray(list) ? list : []);
    if (openMeeting) showMeeting(openMeeting, true);
  }

  function renderMeetings(list) {
    const waiting = list.find((m) => m.status === "waiting");
    $("meeting-waiting").hidden = !waiting;
    if (waiting) $("meeting-waiting-text").textContent = `Die Aufnahme ist gespeichert. ${waiting.error || ""}`;
    $("meeting-list").replaceChildren(...list.map((m) => el("button", {
      className: "row meeting-row",
      onClick: () => showMeeting(m.id),
    },
    el("span", { className: "label" },
      el("span", { className: "hint", text: `${when(m.createdAt)} · ${duration(m.seconds)}${m.stopped ? " · vorzeitig gestoppt" : ""}` }),
      el("span", { className: "cue", text: m.title })),
    el("span", { className: `status status-${m.status}`, text: STATUS_CAPTIONS[m.status] || "" }))));
    $("meeting-empty").hidden = list.length > 0;
  }

  // ---- one meeting -------------------------------------------------------------

  let openMeeting = null;
  let detailRead = 0;
  let shownDetail = "";        // the reply the detail shows, as text
  let shownMeeting = null;     // and as it arrived
  let rendering = false;       // the detail is being replaced
  let shareForm = null;        // {id, value}: the open share form of a meeting
  let speakerEdit = null;      // {id, label, value}: a speaker being named
  let rewritingFor = null;     // the meeting whose protocol is being rewritten

  function closeMeeting() {
    ++detailRead;
    openMeeting = null;
    shownDetail = "";
    shareForm = null;
    speakerEdit = null;
    $("meeting-detail").hidden = true;
    $("meeting-detail").replaceChildren();
  }

  async function showMeeting(id, quiet = false) {
    const mine = ++detailRead;
    let meeting;
    try {
      meeting = await invoke("get_meeting", { id });
    } catch {
      if (mine === detailRead) closeMeeting();
      return;
    }
    if (mine !== detailRead) return;
    const same = openMeeting === id;
    if (!(quiet && same)) {
      shareForm = null;
      speakerEdit = null;
    }
    openMeeting = id;
    const text = JSON.stringify(meeting);
    // A quiet reading that brings nothing new leaves the detail, and whatever
    // is being typed in it, alone.
    if (!(quiet && same && text === shownDetail)) {
      shownDetail = text;
      shownMeeting = meeting;
      renderDetail(meeting);
    }
    if (!quiet) $("meeting-detail").scrollIntoView({ block: "start" });
  }

  const reread = (id) => {
    if (openMeeting === id) showMeeting(id, true);
  };
  // Shows a change of the detail's own state (a form opened or closed).
  const redraw = () => {
    if (shownMeeting) renderDetail(shownMeeting);
  };

  async function run(command, args, done) {
    try {
      const reply = await invoke(command, args);
      if (done) done(reply);
      return true;
    } catch (e) {
      toast(errorText(e));
      return false;
    }
  }

  function renderDetail(m) {
    const id = m.view.id;
    const detail = $("meeting-detail");
    const focused = document.activeElement;
    const keepFocus = focused && detail.contains(focused) && focused.dataset ? focused.dataset.keep : null;
    const parts = [];

    parts.push(el("div", { className: "entry-head" },
      el("h2", { className: "selectable", text: m.view.title }),
      el("button", { className: "quiet", text: "Schliessen", onClick: closeMeeting })));
    parts.push(el("p", {
      className: "hint",
      text: `${when(m.view.createdAt)} · ${duration(m.view.seconds)}${m.view.audioDeleted ? " · Audio gelöscht" : ""}`,
    }));
    if (m.view.stopped) parts.push(el("p", { className: "hint stopped", text: m.view.stopped }));
    if (m.view.status === "failed") {
      if (m.view.error) parts.push(el("p", { className: "error", text: m.view.error }));
      parts.push(el("div", { className: "buttons start" },
        el("button", {
          text: "Nochmal versuchen",
          onClick: () => run("retry_recording", { id }, () => {
            toast("Wird versucht …");
            loadMeetings();
          }),
        }),
        m.view.audioDeleted ? null : el("button", {
          text: "Datei behalten",
          onClick: () => run("keep_audio", { id }, (name) => toast(`Gesichert: ${name}`)),
        })));
    }

    parts.push(renderShareBox(id, m.share));

    if (m.view.status === "done" && Array.isArray(m.lines) && m.lines.length > 0) {
      const choice = el("select", { className: "rewrite" });
      choice.replaceChildren(...templateOptions());
      choice.value = offered((m.summary && m.summary.template) || "allgemein");
      choice.disabled = rewritingFor === id;
      choice.addEventListener("change", async () => {
        const template = choice.value;
        rewritingFor = id;
        choice.disabled = true;
        toast(`Protokoll wird als «${templateLabel(template)}» geschrieben …`);
        try {
          await invoke("rewrite_protocol", { id, template });
          toast("Protokoll neu geschrieben");
        } catch (e) {
          toast(errorText(e));
        }
        rewritingFor = null;
        choice.disabled = false;
        if (openMeeting === id) {
          shownDetail = "";
          showMeeting(id, true);
        }
      });
      parts.push(el("div", { className: "row" },
        el("span", { className: "label" },
          el("span", { text: "Protokoll als" }),
          el("span", { className: "hint", text: "Eine andere Vorlage schreibt das Protokoll neu. Das Transkript bleibt." })),
        choice));
    }

    parts.push(renderProtocol(m));
    if (Array.isArray(m.speakers) && m.speakers.length > 0) parts.push(renderSpeakers(id, m.speakers));
    if (Array.isArray(m.lines) && m.lines.length > 0) parts.push(renderTranscript(m.lines));

    parts.push(el("div", { className: "buttons start" },
      el("button", { text: "Als Text kopieren", onClick: () => copy(m.markdown, "Kopiert") }),
      el("button", {
        text: "In Downloads sichern",
        onClick: () => run("export_meeting", { id }, (name) => toast(`Gesichert: ${name}`)),
      }),
      el("button", {
        className: "danger",
        text: "Löschen",
        onClick: async () => {
          if (!(await ask("Dieses Meeting mit Aufnahme, Transkript und Protokoll löschen?"))) return;
          if (!(await run("delete_recording", { id }))) return;
          closeMeeting();
          loadMeetings();
          toast("Gelöscht");
        },
      })));

    $("meeting-attendees").replaceChildren(...(Array.isArray(m.attendees) ? m.attendees : []).map((name) => {
      const option = document.createElement("option");
      option.value = name;
      return option;
    }));
    rendering = true;
    detail.replaceChildren(...parts);
    rendering = false;
    detail.hidden = false;
    if (keepFocus) {
      const again = detail.querySelector(`[data-keep="${keepFocus}"]`);
      if (again) {
        again.focus();
        if (typeof again.value === "string") again.setSelectionRange(again.value.length, again.value.length);
      }
    }
  }

  function renderProtocol(m) {
    const box = el("div", { className: "protocol" });
    const p = m.summary;
    if (p) {
      if (p.summary) box.append(el("p", { className: "selectable text", text: p.summary }));
      const parts = Array.isArray(p.sections) && p.sections.length > 0 ? p.sections : [
        { title: "Entscheidungen", items: p.decisions },
        { title: "To-dos", items: p.todos },
        { title: "Offene Fragen", items: p.questions },
      ];
      for (const part of parts) {
        const items = Array.isArray(part.items) ? part.items : [];
        if (items.length === 0) continue;
        box.append(el("h3", { text: part.title }),
          el("ul", { className: "selectable" }, ...items.map((item) => el("li", { text: item }))));
      }
    } else if (m.view.status === "running") {
      box.append(el("p", { className: "hint", text: "Läuft noch. Das Protokoll kommt nach dem Ende." }));
    } else if (m.view.status === "working" || m.view.status === "waiting") {
      box.append(el("p", { className: "hint", text: "Das Protokoll wird geschrieben …" }));
    }
    return box;
  }

  function renderSpeakers(id, speakers) {
    const total = speakers.reduce((sum, s) => sum + (Number(s.seconds) || 0), 0) || 1;
    const rename = async (label, name) => {
      if (await run("rename_speaker", { id, label, name })) reread(id);
      else redraw();
    };
    return el("div", { className: "speakers" }, el("h3", { text: "Wer spricht" }), ...speakers.map((s) => {
      const share = Math.max(1, Math.round((Number(s.seconds) || 0) / total * 100));
      const about = s.me && !s.named ? " · du, am Mikrofon" : s.named ? ` · ${s.label}` : "";
      const row = el("div", { className: "row speaker" },
        el("span", { className: "label" },
          el("span", { className: "cue", text: s.name }),
          el("span", { className: "hint", text: `${share} %${about}` })));
      const buttons = el("span", { className: "buttons" });
      const current = s.named ? s.name : "";
      const editing = speakerEdit && speakerEdit.id === id && speakerEdit.label === s.label;
      if (editing) {
        const field = el("input");
        field.type = "text";
        field.maxLength = 40;
        field.value = speakerEdit.value;
        field.placeholder = s.me ? "Dein Name" : "Name";
        field.setAttribute("list", "meeting-attendees");
        field.dataset.keep = `speaker:${s.label}`;
        let done = false;
        const finish = (send) => {
          if (done) return;
          done = true;
          const typed = field.value;
          speakerEdit = null;
          if (send && typed.trim() !== current) rename(s.label, typed);
          else redraw();
        };
        field.addEventListener("input", () => {
          if (speakerEdit) speakerEdit.value = field.value;
        });
        field.addEventListener("keydown", (event) => {
          if (event.key === "Enter" && !event.isComposing) finish(true);
          if (event.key === "Escape") {
            event.preventDefault();
            finish(false);
          }
        });
        field.addEventListener("blur", () => {
          if (!rendering && field.isConnected) finish(true);
        });
        buttons.append(field);
        setTimeout(() => field.isConnected && document.activeElement !== field && field.focus(), 0);
      } else {
        if (s.suggestion) {
          buttons.append(el("button", {
            className: "suggestion",
            text: `${s.suggestion}?`,
            title: `«${s.suggestion}» übernehmen (${s.fromCalendar ? "aus dem Kalender" : "im Gespräch gefallen"})`,
            onClick: () => rename(s.label, s.suggestion),
          }));
        }
        buttons.append(el("button", {
          text: s.named ? "Ändern" : "Benennen",
          onClick: () => {
            speakerEdit = { id, label: s.label, value: current };
            redraw();
          },
        }));
      }
      row.append(buttons);
      return row;
    }));
  }

  function renderTranscript(lines) {
    const paragraphs = [];
    for (const line of lines) {
      const last = paragraphs[paragraphs.length - 1];
      if (last && last.speaker === line.speaker) last.texts.push(line.text);
      else paragraphs.push({ speaker: line.speaker, start: line.start, texts: [line.text] });
    }
    return el("div", { className: "transcript" }, el("h3", { text: "Transkript" }), ...paragraphs.map((p) =>
      el("div", { className: "entry" },
        el("p", { className: "speaker-head", text: `${p.speaker}  ${transcriptTime(p.start)}` }),
        el("p", { className: "selectable text", text: p.texts.join(" ") }))));
  }

  function renderShareBox(id, share) {
    const box = el("div", { className: "share" });
    if (!share) {
      box.hidden = true;
      return box;
    }
    let text = String(share.text || "");
    text = fill(text, "{zeit}", clock(share.due));
    text = fill(text, "{datum}", share.expiresAt ? germanDate(share.expiresAt) : "");
    box.hidden = text === "" && !share.canSend;
    if (text) box.append(el("p", { text }));
    const buttons = el("div", { className: "buttons start" });
    if (share.waiting) {
      buttons.append(
        el("button", {
          className: "primary",
          text: "Jetzt schicken",
          onClick: () => run("share_protocol_now", { id }, () => {
            toast("Wird geschickt");
            reread(id);
          }),
        }),
        el("button", {
          text: "Nicht schicken",
          onClick: () => run("share_protocol_stop", { id }, () => {
            toast("Wird nicht geschickt");
            reread(id);
          }),
        }));
      box.append(buttons);
    } else if (share.canSend) {
      const open = shareForm && shareForm.id === id;
      if (open) {
        const field = el("textarea");
        field.id = "share-addresses";
        field.rows = 3;
        field.value = shareForm.value;
        field.dataset.keep = "share";
        field.addEventListener("input", () => {
          if (shareForm) shareForm.value = field.value;
        });
        const label = el("label", { text: "E-Mail-Adressen, mit Komma oder je Zeile eine" });
        label.htmlFor = "share-addresses";
        box.append(el("div", { className: "form" }, label, field, el("div", { className: "buttons start" },
          el("button", {
            className: "primary",
            text: "Schicken",
            onClick: () => run("share_protocol_to", { id, addresses: field.value }, (reply) => {
              toast(reply);
              shareForm = null;
              redraw();
              reread(id);
            }),
          }),
          el("button", {
            text: "Abbrechen",
            onClick: () => {
              shareForm = null;
              redraw();
            },
          }))));
      } else {
        buttons.append(el("button", {
          text: share.sent ? "An weitere schicken" : "An Teilnehmer schicken",
          onClick: () => {
            const suggested = Array.isArray(share.suggestions) ? share.suggestions : [];
            shareForm = { id, value: suggested.join(", ") };
            redraw();
          },
        }));
        box.append(buttons);
      }
    }
    return box;
  }

  // ---- around the meeting ----------------------------------------------------------

  function readNotice() {
    invoke("meeting_notice").then((text) => {
      $("meeting-notice").textContent = `«${text}»`;
      $("meeting-notice-row").hidden = false;
    }, () => {});
  }

  $("meeting-notice-copy").addEventListener("click", async () => {
    let text;
    try {
      text = await invoke("meeting_notice");
    } catch (e) {
      toast(errorText(e));
      return;
    }
    $("meeting-notice").textContent = `«${text}»`;
    copy(text, "Hinweis kopiert");
  });

  // ---- team archive ------------------------------------------------------------------

  const WEB_APP = root.dataset.webapp || "";
  let archive = null;

  async function loadArchive() {
    let reply;
    try {
      reply = await invoke("team_archive_state");
    } catch {
      return; // the card stays as it is
    }
    archive = reply;
    renderArchive();
    readNotice();
  }

  function showSecret(title, value, hint, copyable) {
    $("archive-secret-title").textContent = title;
    $("archive-secret-value").textContent = value;
    $("archive-secret-hint").textContent = hint;
    $("archive-secret-copy").hidden = !copyable;
    $("archive-secret").hidden = false;
  }
  $("archive-secret-copy").addEventListener("click", () => copy($("archive-secret-value").textContent, "Kopiert"));

  function archiveRow(title, hint, ...controls) {
    return el("div", { className: "row" },
      el("span", { className: "label" }, el("span", { text: title }), hint ? el("span", { className: "hint", text: hint }) : null),
      controls.length > 1 ? el("span", { className: "buttons" }, ...controls) : controls[0]);
  }

  function archiveSwitch(on, change) {
    const box = el("input", { className: "switch" });
    box.type = "checkbox";
    box.checked = !!on;
    box.addEventListener("change", () => change(box.checked));
    return box;
  }

  function archiveField(placeholder) {
    const field = el("input");
    field.type = "text";
    field.placeholder = placeholder;
    return field;
  }

  async function archiveCommand(command, args, done) {
    try {
      const reply = await invoke(command, args);
      if (done) await done(reply);
    } catch (e) {
      toast(errorText(e));
      loadArchive();
    }
  }

  function renderArchive() {
    const s = archive || {};
    const server = s.server && typeof s.server === "object" ? s.server : null;
    const team = server && server.team && typeof server.team === "object" && server.team.name !== undefined && server.team.name !== null
      ? String(server.team.name) : null;
    $("archive-card").hidden = team === null;
    if (team === null) {
      $("archive-secret").hidden = true;
      $("archive-body").replaceChildren();
      return;
    }
    const admin = server.role === "owner" || server.role === "admin";
    // Sets the archive up, or finishes a set-up, and shows its recovery key once.
    const enableArchive = () => archiveCommand("team_archive_enable", undefined, (key) => {
      showSecret("Wiederherstellungsschlüssel", key,
        "Jetzt sicher aufbewahren, zum Beispiel im Passwort-Manager. Er wird nur dieses eine Mal gezeigt.", true);
      return loadArchive();
    });
    const parts = [];
    if (!server.enabled) {
      if (admin) {
        parts.push(el("p", { text: `Meetings von «${team}» verschlüsselt ablegen und später im Browser lesen. Nur ihr könnt sie lesen, auch wir nicht.` }));
        parts.push(el("button", {
          className: "primary",
          text: "Archiv einschalten",
          onClick: async () => {
            const question = "Archiv einschalten? Du bekommst gleich einen Wiederherstellungsschlüssel. Ohne ihn und ohne gekoppeltes Gerät ist das Archiv nicht mehr lesbar, auch für uns nicht.";
            if (!(await ask(question, "Einschalten"))) return;
            await enableArchive();
          },
        }));
      } else {
        parts.push(el("p", { className: "hint", text: "Die Verwaltung deines Teams kann das Archiv einschalten." }));
      }
    } else if (admin && s.setupUnfinished === true) {
      // The set-up's answer was lost: only this computer's kept keys can
      // finish it, and only here is its recovery key ever shown.
      parts.push(el("p", { text: "Das Einschalten ist nicht bestätigt worden. Dieser Computer kann es abschließen." }));
      parts.push(el("button", {
        className: "primary",
        text: "Einschalten abschließen",
        onClick: enableArchive,
      }));
    } else if (!s.joined) {
      parts.push(el("p", { text: "Dieser Computer braucht den Schlüssel: Code von einem gekoppelten Gerät oder den Wiederherstellungsschlüssel eingeben." }));
      const field = archiveField("");
      field.id = "archive-code";
      const join = () => archiveCommand("team_archive_join", { code: field.value }, () => {
        toast("Gekoppelt");
        return loadArchive();
      });
      onEnter(field, join);
      parts.push(el("div", { className: "add" }, field, el("button", { className: "primary", text: "Koppeln", onClick: join })));
    } else {
      parts.push(el("p", { text: `Neue Meetings landen verschlüsselt im Archiv von «${team}».` }));
      const settings = (change) => archiveCommand("team_archive_settings", {
        shareMeetings: !!s.shareMeetings, dictations: !!s.dictations, slackUrl: null, ...change,
      }, () => loadArchive());
      parts.push(archiveRow("Meetings fürs Team", "Aus: Nur du siehst deine Meetings im Archiv.",
        archiveSwitch(s.shareMeetings, (on) => settings({ shareMeetings: on }))));
      parts.push(archiveRow("Diktate auch ablegen", "Nur für dich sichtbar, ab jetzt.",
        archiveSwitch(s.dictations, (on) => settings({ dictations: on }))));
      parts.push(archiveRow("Mail bei neuer Aufnahme", "Ohne Inhalt, nur mit Link zum Archiv.",
        archiveSwitch(server.mail, (on) => archiveCommand("team_archive_mail", { on }))));
      parts.push(archiveRow("Im Browser öffnen", "Erst den Browser mit einem Code koppeln.",
        el("button", {
          text: "Code zeigen",
          onClick: () => archiveCommand("team_archive_pair", undefined, (code) => showSecret("Code zum Koppeln", code,
            `Öffne ${WEB_APP} im Browser und gib den Code dort ein. Gilt 10 Minuten und nur einmal.`, false)),
        }),
        el("button", { text: "Öffnen", onClick: () => invoke("team_archive_open_web").catch((e) => toast(errorText(e))) })));

      const slack = archiveField(s.slack ? "Eingetragen. Neue Adresse oder leer zum Abschalten." : "https://hooks.slack.com/services/…");
      slack.id = "archive-slack";
      const saveSlack = () => {
        const typed = slack.value;
        return archiveCommand("team_archive_settings", {
          shareMeetings: !!s.shareMeetings, dictations: !!s.dictations, slackUrl: typed,
        }, () => {
          slack.value = "";
          toast(typed.trim() ? "Slack ist eingetragen" : "Slack ist aus");
          return loadArchive();
        });
      };
      onEnter(slack, saveSlack);
      parts.push(el("div", { className: "block" },
        archiveRow("Zusammenfassung nach Slack", "Freiwillig: Dieser Computer schickt Titel, Zusammenfassung und To-dos jedes Meetings an deinen Slack-Webhook. Slack bekommt damit Inhalt, wir nicht."),
        el("div", { className: "add" }, slack, el("button", { text: "Sichern", onClick: saveSlack }))));

      if (admin) {
        const teamSlack = archiveField("https://hooks.slack.com/services/…");
        teamSlack.id = "archive-team-slack";
        const saveTeamSlack = () => archiveCommand("team_archive_team_slack", { url: teamSlack.value }, () => {
          teamSlack.value = "";
          toast("Gesichert");
          return loadArchive();
        });
        onEnter(teamSlack, saveTeamSlack);
        parts.push(el("div", { className: "block" },
          archiveRow("Slack fürs Team", `Der Server meldet neue Team-Aufnahmen dort, ohne Inhalt.${server.slack ? " Ist eingetragen." : ""}`),
          el("div", { className: "add" }, teamSlack, el("button", { text: "Sichern", onClick: saveTeamSlack }))));
      }

      parts.push(archiveRow("Auf diesem Computer vergessen", null, el("button", {
        text: "Vergessen",
        onClick: async () => {
          if (!(await ask("Den Archiv-Schlüssel auf diesem Computer vergessen? Danach musst du ihn neu koppeln.", "Vergessen"))) return;
          await archiveCommand("team_archive_forget", undefined, () => loadArchive());
        },
      })));
    }
    // A re-read card keeps what is being typed into its fields.
    const typed = new Map([...$("archive-body").querySelectorAll("input[id]")].map((f) => [f.id, f.value]));
    const focused = document.activeElement && document.activeElement.id;
    $("archive-body").replaceChildren(...parts);
    for (const [id, value] of typed) {
      const field = document.getElementById(id);
      if (field && field.type === "text") field.value = value;
    }
    if (focused && typed.has(focused) && document.getElementById(focused)) document.getElementById(focused).focus();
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
  readNotice();
  if (document.hasFocus()) askNews();
})();
