/*
 * Keeps small records as files in the data folder. Loading gives a value together with a state
 * that tells why the value may be empty: the plain readers drop the state, while the history and
 * review writers use it to move an unusable file aside before writing. These two and the snippet
 * writer hold the file's lock from the load to the replacement, so two updates in one process
 * cannot overwrite each other. Readers take no lock, and the version text is written without one.
 */
#include "store/record_files.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "store/atomic_write.hpp"
#include "store/clock.hpp"
#include "store/io_error.hpp"
#include "store/read_file.hpp"

namespace palvorin::store {

namespace fs = std::filesystem;

namespace {

constexpr char kHistory[] = "history.json";
constexpr char kReview[] = "review.json";
constexpr char kTeamSnippets[] = "team-snippets.json";
constexpr char kSeenVersion[] = "seen-version.txt";

// One lock per record file for its read-modify-write cycles. The cycle is
// short, blocking file I/O only; nobody holding the lock waits for another
// thread.
std::mutex& lock_of(const fs::path& file) {
  // This mutex covers only the lookup; the caller locks the returned one afterwards. Map entries
  // are not erased, so the reference stays valid.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(file, ec);
  if (ec) key = file;
  std::lock_guard guard(registry_mu);
  // Normalising lets "data/./review.json" and "data/review.json" share one lock. Symbolic links
  // are not resolved.
  auto& m = locks[key.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

enum class ReadState { Ok, Missing, Unreadable, Malformed };

template <class T>
struct Loaded {
  T value{};
  ReadState state = ReadState::Ok;
};

template <class T>
Loaded<T> load_record(const fs::path& file) {
  auto text = read_whole_file(file);
  // Only ENOENT counts as Missing, the ordinary first run. Every other error gives Unreadable,
  // which makes the history and review writers set the file aside.
  if (!text)
    return {T{}, text.error() == ENOENT ? ReadState::Missing : ReadState::Unreadable};
  auto value = records::from_json_text<T>(*text);
  if (!value) return {T{}, ReadState::Malformed};
  return {std::move(*value), ReadState::Ok};
}

// Renames a file that could not be read or parsed out of the way, so that the
// next write neither destroys what may still be recovered by hand nor fails
// for good on a file it cannot read.
std::expected<void, std::string> set_aside(const fs::path& file) {
  const std::string base = file.filename().string() + ".broken-" + std::to_string(now_millis());
  fs::path target = file.parent_path() / base;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a taken name; rename
  // would replace it without notice. Taken names lead to "-1", "-2" and so on.
  for (unsigned n = 1; fs::exists(fs::symlink_status(target, ec)); ++n)
    target = file.parent_path() / (base + "-" + std::to_string(n));
  if (std::rename(file.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

bool needs_setting_aside(ReadState state) {
  return state == ReadState::Unreadable || state == ReadState::Malformed;
}

}  // namespace

records::History load_history(const fs::path& data_dir) {
  return load_record<records::History>(data_dir / kHistory).value;
}

std::expected<void, std::string> add_history_entry(const fs::path& data_dir, std::string_view text,
                                                   const std::optional<std::string>& original,
                                                   std::uint64_t at) {
  const fs::path file = data_dir / kHistory;
  std::lock_guard guard(lock_of(file));
  auto loaded = load_record<records::History>(file);
  // In both of these states the loaded value is empty, so after the move the new file starts with
  // this one entry.
  if (needs_setting_aside(loaded.state)) {
    if (auto aside = set_aside(file); !aside) return aside;
  }
  records::History& history = loaded.value;
  history.insert(history.begin(), records::Entry{at, std::string(text), original});
  // With 200 entries stored, the insert makes 201 and the resize drops the last, which is the
  // oldest.
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
  return write_file_atomically(file, records::to_json_pretty(history));
}

records::Counts load_review_state(const fs::path& data_dir) {
  return load_record<records::Counts>(data_dir / kReview).value;
}

void record_review_outcome(const fs::path& data_dir, bool success, std::uint64_t at) {
  const fs::path file = data_dir / kReview;
  std::lock_guard guard(lock_of(file));
  auto loaded = load_record<records::Counts>(file);
  if (needs_setting_aside(loaded.state) && !set_aside(file)) return;
  records::Counts& c = loaded.value;
  if (success) {
    // Zero means no success so far; later successes leave the first time as it is.
    if (c.firstOkAt == 0) c.firstOkAt = at;
    // Stays at the maximum instead of wrapping to 0.
    if (c.ok != UINT32_MAX) ++c.ok;
    c.lastOk = true;
  } else {
    c.lastErrorAt = at;
    c.lastOk = false;
  }
  (void)write_file_atomically(file, records::to_json_pretty(c));
}

records::Snippets load_team_snippets(const fs::path& data_dir) {
  return load_record<records::Snippets>(data_dir / kTeamSnippets).value;
}

void save_team_snippets(const fs::path& data_dir, const records::Snippets& snippets) {
  const fs::path file = data_dir / kTeamSnippets;
  std::lock_guard guard(lock_of(file));
  if (snippets.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  // A missing or malformed file loads as an empty list. The new list is not empty here, so the two
  // differ and the file is written.
  if (load_record<records::Snippets>(file).value == snippets) return;
  records::JsonWriter w(records::Form::Indented);
  w.begin_array();
  for (const auto& s : snippets) records::pretty_snippet(w, s);
  w.end_array();
  (void)write_file_atomically(file, w.take());
}

void write_seen_version(const fs::path& data_dir, std::string_view version) {
  std::ofstream out(data_dir / kSeenVersion, std::ios::binary | std::ios::trunc);
  out.write(version.data(), static_cast<std::streamsize>(version.size()));
}

}  // namespace palvorin::store
