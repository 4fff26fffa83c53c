/*
 * Decides who may receive a finished meeting's protocol, records that in the stored share and
 * delivers it when due. Addresses pass through normalize_address and filter_recipients;
 * share_protocol_to puts the ones let through into pending and wakes the worker.
 * deliver_protocol_share sends the sealed document to the pending addresses, and apply_attempt
 * then moves them to sent or sets the next try. The share is loaded, changed and saved under
 * lock_share, which is let go before a request is awaited. The delivery therefore reloads the
 * share after the reply and compares it with its copy from before.
 */
#include "meetings/share.hpp"

#include <algorithm>
#include <utility>

#include "audio/segments.hpp"
#include "base/text.hpp"
#include "dictation/queue.hpp"
#include "meetings/protocol_texts.hpp"
#include "records/json.hpp"
#include "service/token.hpp"
#include "store/atomic_write.hpp"
#include "store/install.hpp"
#include "store/read_file.hpp"

namespace palvorin::meetings {

namespace fs = std::filesystem;
using records::Share;

// The lock is keyed by the last part of the path, so two spellings of the path to one meeting
// folder meet at the same lock. The path must not end in a separator, because filename() would
// then be empty.
std::unique_lock<std::mutex> lock_share(core::Core& core, const fs::path& folder) {
  return core.share_locks.lock(folder.filename().string());
}

std::optional<Share> load_shares(const fs::path& folder) {
  const auto text = store::read_whole_file(folder / kShareFile);
  if (!text) return std::nullopt;
  // Text that does not parse as a share gives the same answer as a missing file, so
  // share_protocol_to starts afresh in both cases.
  auto share = records::from_json_text<Share>(*text);
  if (!share) return std::nullopt;
  return std::move(*share);
}

std::expected<void, std::string> save_shares(const fs::path& folder, const Share& share) {
  return store::write_file_atomically(folder / kShareFile, records::to_json_pretty(share));
}

bool has_white_space(std::string_view text) {
  const std::u32string chars = base::text_to_chars(text);
  return std::ranges::any_of(chars, base::is_white_space);
}

std::optional<std::string> normalize_address(std::string_view text) {
  std::string_view s = base::trim_white_space(text);
  const auto stripped = [](char c) { return c == ',' || c == ';' || c == '<' || c == '>'; };
  while (!s.empty() && stripped(s.front())) s.remove_prefix(1);
  while (!s.empty() && stripped(s.back())) s.remove_suffix(1);
  std::string address = base::lower_text(s);

  // The checks ask for exactly one "@" with something before it, and a domain that holds a dot but
  // neither starts nor ends with one. An empty domain fails because it has no dot. The limit of
  // 254 counts bytes, not characters.
  const std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return std::nullopt;
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.')) return std::nullopt;
  if (address.ends_with('.') || address.size() > 254) return std::nullopt;
  if (has_white_space(address)) return std::nullopt;
  return address;
}

namespace {

// Bytes outside A to Z must match exactly, so the parts of a multi-byte UTF-8 character are not
// folded.
bool same_ascii_folded(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, fold, fold);
}

// Compares byte for byte, so the text and the list have to be in the same normalised form for a
// match.
bool holds(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

}  // namespace

// Unlike holds, this accepts elements that were not normalised, such as the user's own addresses
// as they were stored.
bool address_in_list(const std::vector<std::string>& list, std::string_view address) {
  const std::string_view wanted = base::trim_white_space(address);
  return std::ranges::any_of(list, [&](const std::string& element) {
    return same_ascii_folded(base::trim_white_space(element), wanted);
  });
}

std::vector<std::string> filter_recipients(const records::Setting& setting,
                                           const std::vector<std::string>& own,
                                           const std::vector<std::string>& addresses) {
  std::vector<std::string> kept;
  for (const auto& typed : addresses) {
    auto address = normalize_address(typed);
    if (!address || address_in_list(own, *address) || holds(kept, *address)) continue;
    if (setting.to == "company") {
      // A company rule without a domain lets nobody through; so does a rule value other than
      // "company" and "all" further down.
      if (!setting.domain) continue;
      // Byte for byte: a domain the service gives in capitals lets nothing
      // through, and a sub-domain is another domain.
      const std::string_view domain = std::string_view(*address).substr(address->rfind('@') + 1);
      if (domain != *setting.domain) continue;
    } else if (setting.to != "all") {
      continue;
    }
    kept.push_back(std::move(*address));
  }
  return kept;
}

std::vector<std::string> protocol_recipients(const records::Meta& meta, const Share* share,
                                             const records::Setting& setting,
                                             const std::vector<std::string>& own) {
  // Without a calendar event there are no attendees to take addresses from.
  if (!meta.event) return {};
  std::vector<std::string> emails;
  for (const auto& attendee : meta.event->attendees) emails.push_back(attendee.email);
  auto recipients = filter_recipients(setting, own, emails);
  // Takes out those who already have the protocol; addresses still waiting in the share stay in
  // the result. A null share means nobody has it yet.
  if (share) std::erase_if(recipients, [&](const std::string& a) { return holds(share->sent, a); });
  return recipients;
}

std::vector<std::string> typed_addresses(std::string_view text) {
  std::vector<std::string> out;
  std::u32string piece;
  const auto take = [&] {
    if (auto address = normalize_address(base::chars_to_text(piece));
        address && !holds(out, *address))
      out.push_back(std::move(*address));
    piece.clear();
  };
  for (const char32_t c : base::text_to_chars(text)) {
    if (base::is_white_space(c) || c == U',' || c == U';') {
      take();
    } else {
      piece.push_back(c);
    }
  }
  // The last address has no separator behind it, so it is still in the piece when the loop ends.
  take();
  return out;
}

std::optional<std::string> own_calendar_email(const core::Core& core) {
  const store::SecretEntry entry(core.install_entry.data_folder(), core.install_entry.provider(),
                                 std::string(store::kCalendarEntry));
  auto link = store::load_calendar_link(entry);
  if (!link || link->email.empty()) return std::nullopt;
  return std::move(link->email);
}

// filter_recipients is given this list so that the user does not get their own protocol, whether
// invited under the account's address or the calendar's.
std::vector<std::string> own_addresses(const core::Core& core, const std::string& signed_in) {
  std::vector<std::string> own{signed_in};
  if (auto calendar = own_calendar_email(core)) own.push_back(std::move(*calendar));
  return own;
}

std::optional<std::string> signed_in_email(const core::Core& core) {
  auto install = store::stored_install(core.install_entry);
  // An empty e-mail counts as not signed in, so the commands need no check of their own for it.
  if (!install || !install->email || install->email->empty()) return std::nullopt;
  return std::move(*install->email);
}

namespace {

std::string participants(std::size_t n) {
  return n == 1 ? "1 Teilnehmer" : std::to_string(n) + " Teilnehmer";
}

// The answer of an addition that added `added` addresses and kept `refused`
// out.
std::string added_text(std::size_t added, std::size_t refused) {
  // With 2 added and 1 refused the text is "Geht an 2 Teilnehmer." followed by the sentence for
  // one address; with none refused it ends after the first sentence.
  std::string text = "Geht an " + participants(added) + ".";
  if (refused == 1) {
    text += " Eine Adresse bekommt es nicht (so hat es dein Team eingestellt).";
  } else if (refused > 1) {
    text += " " + std::to_string(refused) +
            " Adressen bekommen es nicht (so hat es dein Team eingestellt).";
  }
  return text;
}

// Everyone the share names: those who have the protocol and those waiting.
std::size_t people_of(const Share& share) {
  // An address in both lists counts once: sent {a, b} and pending {b, c} make 3 people.
  return share.sent.size() +
         static_cast<std::size_t>(std::ranges::count_if(
             share.pending, [&](const std::string& a) { return !holds(share.sent, a); }));
}

// Why nothing was added.
std::string nothing_added_text(const std::optional<Share>& share, const records::Setting& setting,
                               std::size_t refused) {
  // The order decides which reason is told. A full share comes first, since then even a permitted
  // address finds no place; the company's domain is more helpful than the general refusal; with
  // nothing refused the already-sent text remains.
  if (share && people_of(*share) >= kMaxRecipients)
    return "Ein Protokoll geht an höchstens " + std::to_string(kMaxRecipients) + " Personen.";
  if (refused > 0 && setting.domain && setting.to == "company")
    return "Dein Team schickt Protokolle nur an Adressen @" + *setting.domain + ".";
  if (refused > 0) return std::string(kRefusedText);
  return std::string(kAlreadySentText);
}

// The state alone is not enough: a meeting can be done without a summary, and then there is no
// protocol to send.
bool protocol_finished(const records::Meta& meta) {
  return meta.kind == records::RecordingKind::Meeting &&
         meta.state == records::RecordingState::Done && meta.summary.has_value();
}

}  // namespace

// The id and the addresses are taken by value so that they live in the coroutine while it waits.
// The core and the seal inside the commands are references and must outlive the task.
service::Task<std::expected<std::string, std::string>> share_protocol_to(ShareCommands commands,
                                                                         std::string id,
                                                                         std::string addresses) {
  core::Core& core = commands.core;
  const auto folder = audio::recording_dir(commands.recordings, id);
  if (!folder) co_return std::unexpected(folder.error());
  const auto meta = records::read_meta(*folder);
  if (!meta) co_return std::unexpected(std::string(kNoSuchText));
  // The checks on stored data come before the team's rule is asked for, so a meeting that cannot
  // be shared costs no lookup.
  if (!protocol_finished(*meta)) co_return std::unexpected(std::string(kNotFinishedText));
  const auto email = signed_in_email(core);
  if (!email) co_return std::unexpected(std::string(kSignInFirstText));

  const std::uint64_t now = core.clock.now_millis();
  auto asking = commands.team_setting(now);
  const std::optional<records::Setting> setting = co_await std::move(asking);
  if (!setting) co_return std::unexpected(std::string(kNoTeamSharingText));

  const std::vector<std::string> typed = typed_addresses(addresses);
  if (typed.empty()) co_return std::unexpected(std::string(kNoAddressText));
  const std::vector<std::string> own = own_addresses(core, *email);

  std::size_t added = 0;
  std::size_t refused = 0;
  {
    // Taken after the last co_await of this function. A std::mutex must be released by the thread
    // that locked it, and a coroutine may resume on another one.
    const auto locked = lock_share(core, *folder);
    Share share = load_shares(*folder).value_or(Share{});
    std::vector<std::string> allowed = filter_recipients(*setting, own, typed);
    // Addresses already served are removed here, so sending to the same person again neither takes
    // a place nor reports a new recipient.
    std::erase_if(allowed, [&](const std::string& a) { return holds(share.sent, a); });
    for (const auto& address : typed) {
      // Only what the team's rule kept out counts as refused here. Addresses that already have the
      // protocol and the user's own are left out of the count.
      if (!holds(allowed, address) && !holds(share.sent, address) && !address_in_list(own, address))
        ++refused;
    }
    if (!allowed.empty()) {
      // A key that cannot seal anything is replaced like a missing one.
      if (share.key.empty() || !commands.seal.key_bytes(share.key))
        share.key = commands.seal.new_key();
      // The limit counts everyone the protocol goes to: those who have it
      // and those still waiting for it. An address already waiting takes no
      // new place.
      const std::size_t taken = people_of(share);
      // The comparison keeps the unsigned subtraction from wrapping when the share is already over
      // the limit. Example: 28 sent and 1 waiting make 29 taken and room for 1, so of two new
      // addresses the first is added and the second counts as refused.
      std::size_t room = taken < kMaxRecipients ? kMaxRecipients - taken : 0;
      for (const auto& address : allowed) {
        if (holds(share.pending, address)) {
          ++added;
        } else if (room > 0) {
          share.pending.push_back(address);
          --room;
          ++added;
        } else {
          ++refused;
        }
      }
      // Clears what share_due tests, so a stopped or failed share can be sent again at once. These
      // fields are also compared by changed_meanwhile, which keeps a delivery that is still out
      // from putting its own schedule over a new one.
      share.due = 0;
      share.nextTry = 0;
      share.stopped = false;
      share.failed = false;
      share.error.reset();
      if (auto saved = save_shares(*folder, share); !saved)
        co_return std::unexpected(std::move(saved.error()));
    }
  }

  if (added > 0) {
    // Comes after the save and outside the lock, so the woken worker finds the new addresses and
    // need not wait for this function.
    core.work_notify->notify();
    co_return added_text(added, refused);
  }
  // The share of the locked block is out of scope, so it is read again to tell whether the limit
  // was the reason. The lambda gives the lock back before the answer is built.
  const auto again = [&] {
    const auto locked = lock_share(core, *folder);
    return load_shares(*folder);
  }();
  co_return std::unexpected(nothing_added_text(again, *setting, refused));
}

namespace {

// Changes the stored share of meeting `id` under its lock.
template <class Change>
std::expected<void, std::string> change_share(core::Core& core, const fs::path& recordings,
                                              std::string_view id, Change change) {
  const auto folder = audio::recording_dir(recordings, id);
  if (!folder) return std::unexpected(folder.error());
  const auto locked = lock_share(core, *folder);
  auto share = load_shares(*folder);
  // Unlike share_protocol_to, this makes no new share: there is nothing to hurry or stop without
  // one.
  if (!share) return std::unexpected(std::string(kNoSuchText));
  change(*share);
  return save_shares(*folder, *share);
}

}  // namespace

std::expected<void, std::string> share_protocol_now(core::Core& core, const fs::path& recordings,
                                                    std::string_view id) {
  auto changed = change_share(core, recordings, id, [](Share& share) {
    // Both times must be zero, because share_due waits for the later of the two.
    share.due = 0;
    share.nextTry = 0;
  });
  // Nothing was stored after a failure, so the worker is left asleep.
  if (changed) core.work_notify->notify();
  return changed;
}

std::expected<void, std::string> share_protocol_stop(core::Core& core, const fs::path& recordings,
                                                     std::string_view id) {
  return change_share(core, recordings, id, [](Share& share) {
    // Sent addresses stay, so those people are still known to have the protocol and still count
    // towards the limit.
    share.pending.clear();
    share.stopped = true;
    share.error.reset();
  });
}

bool share_due(const Share& share, std::uint64_t now) {
  // An empty key keeps the share from being due. A key that is present but unusable passes here
  // and is caught in deliver_protocol_share.
  return !share.stopped && !share.failed && !share.pending.empty() && !share.key.empty() &&
         share.due <= now && share.nextTry <= now;
}

std::uint64_t share_retry_delay(std::uint32_t attempts) {
  // Clamping keeps the index inside the table: attempts 0 and 1 both give 5000, 3 gives 60000, and
  // 5 or more give 900000.
  const std::size_t step = std::clamp<std::uint32_t>(attempts, 1, kShareRetrySchedule.size());
  return kShareRetrySchedule[step - 1];
}

nlohmann::json protocol_document(const records::Meta& meta, const SpeakerNames& names,
                                 std::string_view from) {
  // Without a summary the document is still complete, with empty texts and lists;
  // deliver_protocol_share does not check for one before calling.
  const records::Summary protocol = apply_speaker_names(meta, names).value_or(records::Summary{});
  nlohmann::json document = {
      {"decisions", protocol.decisions},
      {"from", std::string(from)},
      {"kind", "protocol"},
      {"questions", protocol.questions},
      {"startedAt", meta.createdAt},
      {"summary", protocol.summary},
      {"title", meeting_title(meta, protocol.title)},
      {"todos", protocol.todos},
      {"v", 1},
  };
  // The member is left out, not sent as an empty list, when the protocol has no sections.
  if (!protocol.sections.empty()) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& section : protocol.sections)
      sections.push_back({{"items", section.items}, {"title", section.title}});
    document["sections"] = std::move(sections);
  }
  return document;
}

service::Task<service::ApiResult<nlohmann::json>> ServiceProtocolSender::send_protocol(
    nlohmann::json body) {
  return service::api_request(core_.api, core_.install_entry, "POST", "/v1/protocol",
                              std::move(body));
}

namespace {

// What one attempt came back with.
struct Attempt {
  // Filled by deliver_protocol_share, not by read_reply, with the pending list that went into the
  // request.
  std::vector<std::string> sent;     // the addresses the request named
  std::vector<std::string> waiting;  // normalised
  bool accepted = false;
  std::optional<std::uint64_t> expires_at;
  std::optional<service::ApiError> error;  // no reply
};

// Reads leniently: a member that is missing or of the wrong type is passed over and leaves its
// default. Strings in the waiting list that are no addresses are skipped.
Attempt read_reply(const nlohmann::json& reply) {
  Attempt a;
  if (!reply.is_object()) return a;
  if (const auto it = reply.find("waiting"); it != reply.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (auto address = normalize_address(element.get_ref<const std::string&>()))
        a.waiting.push_back(std::move(*address));
    }
  }
  const auto total = reply.find("total");
  // A total that is zero, negative, fractional or a string does not count as accepted.
  a.accepted =
      total != reply.end() && total->is_number_unsigned() && total->get<std::uint64_t>() > 0;
  if (const auto it = reply.find("expiresAt"); it != reply.end() && it->is_number_unsigned())
    a.expires_at = it->get<std::uint64_t>();
  return a;
}

// Whether a command changed the share's schedule, flags or addresses while
// the request was out.
bool changed_meanwhile(const Share& before, const Share& now) {
  // The sent list, the attempt count and the expiry are not compared, so a change to those alone
  // leaves the schedule to the attempt.
  return before.pending != now.pending || before.due != now.due || before.nextTry != now.nextTry ||
         before.stopped != now.stopped || before.failed != now.failed ||
         before.error != now.error || before.key != now.key;
}

// The attempt's outcome on the share as it is stored now. Only the addresses
// the request named move; the retry schedule and the flags are the attempt's
// unless a command set them meanwhile.
void apply_attempt(Share& share, const Share& before, const Attempt& a, std::uint64_t now) {
  // Has to be worked out first, since the loop below takes addresses out of pending and would make
  // the share look changed by a command.
  const bool own_schedule = !changed_meanwhile(before, share);
  if (a.error) {
    if (!own_schedule) return;
    // A rejection is final: failed keeps share_due false until share_protocol_to clears it. Other
    // errors are retried.
    if (a.error->kind == service::ApiErrorKind::Rejected) {
      share.failed = true;
      share.error = a.error->text();
    } else {
      ++share.attempts;
      share.error = dictation::queue_refusal_text(dictation::queue_error(*a.error));
      // Counted from the time the delivery was given, not from the reply. A third failure in a row
      // sets the next try to now + 60000.
      share.nextTry = now + share_retry_delay(share.attempts);
    }
    return;
  }
  for (const auto& address : a.sent) {
    // The waiting list is normalised, so the comparison needs the same form, while the erase below
    // needs the address as it is stored.
    const auto normalised = normalize_address(address);
    if (normalised && holds(a.waiting, *normalised)) continue;  // stays as it is
    std::erase(share.pending, address);
    if (a.accepted && !holds(share.sent, address)) share.sent.push_back(address);
  }
  if (a.accepted && a.expires_at) share.expiresAt = a.expires_at;
  // Nobody is left waiting, so the next addresses start again at the shortest delay. The remaining
  // fields are reset only when no command has set them meanwhile.
  if (share.pending.empty()) {
    share.attempts = 0;
    if (!own_schedule) return;
    share.nextTry = 0;
    share.error.reset();
  } else if (own_schedule) {
    // Some addresses are still waiting: the attempt counts as unsuccessful for them and they are
    // retried later. When a command has added addresses meanwhile, its own schedule stands.
    ++share.attempts;
    share.nextTry = now + share_retry_delay(share.attempts);
    share.error = std::string(kLaterText);
  }
}

}  // namespace

// The core, the seal and the sender are held by reference across the wait, so they must outlive
// the task.
service::Task<void> deliver_protocol_share(core::Core& core, fs::path folder, std::uint64_t now,
                                           std::string sender, const ShareSeal& seal,
                                           ProtocolSender& out) {
  Share before;
  nlohmann::json body;
  {
    const auto locked = lock_share(core, folder);
    auto share = load_shares(folder);
    if (!share) co_return;
    const auto meta = records::read_meta(folder);
    // Tested again under the lock, because a command may have stopped or emptied the share since
    // the caller chose it.
    if (!meta || !share_due(*share, now)) co_return;
    const auto key = seal.key_bytes(share->key);
    if (!key) {
      // Tried again it would fail again every 30 s without a word; the share
      // box shows why, and new addresses bring a new key.
      share->failed = true;
      share->error = std::string(kBadKeyText);
      (void)save_shares(folder, *share);
      co_return;
    }
    std::string document;
    try {
      document = protocol_document(*meta, speaker_names(folder), sender).dump();
    } catch (const nlohmann::json::exception&) {
      co_return;  // a text that is not UTF-8: nothing to send, tried again later
    }
    auto sealed = seal.seal(*key, document, kProtocolAad);
    // A failed sealing leaves the stored share as it was, so it stays due.
    if (!sealed) co_return;
    // Must be built before the share is moved into before, which would leave its lists and key
    // empty.
    body = {
        {"attendees", share->pending}, {"data", std::move(*sealed)},   {"key", share->key},
        {"meeting", meta->id},         {"startedAt", meta->createdAt},
    };
    before = std::move(*share);
  }

  auto sending = out.send_protocol(std::move(body));
  const auto reply = co_await std::move(sending);
  Attempt attempt;
  if (reply) {
    attempt = read_reply(*reply);
  } else {
    attempt.error = reply.error();
  }
  // Must be the list the request named, not the pending list as it is now: an address added during
  // the request was not sent to and has to stay.
  attempt.sent = before.pending;

  const auto locked = lock_share(core, folder);
  auto share = load_shares(folder);
  if (!share) co_return;  // removed or broken meanwhile: nothing to record on
  apply_attempt(*share, before, attempt, now);
  (void)save_shares(folder, *share);  // a failed write loses this attempt's outcome
}

}  // namespace palvorin::meetings
