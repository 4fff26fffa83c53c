// The user's settings as kept in settings.json and sent to the main window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "records/snippet.hpp"

namespace palvorin::records {

// Every member has a default; the order here is the order of the file and of
// every reply that carries the settings.
struct Settings {
  std::string hotkey = "Control+Alt+Space";
  std::string language = "de-CH";
  bool smooth = true;
  std::string tone = "auto";
  std::string fixups;
  std::vector<std::string> ignoredWords;
  bool history = true;
  bool sounds = true;
  bool duckMusic = true;
  std::string mic;
  std::uint32_t archiveDays = 0;
  bool swiss = true;
  bool detectMeetings = true;
  std::vector<std::string> domains;
  std::string meetingTemplate;
  Snippets snippets;
  bool operator==(const Settings&) const = default;
};

template <>
struct Record<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("hotkey", &Settings::hotkey),
      field("language", &Settings::language),
      field("smooth", &Settings::smooth),
      field("tone", &Settings::tone),
      field("fixups", &Settings::fixups),
      field("ignoredWords", &Settings::ignoredWords),
      field("history", &Settings::history),
      field("sounds", &Settings::sounds),
      field("duckMusic", &Settings::duckMusic),
      field("mic", &Settings::mic),
      field("archiveDays", &Settings::archiveDays),
      field("swiss", &Settings::swiss),
      field("detectMeetings", &Settings::detectMeetings),
      field("domains", &Settings::domains),
      field("meetingTemplate", &Settings::meetingTemplate),
      field("snippets", &Settings::snippets),
  };
};

inline Settings default_settings() {
  return Settings{};
}

}  // namespace palvorin::records
