// The commands that open a page of the brand's web site, the account page,
// the review page or the recordings folder in the user's own programs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/opener.hpp"

namespace palvorin::app {

// The brand's web site, without a trailing "/".

using platform::kBrowserFailedText;
inline constexpr std::string_view kFolderFailedText = "Ordner ließ sich nicht öffnen.";
inline constexpr std::string_view kAccountPageUnreachableText =
    "Die Kontoseite ist gerade nicht erreichbar.";
inline constexpr std::string_view kReviewPageUnknownText =
    "Die Seite für Bewertungen ist gerade nicht bekannt.";
inline constexpr std::string_view kNoSuchPageText = "Diese Seite gibt es nicht.";

using Opened = std::expected<void, std::string>;

// The help pages.
Opened open_help_page(platform::Opener& opener);
// The account page under the service's base address `api_base`: only a
// secure address, or a plain one on this computer, is opened.
Opened open_account_page(platform::Opener& opener, std::string_view api_base);
// The review page the service announced (none: not known yet). Only a
// secure address is opened: the address comes from outside.
Opened open_review_page(platform::Opener& opener, const std::optional<std::string>& address);
// One of the legal pages, by its exact name.
Opened open_legal_page(platform::Opener& opener, std::string_view page);
// The team archive's web application; a failure is the desktop's own text.
Opened open_archive_web(platform::Opener& opener);
// The recordings folder, created first when it is missing.
Opened open_recordings_folder(platform::Opener& opener, const std::filesystem::path& recordings);

}  // namespace palvorin::app
