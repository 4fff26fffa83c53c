// The small record files of the data folder: history.json (the latest
// dictations, newest first), review.json (dictation outcomes for the review
// prompt), team-snippets.json (the team's snippets from the service) and
// seen-version.txt. The JSON files are replaced whole; a missing or unreadable
// file reads as its empty default.
//
// Each read-modify-write of one file runs under a lock of that file, so that
// a live dictation and a queued one finishing at once both land.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/counts.hpp"
#include "records/entry.hpp"
#include "records/snippet.hpp"

namespace palvorin::store {

inline constexpr std::size_t kHistoryLimit = 200;

// The stored history; empty when history.json is missing, unreadable or not
// a valid array of valid entries.
records::History load_history(const std::filesystem::path& data_dir);

// Puts a new entry at the front and keeps the 200 newest. A history.json that
// cannot be read or parsed is first set aside as "history.json.broken-<millis>";
// when even that fails nothing is written. The error is the failing step's
// text.
std::expected<void, std::string> add_history_entry(const std::filesystem::path& data_dir,
                                                   std::string_view text,
                                                   const std::optional<std::string>& original,
                                                   std::uint64_t at);

// The stored counts; all zero when review.json is missing, unreadable or
// malformed.
records::Counts load_review_state(const std::filesystem::path& data_dir);
// Counts one finished dictation; a review.json that cannot be read or parsed
// is set aside first, as for the history. Failures are dropped.
void record_review_outcome(const std::filesystem::path& data_dir, bool success, std::uint64_t at);

// The team's snippets; empty when the file is missing, unreadable or malformed.
records::Snippets load_team_snippets(const std::filesystem::path& data_dir);
// Stores the team's snippets: an empty list removes the file, an unchanged
// list leaves it untouched. Failures are dropped.
void save_team_snippets(const std::filesystem::path& data_dir, const records::Snippets& snippets);

// Writes seen-version.txt in place with exactly `version`; failures are dropped.
void write_seen_version(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace palvorin::store
