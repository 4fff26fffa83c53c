// Which call program the microphone's users amount to, and what the offer
// says about the call.
#include "meetings/call_detection.hpp"

#include <gtest/gtest.h>

namespace palvorin::meetings {
namespace {

// The empty sandbox id makes find_mic_app go by the executable's name.
platform::MicStream program(std::string binary) {
  return {std::move(binary), ""};
}
// Every sandboxed program shows the same executable here, so only the id can tell them apart.
platform::MicStream sandboxed(std::string id) {
  return {"bwrap", std::move(id)};
}

TEST(FindMicApp, MapsTheProgramsOnThisDesktopOntoTheirRows) {
  struct Case {
    std::vector<platform::MicStream> streams;
    std::optional<std::string> app;
  };
  // Streams that match no row are passed over. Between two call programs the first stream decides,
  // not the order of the rows: discord before zoom gives Discord, although a Zoom row heads the
  // table. A sandbox id that matches nothing is final, even when the executable is called zoom.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{program("arecord")}, std::nullopt},
      {{program("zoom")}, "Zoom"},
      {{program("ZOOM")}, "Zoom"},
      // Names are taken whole; only the rows' own names match by beginning.
      {{program("zoomer")}, std::nullopt},
      {{program("Zoom.exe")}, "Zoom"},
      {{program("teams")}, "Teams"},
      {{program("teams-for-linux")}, "Teams"},
      {{program("slack")}, "Slack"},
      {{program("discord")}, "Discord"},
      {{program("skypeforlinux")}, "Skype"},
      {{program("signal-desktop")}, "Signal"},
      {{program("telegram-desktop")}, "Telegram"},
      {{program("webex")}, "Webex"},
      {{program("firefox")}, "Browser"},
      {{program("google-chrome")}, "Browser"},
      // A call program wins over a browser, whichever comes first.
      {{program("chromium"), program("teams")}, "Teams"},
      {{program("teams"), program("chromium")}, "Teams"},
      {{program("discord"), program("zoom")}, "Discord"},
      {{program("arecord"), program("brave")}, "Browser"},
      // A sandbox's id is matched as it is, not its executable.
      {{sandboxed("us.zoom.Zoom")}, "Zoom"},
      {{sandboxed("org.mozilla.firefox")}, "Browser"},
      {{sandboxed("com.slack.Slack")}, std::nullopt},
      {{platform::MicStream{"zoom", "org.example.Recorder"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& s : c.streams) names += s.binary + "/" + s.flatpak_id + " ";
    EXPECT_EQ(find_mic_app(c.streams), c.app) << names;
  }
}

TEST(FindMicApp, TheFirstRowANameBeginsWithDecides) {
  // The first matching prefix wins, so the order of the rows is part of the behaviour; both ends
  // of the table are pinned here.
  EXPECT_EQ(kCallApps.front().prefix, "us.zoom.");
  EXPECT_EQ(kCallApps.back().prefix, "arc.exe");
  // A name must contain the whole prefix: "us.zoom" lacks the final dot of "us.zoom." and finds no
  // row.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> names = {
      {"msteams_8wekyb3d8bbwe", "Teams"},
      {"5319275a.whatsappdesktop_cv1g1gvanyjgm", "WhatsApp"},
      {"microsoft.skypeapp_kzf8qxf38zg5c", "Skype"},
      {"com.apple.webkit.webcontent", "Browser"},
      {"ciscocollabhost.exe", "Webex"},
      {"org.jitsi.meet", "Jitsi"},
      {"g2mcomm.exe", "GoTo"},
      {"us.zoom", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, app] : names) EXPECT_EQ(call_app_of(name), app) << name;
}

TEST(OfferTitle, TrimsAndCutsLongTitlesByCharacters) {
  const std::string forty(40, 'a');
  // White space is trimmed before counting, so these 40 characters stay whole.
  EXPECT_EQ(offer_title("  " + forty + "\n"), forty);
  // At 41 characters the title is cut to 39, and the ellipsis makes it 40 again.
  EXPECT_EQ(offer_title(forty + "b"), std::string(39, 'a') + "…");
  // Characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "ä";
  // Each "ä" takes two bytes in UTF-8 and substr counts bytes, so 39 characters are 78 bytes. A
  // cut by bytes would already shorten a title of 21 umlauts.
  EXPECT_EQ(offer_title(umlauts), umlauts.substr(0, 39 * 2) + "…");
  // The cut leaves no white space before the ellipsis.
  EXPECT_EQ(offer_title(std::string(37, 'x') + "  yyyy"), std::string(37, 'x') + "…");
  // A title of nothing but white space yields no title, which lets call_offer_state fall back to
  // naming the program.
  EXPECT_EQ(offer_title(" \t "), std::nullopt);
  EXPECT_EQ(offer_title(""), std::nullopt);
}

TEST(CallOfferState, SaysWhatRunsAndAsksToRecord) {
  // The whole JSON text is compared, so a renamed, added or reordered member fails here.
  EXPECT_EQ(dictation::overlay_state_json(call_offer_state({"Teams", std::nullopt}, false)),
            R"({"kind":"offer","label":"Call in Teams erkannt. Aufnehmen? Sag vorher Bescheid.",)"
            R"("startedAt":0,"action":null,"formulate":null,"controls":false,"paused":false,)"
            R"("allow":false,"offer":true,"id":""})");
  EXPECT_EQ(call_offer_state({"Browser", std::nullopt}, false).label,
            "Call im Browser erkannt. Aufnehmen? Sag vorher Bescheid.");
  // With a title the label names the event instead of the program, and "ß" is written as "ss".
  EXPECT_EQ(call_offer_state({"Zoom", "Straßenfest"}, false).label,
            "«Strassenfest» läuft. Aufnehmen? Sag vorher Bescheid.");
  // A blank title counts as none.
  EXPECT_EQ(call_offer_state({"Zoom", " "}, false).label,
            "Call in Zoom erkannt. Aufnehmen? Sag vorher Bescheid.");
  // Once the notice is copied, its text replaces the label even though a title is given. The state
  // remains an offer, so the user can still start recording from it.
  const auto copied = call_offer_state({"Zoom", "Straßenfest"}, true);
  EXPECT_EQ(copied.label, "Kopiert. In den Chat einfügen, dann aufnehmen.");
  EXPECT_TRUE(copied.offer);
}

}  // namespace
}  // namespace palvorin::meetings
