// The two records that live only in the protected store: this installation's
// registration with the service, and the link to the user's calendar account.
#pragma once

#include <optional>
#include <string>

#include "records/record.hpp"

namespace palvorin::records {

struct Install {
  std::string installId;
  std::string token;
  std::string server;
  std::optional<std::string> email;
  std::optional<std::string> relogin;
  std::optional<std::string> swiss;
  bool swissOffered = false;
  bool operator==(const Install&) const = default;
};

struct CalendarLink {
  std::string provider;
  std::string email;
  std::string refreshToken;
  bool broken = false;
  bool operator==(const CalendarLink&) const = default;
};

template <>
struct Record<CalendarLink> {
  static constexpr std::string_view name = "CalendarLink";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields = std::tuple{
      field("provider", &CalendarLink::provider),
      field("email", &CalendarLink::email),
      field("refreshToken", &CalendarLink::refreshToken),
      field("broken", &CalendarLink::broken),
  };
};

// How Install is read: the optional texts absent when null or missing,
// `swissOffered` false when missing.
struct InstallForm : Install {};

template <>
struct Record<InstallForm> {
  static constexpr std::string_view name = "Install";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields = std::tuple{
      field("installId", &Install::installId),
      field("token", &Install::token),
      field("server", &Install::server),
      field("email", &Install::email).omitted(Omit::WhenNone),
      field("relogin", &Install::relogin).omitted(Omit::WhenNone),
      field("swiss", &Install::swiss).omitted(Omit::WhenNone),
      field("swissOffered", &Install::swissOffered).with_default(),
  };
};

// Install's own form differs from the generic one in a single point:
// `swissOffered` is written only when true.
template <>
struct Codec<Install> {
  static std::string expected() { return record_expected<InstallForm>(); }
  static void write(JsonWriter& w, const Install& v);
  static Install read(JsonSource& s);
};

}  // namespace palvorin::records
