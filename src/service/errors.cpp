/*
 * Turns a failed reply into an ApiError whose text can be shown. Both readers settle a message,
 * with a fixed text as fallback, and leave the kind to classify_http_status, except where the
 * Swiss reader answers 5xx and 408 itself.
 */
#include "service/errors.hpp"

#include "records/replies.hpp"

namespace palvorin::service {

std::string ApiError::text() const {
  switch (kind) {
    case ApiErrorKind::Unsupported:
      return std::string(kNotSupported);
    case ApiErrorKind::Relogin:
      return std::string(kReloginNeeded);
    case ApiErrorKind::Temporary:
    case ApiErrorKind::Rejected:
      break;
  }
  return message.value_or(std::string());
}

ApiError classify_http_status(int status, std::string message) {
  if (status == 404) return ApiError::unsupported();
  // Must stand before the 4xx range, which would otherwise turn these two into Rejected.
  if (status == 408 || status == 429) return ApiError::temporary(message);
  if (status >= 400 && status <= 499) return ApiError{ApiErrorKind::Rejected, std::move(message)};
  // Also takes 3xx, since the client does not follow redirects.
  return ApiError{ApiErrorKind::Temporary, std::move(message)};
}

ApiError read_api_error(const HttpResponse& reply) {
  // A body that broke off reads like one without a message.
  std::string message = reply.body_complete ? records::error_body_message(reply.body)
                                            : std::string(records::kServiceUnavailable);
  return classify_http_status(reply.status, std::move(message));
}

ApiError swiss_error_text(const HttpResponse& reply) {
  if (reply.status >= 500 || reply.status == 408) return ApiError::temporary(kNoSwissConnection);
  records::ErrorCodeBody body;
  if (reply.body_complete) body = records::read_error_code_body(reply.body);
  // After a broken body there is still no message, so a 429 cut off midway is Temporary with the
  // no-connection text.
  return classify_http_status(reply.status, body.message.value_or(std::string(kNoSwissConnection)));
}

}  // namespace palvorin::service
