/*
 * Keeps the install record and the calendar link as secret records behind a protection provider.
 * Changes to a stored install hold the entry's lock from load to save, so two of them on the same
 * lock cannot overwrite each other's fields. They apply only while the stored install id is still
 * the caller's, and they write only when a value differs. The calendar functions use the entry
 * just for its provider, because the link has its own fixed entry name.
 */
#include "store/install.hpp"

#include <mutex>

#include "base/text.hpp"

namespace palvorin::store {

using records::CalendarLink;
using records::Install;

std::optional<Install> read_install_record(const ProtectionProvider& provider, std::string_view entry) {
  return read_secret_record<Install>(provider, entry);
}

std::expected<void, std::string> write_install_record(const ProtectionProvider& provider,
                                                      std::string_view entry, const Install& record) {
  return write_secret_record(provider, entry, record);
}

// A record with an empty token counts as no install. No lock is taken here, so a caller that goes
// on to save must already hold the entry's.
std::optional<Install> load_install(const SecretEntry& entry) {
  auto record = read_install_record(entry.provider(), entry.name());
  if (record && record->token.empty()) return std::nullopt;
  return record;
}

std::expected<void, std::string> save_install(const SecretEntry& entry, const Install& record) {
  return write_install_record(entry.provider(), entry.name(), record);
}

std::optional<Install> stored_install(const SecretEntry& entry) {
  std::lock_guard lock(entry.lock());
  return load_install(entry);
}

std::expected<void, std::string> store_registered_install(const SecretEntry& entry, const Install& record) {
  std::lock_guard lock(entry.lock());
  return save_install(entry, record);
}

void update_install(const SecretEntry& entry, std::string_view install_id,
                    const std::optional<std::string>& email) {
  std::lock_guard lock(entry.lock());
  auto record = load_install(entry);
  if (!record || record->installId != install_id) return;
  // A given email clears relogin; a missing one keeps the stored relogin but still clears the
  // stored email.
  const std::optional<std::string> relogin = email ? std::nullopt : record->relogin;
  if (record->email == email && record->relogin == relogin) return;
  record->email = email;
  record->relogin = relogin;
  (void)save_install(entry, *record);
}

void store_swiss_flags(const SecretEntry& entry, std::string_view install_id,
                       const std::optional<std::string>& swiss, bool offered) {
  // Blank text counts as no value, and " a " becomes "a". Trimming before the comparison below
  // means that padding alone causes no write.
  std::optional<std::string> node;
  if (swiss) {
    if (const auto trimmed = base::trim_white_space(*swiss); !trimmed.empty())
      node = std::string(trimmed);
  }
  std::lock_guard lock(entry.lock());
  auto record = load_install(entry);
  if (!record || record->installId != install_id) return;
  if (record->swiss == node && record->swissOffered == offered) return;
  record->swiss = std::move(node);
  record->swissOffered = offered;
  (void)save_install(entry, *record);
}

// Reads the raw record, so unlike load_install it still answers when the token is empty. The
// server must equal the given address exactly; a trailing slash on one side only gives nothing.
std::optional<std::string> stored_install_swiss(const SecretEntry& entry, std::string_view base_address) {
  auto record = read_install_record(entry.provider(), entry.name());
  if (!record || !record->swiss) return std::nullopt;
  if (record->server != base_address || base::trim_white_space(*record->swiss).empty())
    return std::nullopt;
  return record->swiss;
}

std::optional<CalendarLink> read_calendar_link(const ProtectionProvider& provider) {
  return read_secret_record<CalendarLink>(provider, kCalendarEntry);
}

std::expected<void, std::string> write_calendar_link(const ProtectionProvider& provider,
                                                     const CalendarLink& link) {
  return write_secret_record(provider, kCalendarEntry, link);
}

std::expected<void, std::string> save_calendar_link(const SecretEntry& entry, const CalendarLink& link) {
  return write_calendar_link(entry.provider(), link);
}

std::optional<CalendarLink> calendar_link_or_none(const SecretEntry& entry) {
  auto link = read_calendar_link(entry.provider());
  if (!link || link->refreshToken.empty()) return std::nullopt;
  return link;
}

// The empty-token check runs before the token is cleared, and only the returned copy loses it.
// Saving this result would store a link that calendar_link_or_none treats as absent.
std::optional<CalendarLink> load_calendar_link(const SecretEntry& entry) {
  auto link = calendar_link_or_none(entry);
  if (link) link->refreshToken.clear();
  return link;
}

}  // namespace palvorin::store
