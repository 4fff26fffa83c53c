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

// "http://" and a loopback host, followed by the end, a port or a path.
bool local_plain_address(std::string_view address) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!address.starts_with(host)) continue;
    const std::string_view rest = address.substr(host.size());
    if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
  }
  return false;
}

}  // namespace

Opened open_help_page(platform::Opener& opener) {
  return open_in_browser(opener, std::string(base::kBrandSite) + "/hilfe/");
}

Opened open_account_page(platform::Opener& opener, std::string_view api_base) {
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
  std::filesystem::create_directories(recordings, ec);
  if (!opener.open_folder(recordings)) return refused(base::swiss_spelling(kFolderFailedText));
  return {};
}

}  // namespace palvorin::app
