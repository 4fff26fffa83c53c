// The brand this edition is built for and the program's version, as users,
// files and the service see them. What a brand offers or leaves out is
// decided here too, so that another brand changes only this file.
#pragma once

#include <string_view>

namespace palvorin::base {

inline constexpr char kAppVersion[] = "1.3.10";
inline constexpr std::string_view kBrandName = "Orlenta";
// The brand as the service knows it (its "x-brand" header).
inline constexpr std::string_view kBrandId = "orlenta";
inline constexpr std::string_view kBrandSite = "https://www.orlenta.ch";
// Whether an account can be signed in with a Google or Microsoft account in
// the browser, besides the code by e-mail.
inline constexpr bool kOffersBrowserSignIn = false;
// Whether a Google calendar can be linked to this computer.
inline constexpr bool kOffersCalendarLink = false;
// Where users write when a support request cannot be sent; the main page
// names the same address.
inline constexpr std::string_view kSupportAddress = "support@orlenta.ch";

// Where updates come from: the feed on the brand's site; the updater puts
// its platform's name in place of "{{target}}".
inline constexpr std::string_view kUpdateFeed = "https://www.orlenta.ch/download/{{target}}.json";
// The key every update's signature is checked against: the base64 of a
// minisign public-key file (152 characters). A build setting,
// PALVORIN_UPDATE_PUBKEY, whose default is the project's own key.
std::string_view update_public_key();

}  // namespace palvorin::base
