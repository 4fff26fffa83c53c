// The installation record and the calendar link in the protected store.
//
// Read-modify-write cycles of the installation record run under the lock of
// its SecretEntry; the functions that do not lock say so, so that code
// already holding the lock can use them. All of them block on file I/O and
// the protection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/install.hpp"
#include "store/secret_store.hpp"

namespace palvorin::store {

inline constexpr std::string_view kCalendarEntry = "calendar";

// The record of an entry, or nothing when it is absent, does not open or does
// not parse.
std::optional<records::Install> read_install_record(const ProtectionProvider& provider,
                                                    std::string_view entry);
std::expected<void, std::string> write_install_record(const ProtectionProvider& provider,
                                                      std::string_view entry,
                                                      const records::Install& record);

// The entry's record; nothing also when its token is empty. Takes no lock.
std::optional<records::Install> load_install(const SecretEntry& entry);
// Takes no lock.
std::expected<void, std::string> save_install(const SecretEntry& entry, const records::Install& record);

// load_install under the entry's lock: the reader for everyone outside a
// read-modify-write cycle.
std::optional<records::Install> stored_install(const SecretEntry& entry);
// save_install under the entry's lock, right after a registration.
std::expected<void, std::string> store_registered_install(const SecretEntry& entry,
                                                          const records::Install& record);

// The account's sign-in state: an e-mail signs in and clears a pending
// re-login; none signs out and keeps it. Only the record with `install_id`
// changes, and only when something changes; a failed save is dropped.
void update_install(const SecretEntry& entry, std::string_view install_id,
                    const std::optional<std::string>& email);

// Records the Swiss node (trimmed; blank means none) and whether it was
// offered, for the record with `install_id`, when they differ from what is
// stored; a failed save is dropped.
void store_swiss_flags(const SecretEntry& entry, std::string_view install_id,
                       const std::optional<std::string>& swiss, bool offered);

// The stored Swiss node for `base_address`: nothing unless the record was
// registered with exactly that address and its node is not blank. A record
// with an empty token still answers. Takes no lock.
std::optional<std::string> stored_install_swiss(const SecretEntry& entry, std::string_view base_address);

// The calendar link as stored, or nothing when absent or unreadable.
std::optional<records::CalendarLink> read_calendar_link(const ProtectionProvider& provider);
std::expected<void, std::string> write_calendar_link(const ProtectionProvider& provider,
                                                     const records::CalendarLink& link);
std::expected<void, std::string> save_calendar_link(const SecretEntry& entry,
                                                    const records::CalendarLink& link);

// The whole link, for the code that talks to the calendar provider; a link
// without a refresh token counts as none.
std::optional<records::CalendarLink> calendar_link_or_none(const SecretEntry& entry);
// The link for showing and checking only: its refresh token is always empty.
std::optional<records::CalendarLink> load_calendar_link(const SecretEntry& entry);

}  // namespace palvorin::store
