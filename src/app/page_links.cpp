/*
 * Opens web pages and the recordings folder through platform::Opener and turns failures into texts
 * for the user. Addresses that are passed in are checked before the opener sees them, and a legal
 * page must match a fixed list; the other pages are built from the brand's site alone. Most web
 * pages then go through open_in_browser, which replaces the opener's own error with one fixed
 * text, whereas the archive page passes that error on.
 */
#include "app/page_links.hpp"

#include <algorithm>
#include <array>

#include "base/brand.hpp"
#include "base/text.hpp"

namespace palvorin::app {

namespace {

Opened refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

Opened open_in_browser(platform::Opener& opener, std::string_view uri) {
  if (!opener.open_uri(uri)) return refused(base::swiss_spelling(kBrowserFailedText));
  return {};
}

bool ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds only A to Z, so the result does not depend on the locale: "LocalHost" equals "localhost".
bool same_ascii_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// A plain-HTTP address of this computer: "http://", then an authority of a
// loopback host with an optional port of digits and nothing else (no user
// part, which would make everything before an "@" a mere name and the host
// whatever follows it), then the end, a path, a query or a fragment.
bool local_plain_address(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  if (!address.starts_with(kScheme)) return false;
  address.remove_prefix(kScheme.size());
  const std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" splits into "[::1]" and ":8080".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (port.starts_with(':')) port.remove_prefix(1);
  // The split was at the first colon, so "localhost:80:90" arrives here as "80:90" and is refused.
  if (!ascii_digits(port)) return false;
  // The whole host must match; "localhost.example" is refused although it begins like a loopback
  // name.
  return host == "127.0.0.1" || host == "[::1]" || same_ascii_letters(host, "localhost");
}

}  // namespace

Opened open_help_page(platform::Opener& opener) {
  return open_in_browser(opener, std::string(base::kBrandSite) + "/hilfe/");
}

Opened open_account_page(platform::Opener& opener, std::string_view api_base) {
  // The path is joined on before the check, so the string that is tested is exactly the one that
  // is opened.
  const std::string address = std::string(api_base) + "/konto";
  if (!address.starts_with("https://") && !local_plain_address(address))
    return refused(kAccountPageUnreachableText);
  return open_in_browser(opener, address);
}

Opened open_review_page(platform::Opener& opener, const std::optional<std::string>& address) {
  if (!address || !address->starts_with("https://")) return refused(kReviewPageUnknownText);
  return open_in_browser(opener, *address);
}

Opened open_legal_page(platform::Opener& opener, std::string_view page) {
  // The name becomes part of the address, so only these exact spellings get through; "AVV" is
  // refused.
  constexpr std::array<std::string_view, 4> kPages{"nutzungsbedingungen", "avv", "widerruf",
                                                   "business"};
  if (std::find(kPages.begin(), kPages.end(), page) == kPages.end())
    return refused(kNoSuchPageText);
  return open_in_browser(opener, std::string(base::kBrandSite) + "/" + std::string(page) + "/");
}

Opened open_archive_web(platform::Opener& opener) {
  return opener.open_uri(std::string(base::kBrandSite) + "/app/");
}

Opened open_recordings_folder(platform::Opener& opener, const std::filesystem::path& recordings) {
  std::error_code ec;
  // The error code is not looked at; whether the call succeeds is decided by open_folder alone.
  std::filesystem::create_directories(recordings, ec);
  if (!opener.open_folder(recordings)) return refused(base::swiss_spelling(kFolderFailedText));
  return {};
}

}  // namespace palvorin::app
