/*
 * Checks how the context of a dictation is put together from the window in front. The program path
 * becomes a known application name, which gives the field kind, for browsers with the help of the
 * title. The kind and the tone setting give the tone, and the selected text, trimmed and cut,
 * becomes the material. The Collector tests run the whole chain on a fake desktop and also verify
 * that it sends no key chord and leaves the clipboard as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/context.hpp"
#include "platform/fake/desktop.hpp"

namespace palvorin::dictation {
namespace {

using platform::ForegroundWindow;
using platform::fake::FakeDesktop;

// The last path part loses its ending and is looked up without regard to case. One ".exe" is
// removed first, then one ".EXE": "OUTLOOK.EXE.exe" ends as OUTLOOK, but "thunderbird.exe.EXE"
// keeps ".exe" and is not recognised. For browsers the title is split at separators and a leading
// counter such as "(12)" or "(99+)" is ignored; "(a)" is no counter, so "(a) X" matches nothing.
TEST(FieldKind, ByProgramAndBrowserTitle) {
  struct Case {
    const char* image;
    std::optional<std::string> title;
    const char* kind;
  };
  const Case cases[] = {
      {"/opt/office/OUTLOOK.EXE", std::nullopt, "mail"},
      {"/opt/office/olk.exe", std::nullopt, "mail"},
      {"/opt/office/WINWORD.EXE", std::nullopt, "document"},
      {"/opt/office/Word.Exe", std::nullopt, "other"},   // only .exe and .EXE are endings
      {"/opt/x/OUTLOOK.EXE.exe", std::nullopt, "mail"},  // ".exe" first, then ".EXE"
      {"/opt/x/thunderbird.exe.EXE", std::nullopt, "other"},
      {"/usr/lib/libreoffice/program/soffice.bin", std::nullopt, "document"},
      {"/opt/Signal/signal-desktop", std::nullopt, "chat"},
      {"/usr/bin/telegram-desktop", std::nullopt, "chat"},
      {"/usr/lib/thunderbird/thunderbird-bin", std::nullopt, "mail"},
      {"/usr/lib/chromium/chromium", "(3) Posteingang - Gmail", "mail"},
      {"/usr/lib/chromium/chromium", "WhatsApp | Outlook", "mail"},  // outlook comes first
      {"/usr/lib/firefox-esr/firefox-esr", "(a) X", "other"},
      {"/usr/lib/firefox-esr/firefox-esr", "(12) X", "social"},
      {"/usr/lib/firefox-esr/firefox-esr", "(99+) Discord — Mozilla Firefox", "chat"},
      {"/opt/brave.com/brave/brave-browser", "Feed :: LinkedIn", "social"},
      {"/opt/google/chrome/chrome", "Entwurf – Google Dokumente", "document"},
      {"/opt/google/chrome/chrome", "WEB.DE • Posteingang", "mail"},
      {"/opt/google/chrome/chrome", "Gmailer - Start", "other"},  // parts match whole
      {"/opt/google/chrome/chrome", std::nullopt, "other"},
      {"/usr/bin/gedit", "Gmail", "other"},  // a title counts only for a browser
  };
  for (const auto& c : cases)
    EXPECT_EQ(field_kind_of(application_name(c.image), c.title), c.kind)
        << c.image << " " << c.title.value_or("-");
}

TEST(FieldKind, BrowserNames) {
  // Names are trimmed and compared without regard to case. A suffix after a dot is accepted, as in
  // "com.google.chrome.canary", but a longer word such as "chromeos" is not.
  const std::pair<const char*, bool> cases[] = {
      {"chrome", true},    {" Firefox ", true}, {"com.google.chrome.canary", true},
      {"arc", true},       {"chromeos", false}, {"com.google.chrom", false},
      {"chromium", false},  // known only through its alias
  };
  for (const auto& [name, browser] : cases) EXPECT_EQ(is_browser_app(name), browser) << name;
  EXPECT_TRUE(is_browser_app(known_application_name("Chromium")));
}

TEST(FieldKind, LabelsAndTones) {
  // Both the kind "other" and an unknown kind have no label, so callers must expect an empty
  // optional.
  const std::pair<const char*, std::optional<std::string>> labels[] = {
      {"document", "Dokument"}, {"prompt", "KI-Chat"}, {"social", "Beitrag"},   {"mail", "Mail"},
      {"chat", "Chat"},         {"note", "Notiz"},     {"other", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& [kind, label] : labels) EXPECT_EQ(context_kind_label(kind), label) << kind;

  struct Tone {
    const char* setting;
    const char* kind;
    std::optional<std::string> tone;
  };
  // "auto" and an empty setting choose the tone by kind, and some kinds have none. An explicit
  // setting wins over the kind, so "formal" applies to a chat too.
  const Tone tones[] = {
      {"auto", "chat", "casual"},      {"auto", "mail", "formal"},   {"auto", "note", std::nullopt},
      {"auto", "other", std::nullopt}, {"formal", "chat", "formal"}, {"casual", "mail", "casual"},
      {"", "mail", "formal"},
  };
  for (const auto& t : tones)
    EXPECT_EQ(default_tone_for_kind(t.setting, t.kind), t.tone) << t.setting << " " << t.kind;
}

TEST(CutContextText, TrimsAndCountsCharacters) {
  EXPECT_EQ(cut_context_text(" \n\t "), std::nullopt);
  EXPECT_EQ(cut_context_text("  Hallo Welt \n"), "Hallo Welt");
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += "ä";
  const auto cut = cut_context_text(long_text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 40000u);  // 20000 two-byte characters
  // Exactly 20000 characters, though 60000 bytes, must pass uncut. This separates a limit in
  // characters from one in bytes.
  std::string exact;
  for (int i = 0; i < 20000; ++i) exact += "€";
  EXPECT_EQ(cut_context_text(exact), exact);
}

// A browser in front (window 7 of process 4242).
struct Collector : ::testing::Test {
  FakeDesktop desktop;
  // Shared by the chord hook and the kind callback, so one list shows both what happened and in
  // which order.
  std::vector<std::string> events;

  // Sets the front window and the chord hook and nothing else. A test that calls it again has to
  // reset the selection, the own windows and the clipboard itself.
  void SetUp() override {
    ForegroundWindow w;
    w.id = 7;
    w.pid = 4242;
    w.executable = "/usr/lib/chromium/chromium";
    w.title = "Posteingang - Gmail";
    desktop.front = w;
    desktop.on_chord = [this](const FakeDesktop::Chord&) { events.push_back("chord"); };
  }
  records::ContextFile collect(const char* tone = "auto") {
    return collect_context(desktop, tone,
                           [this](const std::string& kind) { events.push_back("kind " + kind); });
  }
};

TEST_F(Collector, KindFirstThenTheSelectionWithoutAKeyOrTheClipboard) {
  desktop.copy_text("abc");
  // Taken after copy_text, which is itself a clipboard change. An equal number at the end shows
  // that nothing was written in between, not even the same text put back.
  const auto before = desktop.clipboard_sequence();
  // The number names the window that owns the selection. It equals the id of the front window, so
  // the text may be used.
  desktop.primary = FakeDesktop::Primary{"  markierter Text ", 7};
  const auto context = collect();
  EXPECT_EQ(context.field, "mail");
  EXPECT_EQ(context.material, "markierter Text");
  EXPECT_EQ(context.tone, "formal");
  EXPECT_FALSE(context.formulate);
  // The kind is reported through the callback, and no chord follows: the selection is read
  // directly instead of by a simulated copy.
  EXPECT_EQ(events, (std::vector<std::string>{"kind mail"}));
  EXPECT_TRUE(desktop.chords.empty());
  EXPECT_EQ(desktop.clipboard_sequence(), before);
  EXPECT_EQ(desktop.clipboard_text(), "abc");
}

// Each case spoils one condition: no selection, another owner, blank text, a terminal, an own
// window or a clipboard owner that hangs. The material must then be absent, and no fallback may
// press keys or touch the clipboard.
TEST_F(Collector, NoSelectionWhereItIsNotTheWindowsOwn) {
  struct Case {
    const char* name;
    std::function<void(Collector&)> arrange;
  };
  const Case cases[] = {
      {"nothing selected", [](Collector&) {}},
      {"selected in another program",
       [](Collector& t) {
         t.desktop.primary = FakeDesktop::Primary{"x", 8};
       }},
      {"selected only blanks",
       [](Collector& t) {
         t.desktop.primary = FakeDesktop::Primary{" \n ", 7};
       }},
      {"terminal",
       [](Collector& t) {
         t.desktop.primary = FakeDesktop::Primary{"x", 7};
         t.desktop.front->window_class = "XTerm";
       }},
      {"own window",
       [](Collector& t) {
         t.desktop.primary = FakeDesktop::Primary{"x", 7};
         t.desktop.add_own_window(7);
       }},
      {"clipboard owner does not answer",
       [](Collector& t) {
         t.desktop.hang_owner();
         t.desktop.primary = FakeDesktop::Primary{"x", 8};
       }},
  };
  for (const auto& c : cases) {
    // The cases share one fixture object, so whatever an earlier case changed on the front window,
    // the selection and the own windows is undone here.
    SetUp();
    desktop.primary.reset();
    desktop.remove_own_window(7);
    desktop.copy_text("abc");
    c.arrange(*this);
    // Read after arrange, because a case may change the desktop. What is compared is the effect of
    // collect() alone.
    const auto content = desktop.clipboard_content();
    const auto sequence = desktop.clipboard_sequence();
    EXPECT_EQ(collect().material, std::nullopt) << c.name;
    EXPECT_TRUE(desktop.chords.empty()) << c.name;
    EXPECT_EQ(desktop.clipboard_content(), content) << c.name;
    EXPECT_EQ(desktop.clipboard_sequence(), sequence) << c.name;
  }
}

// The front window still has a browser path and a Gmail title, which would give "mail". Being an
// own window takes precedence over both, while the explicit tone setting is kept.
TEST_F(Collector, OwnWindowIsOfKindOther) {
  desktop.add_own_window(7);
  const auto context = collect("casual");
  EXPECT_EQ(context.field, "other");
  EXPECT_EQ(context.tone, "casual");
}

}  // namespace
}  // namespace palvorin::dictation
