/*
 * Looks up the account's features and stores them for later use. fetch_me sends the request
 * through send_for_json, lets read_me_reply reduce the JSON to checked values, and then writes
 * these on the blocking pool. spawn_fetch_me drives such a task from a plain thread.
 */
#include "service/features.hpp"

#include "base/text.hpp"
#include "service/token.hpp"
#include "store/install.hpp"
#include "store/record_files.hpp"

namespace palvorin::service {

namespace {

const nlohmann::json* member(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

MeFeatures read_me_reply(const nlohmann::json& reply) {
  MeFeatures features;
  if (const auto* swiss = member(reply, "swiss"); swiss && swiss->is_string()) {
    const auto& text = swiss->get_ref<const std::string&>();
    // Only the check sees the trimmed text; the raw one is kept, and dictate_base trims it again
    // on use.
    if (is_https_url_with_host(base::trim_white_space(text))) features.swiss = text;
  }
  const auto* offered = member(reply, "swissOffered");
  features.swiss_offered = (offered && offered->is_boolean() && offered->get<bool>()) || features.swiss.has_value();
  const auto* team = member(reply, "teamSnippets");
  // A missing member is passed on as null; whenever the value cannot be read, the list keeps its
  // default.
  auto snippets = records::snippet_from_value(team ? *team : nlohmann::json());
  if (snippets) features.team_snippets = std::move(*snippets);
  return features;
}

// Keep `client` and `entry` alive until the task ends: they are held by reference and used after
// the first suspension.
Task<ApiResult<void>> fetch_me(const ApiClient& client, const store::SecretEntry& entry) {
  RequestMaker make = [url = client.base_url() + "/v1/me"] { return HttpRequest{.method = "GET", .url = url}; };
  auto sending = send_for_json(client, entry, std::move(make));
  ApiResult<JsonReply> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  MeFeatures features = read_me_reply(sent->value);
  auto storing = run_blocking(client.blocking(), [&entry, &features, &used = sent->record](CancelFlag&) {
    // Only for the installation the request was made with: a record that was
    // registered anew meanwhile keeps its own flags.
    store::store_swiss_flags(entry, used.installId, features.swiss, features.swiss_offered);
    store::save_team_snippets(entry.data_folder(), features.team_snippets);
    return true;
  });
  // The result is not looked at, so success here means that the lookup worked, not that anything
  // was stored.
  co_await std::move(storing);
  co_return ApiResult<void>();
}

ApiResult<void> spawn_fetch_me(Task<ApiResult<void>> task) {
  std::optional<ApiResult<void>> result = run_here(std::move(task));
  if (!result) return std::unexpected(ApiError::temporary(kNoConnection));
  return std::move(*result);
}

}  // namespace palvorin::service
