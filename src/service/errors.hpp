// How a failed call to the maker's service reaches its caller: one of four
// kinds, each with the German text the user sees. Every failure, however
// broken the reply, ends in an ApiError with a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/http.hpp"

namespace palvorin::service {

// The no-connection texts: no reply, or a reply that cannot be read.
inline constexpr std::string_view kNoConnection = "Keine Verbindung zum Server.";
inline constexpr std::string_view kNoSwissConnection = "Keine Verbindung zum Schweizer Server.";
// Storing a new registration failed.
inline constexpr std::string_view kCouldNotStore = "Konnte nicht speichern.";
inline constexpr std::string_view kNotSupported = "Das kann der Server noch nicht.";
inline constexpr std::string_view kReloginNeeded = "Bitte melde dich unter „Konto“ erneut an.";

enum class ApiErrorKind : std::uint8_t {
  Temporary = 1,    // no reply, unreadable reply, 408, 429, any status outside 4xx
  Unsupported = 2,  // 404
  Relogin = 3,      // the account's sign-in was lost; the call was not sent
  Rejected = 4,     // any other 4xx: the service's own explanation
};

struct ApiError {
  ApiErrorKind kind;
  // Only kinds 1 and 4 carry one; the others take their text from the kind.
  std::optional<std::string> message;

  static ApiError temporary(std::string_view message) { return {ApiErrorKind::Temporary, std::string(message)}; }
  static ApiError rejected(std::string_view message) { return {ApiErrorKind::Rejected, std::string(message)}; }
  static ApiError unsupported() { return {ApiErrorKind::Unsupported, std::nullopt}; }
  static ApiError relogin() { return {ApiErrorKind::Relogin, std::nullopt}; }

  // The text to show or keep for this failure.
  std::string text() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// 404 → kind 2 (the message is dropped); 408, 429 → kind 1; other 4xx →
// kind 4; anything else → kind 1. Takes the message over.
ApiError classify_http_status(int status, std::string message);

// The error of a default-service reply: its body's "message" (unchanged, also
// when empty), or "Ridorur-Izazid gerade nicht erreichbar." when the body is
// unreadable or carries none.
ApiError read_api_error(const HttpResponse& reply);

// The error of a Swiss-node reply: 5xx and 408 are kind 1 with the Swiss
// no-connection text whatever the body says; otherwise the body's "message"
// when it is not blank, else the Swiss no-connection text.
ApiError swiss_error_text(const HttpResponse& reply);

}  // namespace palvorin::service
