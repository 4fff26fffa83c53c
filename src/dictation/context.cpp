/*
 * Works out what a dictation is going into, from one snapshot of the window in front. The
 * executable path is reduced to a program name, lower-cased, mapped through the aliases and looked
 * up among the known programs; only a browser not found there is judged by its window title. The
 * kind is reported through the callback before the selection is read, and it then also decides the
 * tone unless the setting fixes one. The tables are constant and the functions keep no state
 * between calls; a program or title without a match ends as "other".
 */
#include "dictation/context.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "dictation/paste.hpp"

namespace palvorin::dictation {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys must be lower case and must be the name after aliasing, since lookups use the result of
// `known_application_name`: an entry "soffice" would never match, because that name has already
// become "org.libreoffice.script".
constexpr Pair kAppKinds[] = {
    {"com.apple.mail", "mail"},
    {"com.microsoft.outlook", "mail"},
    {"outlook", "mail"},
    {"olk", "mail"},
    {"com.readdle.smartemail-mac", "mail"},
    {"com.readdle.sparkdesktop", "mail"},
    {"it.bloop.airmail2", "mail"},
    {"com.superhuman.electron", "mail"},
    {"org.mozilla.thunderbird", "mail"},
    {"thunderbird", "mail"},
    {"com.mimestream.mimestream", "mail"},
    {"io.canarymail.mac", "mail"},
    {"com.freron.mailmate", "mail"},
    {"com.tinyspeck.slackmacgap", "chat"},
    {"slack", "chat"},
    {"net.whatsapp.whatsapp", "chat"},
    {"ruzazuv.whatsapp", "chat"},
    {"whatsapp", "chat"},
    {"ru.keepcoder.telegram", "chat"},
    {"org.telegram.ruzazuv", "chat"},
    {"telegram", "chat"},
    {"org.whispersystems.signal-desktop", "chat"},
    {"signal", "chat"},
    {"com.apple.mobilesms", "chat"},
    {"com.microsoft.teams", "chat"},
    {"com.microsoft.teams2", "chat"},
    {"ms-teams", "chat"},
    {"teams", "chat"},
    {"com.hnc.discord", "chat"},
    {"discord", "chat"},
    {"ch.threema.threema-desktop", "chat"},
    {"threema", "chat"},
    {"com.apple.notes", "note"},
    {"notion.id", "note"},
    {"notion", "note"},
    {"md.obsidian", "note"},
    {"obsidian", "note"},
    {"net.shinyfrog.bear", "note"},
    {"com.evernote.evernote", "note"},
    {"evernote", "note"},
    {"com.microsoft.onenote.mac", "note"},
    {"onenote", "note"},
    {"com.logseq.logseq", "note"},
    {"logseq", "note"},
    {"com.agiletortoise.drafts-osx", "note"},
    {"com.openai.chat", "prompt"},
    {"chatgpt", "prompt"},
    {"com.anthropic.claudefordesktop", "prompt"},
    {"claude", "prompt"},
    {"ai.perplexity.mac", "prompt"},
    {"perplexity", "prompt"},
    {"com.apple.iwork.pages", "document"},
    {"com.microsoft.word", "document"},
    {"winword", "document"},
    {"com.apple.textedit", "document"},
    {"org.libreoffice.script", "document"},
    {"com.ulyssesapp.mac", "document"},
    {"pro.writer.mac", "document"},
};

// Searched in this order: the first entry that equals a part of the title
// decides.
constexpr Pair kTitleKinds[] = {
    {"gmail", "mail"},
    {"outlook", "mail"},
    {"proton mail", "mail"},
    {"icloud mail", "mail"},
    {"gmx", "mail"},
    {"web.de", "mail"},
    {"posteo", "mail"},
    {"t-online.de", "mail"},
    {"yahoo mail", "mail"},
    {"fastmail", "mail"},
    {"whatsapp", "chat"},
    {"slack", "chat"},
    {"telegram", "chat"},
    {"telegram web", "chat"},
    {"microsoft teams", "chat"},
    {"discord", "chat"},
    {"messenger", "chat"},
    {"google chat", "chat"},
    {"notion", "note"},
    {"google keep", "note"},
    {"evernote", "note"},
    {"onenote", "note"},
    {"chatgpt", "prompt"},
    {"claude", "prompt"},
    {"gemini", "prompt"},
    {"google gemini", "prompt"},
    {"perplexity", "prompt"},
    {"le chat", "prompt"},
    {"mistral ai", "prompt"},
    {"copilot", "prompt"},
    {"microsoft copilot", "prompt"},
    {"deepseek", "prompt"},
    {"grok", "prompt"},
    {"linkedin", "social"},
    {"x", "social"},
    {"bluesky", "social"},
    {"instagram", "social"},
    {"facebook", "social"},
    {"threads", "social"},
    {"xing", "social"},
    {"google docs", "document"},
    {"google dokumente", "document"},
    {"word", "document"},
    {"microsoft word", "document"},
};

// Lower case as well. An entry also covers names that continue it after a dot, so
// "com.google.chrome" stands for "com.google.chrome.beta" too.
constexpr std::string_view kBrowserNames[] = {
    "com.apple.safari",
    "com.google.chrome",
    "company.thebrowser.browser",
    "company.thebrowser.dia",
    "org.mozilla.firefox",
    "com.microsoft.edgemac",
    "com.brave.browser",
    "com.vivaldi.vivaldi",
    "com.operasoftware.opera",
    "app.zen-browser.zen",
    "com.kagi.kagimacos",
    "chrome",
    "msedge",
    "firefox",
    "brave",
    "arc",
    "opera",
    "vivaldi",
};

// Names of programs on this desktop, and the name under which the tables
// know the same program elsewhere.
constexpr Pair kAliases[] = {
    {"chromium", "chrome"},
    {"chromium-browser", "chrome"},
    {"google-chrome", "chrome"},
    {"google-chrome-stable", "chrome"},
    {"google-chrome-beta", "chrome"},
    {"firefox-esr", "firefox"},
    {"firefox-bin", "firefox"},
    {"microsoft-edge", "msedge"},
    {"microsoft-edge-stable", "msedge"},
    {"brave-browser", "brave"},
    {"vivaldi-bin", "vivaldi"},
    {"thunderbird-bin", "thunderbird"},
    {"signal-desktop", "signal"},
    {"telegram-desktop", "telegram"},
    {"teams-for-linux", "teams"},
    {"discord-canary", "discord"},
    {"discordptb", "discord"},
    {"threema-desktop", "threema"},
    {"notion-app", "notion"},
    {"soffice.bin", "org.libreoffice.script"},
    {"soffice", "org.libreoffice.script"},
    {"libreoffice", "org.libreoffice.script"},
};

// The blanks are part of each separator, as they are in the " - " that replaces it: "t-online.de"
// stays one part and can equal its table entry.
constexpr std::string_view kTitleSeparators[] = {" – ", " — ", " | ", " / ", " • ", " · ", " :: "};

// Exact, case-sensitive match; the first entry wins. The result views the table's string literals,
// so it stays valid after a temporary key is gone.
std::optional<std::string_view> lookup(std::span<const Pair> table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Trims the part and drops a leading unread counter such as "(3) ".
std::string clean_title_part(std::string_view part) {
  std::string_view p = base::trim_white_space(part);
  // Only digits and plus signs count as a counter: "(99+) inbox" becomes "inbox", while "(draft)
  // inbox" stays as it is. A part that is just "(3)" also stays, as no ") " is left after
  // trimming.
  if (p.starts_with('(')) {
    const std::size_t close = p.find(") ");
    if (close != std::string_view::npos) {
      const std::string_view inside = p.substr(1, close - 1);
      if (std::all_of(inside.begin(), inside.end(),
                      [](char c) { return (c >= '0' && c <= '9') || c == '+'; }))
        p = base::trim_white_space(p.substr(close + 2));
    }
  }
  return std::string(p);
}

// Splits the lower-cased title into parts and looks for a table entry equal to a whole part; a
// mere substring does not count, which is what makes a key as short as "x" usable. "(3) Inbox –
// Gmail" becomes the parts "inbox" and "gmail" and gives "mail".
std::string kind_of_title(std::string_view title) {
  std::string t = base::lower_text(title);
  for (std::string_view sep : kTitleSeparators) t = base::replace_all(t, sep, " - ");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = t.find(" - ", start);
    // On the last part `at` is npos; `at - start` is then a huge count that `substr` clamps to the
    // end of the title.
    std::string part = clean_title_part(std::string_view(t).substr(start, at - start));
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  // The table's order decides, not the title's: "notion - slack" gives "chat", because "slack"
  // stands before "notion" in the table.
  for (const auto& [text, kind] : kTitleKinds)
    if (std::find(parts.begin(), parts.end(), text) != parts.end()) return std::string(kind);
  return "other";
}

}  // namespace

std::string application_name(std::string_view image_path) {
  // Without a slash `find_last_of` gives npos, and npos + 1 wraps to 0, so the whole string is the
  // name.
  std::string_view name = image_path.substr(image_path.find_last_of('/') + 1);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

// Gives a key for the exact lookups, "Google-Chrome-Stable" becoming "chrome"; a name without an
// alias comes back just trimmed and lower-cased.
std::string known_application_name(std::string_view name) {
  std::string lowered = base::lower_text(base::trim_white_space(name));
  if (auto alias = lookup(kAliases, lowered)) return std::string(*alias);
  return lowered;
}

bool is_browser_app(std::string_view name) {
  const std::string n = base::lower_text(base::trim_white_space(name));
  return std::any_of(std::begin(kBrowserNames), std::end(kBrowserNames), [&](std::string_view b) {
    // The dot keeps "chromedriver" from passing as "chrome"; the size test comes first so that
    // `n[b.size()]` is inside the name.
    return n == b || (n.size() > b.size() && n.starts_with(b) && n[b.size()] == '.');
  });
}

std::string field_kind_of(std::string_view name, const std::optional<std::string>& title) {
  // The program table goes before the title, so a chat program stays "chat" whatever its window
  // shows.
  if (auto kind = lookup(kAppKinds, known_application_name(name))) return std::string(*kind);
  if (title && is_browser_app(known_application_name(name))) return kind_of_title(*title);
  return "other";
}

std::optional<std::string> context_kind_label(std::string_view kind) {
  constexpr Pair kLabels[] = {
      {"document", "Dokument"}, {"prompt", "KI-Chat"}, {"social", "Beitrag"},
      {"mail", "Mail"},         {"chat", "Chat"},      {"note", "Notiz"},
  };
  if (auto label = lookup(kLabels, kind)) return std::string(*label);
  return std::nullopt;
}

std::optional<std::string> selection_of(platform::Desktop& desktop,
                                        const std::optional<platform::ForegroundWindow>& front) {
  // A terminal keeps its selection after a click has cleared the highlight:
  // what it holds need not be what the user sees selected.
  if (!front || front->own || is_terminal(*front)) return std::nullopt;
  const std::optional<std::string> selected = desktop.selected_text(*front);
  return selected ? cut_context_text(*selected) : std::nullopt;
}

records::ContextFile collect_context(platform::Desktop& desktop, std::string_view tone_setting,
                                     const std::function<void(const std::string&)>& kind_known) {
  // Read once, so kind and selection refer to the same window even if the user switches meanwhile.
  const std::optional<platform::ForegroundWindow> front = desktop.foreground_window();
  std::string kind = "other";
  // A window without a usable pid or executable, or one of this program, keeps "other".
  if (front && front->pid && *front->pid != 0 && !front->own && !front->executable.empty()) {
    const std::string name = application_name(front->executable);
    std::optional<std::string> title;
    if (is_browser_app(known_application_name(name)) && !front->title.empty()) title = front->title;
    kind = field_kind_of(name, title);
  }
  // Called exactly once, also for "other", and on this thread: the selection is read only after it
  // returns.
  kind_known(kind);
  records::ContextFile context;
  context.material = selection_of(desktop, front);
  context.tone = default_tone_for_kind(tone_setting, kind);
  // Moved last, because the tone above still reads `kind`.
  context.field = std::move(kind);
  return context;
}

}  // namespace palvorin::dictation
