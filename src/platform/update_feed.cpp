// The update feed and the versions it offers: pure reading, no network.
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/updater.hpp"

namespace palvorin::platform {

namespace {

// An empty string gives false, so callers need no length check before reading the first character.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric identifier: digits without a leading zero (except "0" itself).
bool is_number(std::string_view s) {
  return is_digits(s) && (s.size() == 1 || s.front() != '0');
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_number(s)) return std::nullopt;
  std::uint64_t value = 0;
  // Digits alone may still overflow: from_chars reports an error above 18446744073709551615, and
  // the part then counts as invalid instead of wrapping round.
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// The callers rely on this to refuse stray dots. The views point into the text passed in.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Pre-release identifiers: numeric ones by value and before alphanumeric
// ones, those in ASCII order.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros, which parse_version refuses, the longer number is the greater one:
    // "9" comes before "10" by length alone. Comparing as text also means that no pre-release
    // number can overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A missing member and one that is not a string give the same result, so callers cannot tell the
// two apart.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part has to go first because it may itself contain a hyphen: in "1.2.3+a-b" the
  // search for a dash would otherwise find a pre-release. It is checked but not stored, so it has
  // no influence on the comparison.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(text.substr(plus + 1)))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  // Only the first dash separates; later ones belong to the identifier, so "1.2.3-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      // "rc.01" is refused for its leading zero, while "0a" passes because it is not purely
      // digits.
      if (!is_identifier(part) || (is_digits(part) && !is_number(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool newer_version(const Version& offered, const Version& running) {
  if (offered.major != running.major) return offered.major > running.major;
  if (offered.minor != running.minor) return offered.minor > running.minor;
  if (offered.patch != running.patch) return offered.patch > running.patch;
  // A release comes after its pre-releases.
  if (offered.pre.empty() || running.pre.empty())
    return offered.pre.empty() && !running.pre.empty();
  // The first differing identifier decides. If the shared ones are all equal, the longer list is
  // newer: "rc.1.1" comes after "rc.1", and equal versions give false.
  for (std::size_t i = 0; i < offered.pre.size() && i < running.pre.size(); ++i) {
    if (const int c = compare_identifier(offered.pre[i], running.pre[i]); c != 0) return c > 0;
  }
  return offered.pre.size() > running.pre.size();
}

std::expected<UpdateOffer, std::string> parse_update_feed(std::string_view json) {
  // With exceptions switched off, malformed text yields a discarded value, which the next check
  // turns into an error.
  const nlohmann::json feed = nlohmann::json::parse(json, nullptr, false);
  if (feed.is_discarded() || !feed.is_object())
    return std::unexpected(std::string("Der Update-Feed ist kein JSON-Objekt."));
  UpdateOffer offer;
  const auto version = text_member(feed, "version");
  if (!version) return std::unexpected(std::string("Der Update-Feed nennt keine Version."));
  if (!parse_version(*version))
    return std::unexpected("Der Update-Feed nennt eine ungültige Version: " + *version);
  // The feed's own spelling is kept, not the parsed form, because the signature's trusted comment
  // must repeat it exactly.
  offer.version = *version;
  offer.notes = text_member(feed, "notes").value_or("");
  offer.pub_date = text_member(feed, "pub_date").value_or("");

  // The platform's own entry, when there is one, says it all; else the top level.
  const std::string platform(kUpdatePlatform);
  // Points into `feed`, either at its top level or at the platform's entry, so `feed` must outlive
  // it.
  const nlohmann::json* entry = &feed;
  std::string where = "Der Update-Feed";
  bool other_platforms = false;
  if (const auto platforms = feed.find("platforms");
      platforms != feed.end() && platforms->is_object()) {
    if (const auto own = platforms->find(platform); own != platforms->end()) {
      if (!own->is_object())
        return std::unexpected("Der Eintrag " + platform + " im Update-Feed ist kein Objekt.");
      entry = &*own;
      where = "Der Eintrag " + platform + " im Update-Feed";
    } else {
      // Not yet an error: a url at the top level still serves this platform. The flag only selects
      // the message when that is missing too.
      other_platforms = true;
    }
  }
  const auto url = text_member(*entry, "url");
  const auto signature = text_member(*entry, "signature");
  if ((!url || url->empty()) && other_platforms)
    return std::unexpected("Der Update-Feed hat kein Update für " + platform + ".");
  if (!url || url->empty()) return std::unexpected(where + " nennt keine Adresse (url).");
  if (!signature || signature->empty()) return std::unexpected(where + " nennt keine Signatur.");
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

std::expected<std::string, std::string> update_feed_address(const Env& env,
                                                            std::string_view built_in) {
  const std::optional<std::string> override_value = env(kUpdateFeedVariable);
  std::string address = override_value ? *override_value : std::string(built_in);
  constexpr std::string_view placeholder = "{{target}}";
  // The search resumes behind the inserted text, so "/{{target}}/{{target}}" becomes
  // "/linux/linux" without rescanning what was just put in.
  for (auto at = address.find(placeholder); at != std::string::npos;
       at = address.find(placeholder, at + kUpdateTarget.size()))
    address.replace(at, placeholder.size(), kUpdateTarget);
  // Checked after the replacement, on the address that is really returned, and for the built-in
  // address as well as an override.
  if (!update_address_allowed(address)) {
    const std::string source =
        override_value ? std::string(kUpdateFeedVariable) : "Die Update-Adresse";
    return std::unexpected(source +
                           " ist keine https-Adresse (http nur zu diesem Computer): " + address);
  }
  return address;
}

}  // namespace palvorin::platform
