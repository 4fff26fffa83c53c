// A recording with every member set, the record of golden/meta_full.json.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "records/meta.hpp"

namespace palvorin::records::testing {

// Many values double as edge cases: quotes, line breaks, tabs, a backslash and a control character
// for escaping, and the largest 32-bit and 64-bit integers for attempts and nextTry. A change here
// needs the same change in the golden file.
inline Meta full_meta() {
  Meta m;
  // Tests name their folder after this id, so it has to stay usable as a single path component.
  m.id = "20261217-093000-m1";
  m.kind = RecordingKind::Meeting;
  m.state = RecordingState::Done;
  m.createdAt = 1765963800000;
  m.endedAt = 1765967400000;
  m.language = "de-CH";
  m.smooth = true;
  m.words = {"Grüezi", "Ruzazuv"};
  m.domains = {"medizin"};
  m.context = ContextFile{"mail", "Sehr geehrte \"Frau\" Müller\n", true, "formal"};
  m.node = "https://ch.example.test";
  m.text = "Grüße\taus Zürich / Bern";
  m.original = "grüsse aus zürich\x01";
  m.transcribed = 3;
  m.lines = {{"Sprecher 1", 0.0, 2.5, "Guten Morgen."}, {"Sprecher 2", 1500.0, 1503.25, "Hallo \\ zusammen."}};
  m.lastSpeakers = {{"A", "Sprecher 2"}};
  m.speakers = 2;
  m.me = "Sprecher 1";
  m.summary = Summary{"Wochenrunde",        "Kurz und gut.", {"Freitag frei"},
                      {"Protokoll senden"}, {"Wer zahlt?"},  {{"Sprecher 2", "Anna", 0.875}},
                      "Projekt",            {{"Risiken", {"Zeit"}}}};
  // The underscore is needed because template is a C++ keyword.
  m.template_ = "Projekt";
  m.attempts = 4294967295u;
  m.nextTry = 18446744073709551615ull;
  m.error = "Keine Verbindung zum Server.";
  m.failed = true;
  m.audioDeleted = true;
  m.event = Event{"Wochenrunde", {{"Anna Muster", "anna@example.test"}}};
  return m;
}

// Gives an empty string when the file cannot be opened, so callers should check for that before
// comparing. The folder comes from a macro that must expand to a string.
inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(PALVORIN_RECORDS_GOLDEN) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace palvorin::records::testing
