// The maker's service as this build knows it: its addresses, the brand it is
// told, the user agent and the time-outs of its client. Kept in one place.
#pragma once

#include <chrono>
#include <string_view>

namespace palvorin::service {

// The default service endpoint and the service's node in Switzerland: HTTPS
// origins without a trailing "/".
inline constexpr std::string_view kDefaultServiceEndpoint = "https://api.orlenta.ch";
inline constexpr std::string_view kSwissServiceEndpoint = "https://zh.api.orlenta.ch";

// Sent as "x-brand" on every request to the service.
inline constexpr std::string_view kUserAgent = "Palvorin-Ruzazuv/1.3.10";

// The service client's time-outs: a whole request, and establishing a connection.
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::seconds kConnectTimeout{10};
// The plain client's time-out for a whole request.
inline constexpr std::chrono::seconds kPlainRequestTimeout{15};
// A whole audio upload (dictation, meeting part): long recordings go in one
// request. A protocol request, which carries only text but makes the service
// write at length.
inline constexpr std::chrono::seconds kUploadTimeout{600};
inline constexpr std::chrono::seconds kSummaryTimeout{300};

}  // namespace palvorin::service
