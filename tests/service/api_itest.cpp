/*
 * Checks the service client against a local fake that logs requests: its base URL, the headers it
 * adds and the plain client does not, and the time-outs of both.
 */
#include <gtest/gtest.h>

#include "fakes/fake_service.hpp"
#include "service/api.hpp"

namespace palvorin::service {
namespace {

using fakes::FakeService;
using fakes::Reply;

TEST(ApiClientHeaders, BrandAndUserAgentOnServiceCallsOnly) {
  FakeService fake;
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  Runtime rt(2, 2);
  // The two added slashes must disappear again, or the paths appended to the base would start with
  // several.
  auto client = build_api_client(platform::fixed_env({{"PALVORIN_API", fake.base_url() + "//"}}),
                                 rt.blocking_executor());
  EXPECT_EQ(client.base_url(), fake.base_url());

  auto service = rt.block_on(client.send(HttpRequest{.url = client.base_url() + "/v1/me"}));
  ASSERT_TRUE(service && *service);
  auto plain = rt.block_on(
      plain_client().send(HttpRequest{.url = fake.base_url() + "/v1/me"}, rt.blocking_executor()));
  ASSERT_TRUE(plain && *plain);

  // Each block_on() finishes before the next call starts, so the log order is fixed: service
  // client first, plain client second.
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("x-brand"), "orlenta");
  EXPECT_EQ(log[0].header("User-Agent"), "Palvorin-Ruzazuv/1.3.10");
  EXPECT_EQ(log[1].header("x-brand"), std::nullopt);
  EXPECT_EQ(log[1].header("User-Agent"), std::nullopt);
}

TEST(ApiClientSettings, TimeOutsOfServiceAndPlainClient) {
  auto options = api_http_options();
  EXPECT_EQ(options.timeout, std::chrono::seconds(120));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(plain_client().options().timeout, std::chrono::seconds(15));
  // Both calls must return the same object, so the plain client is shared and not built anew.
  EXPECT_EQ(&plain_client(), &plain_client());
}

}  // namespace
}  // namespace palvorin::service
