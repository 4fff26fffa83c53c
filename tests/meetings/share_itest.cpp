// A due share delivered to a fake service, and a meeting posted to a
// stand-in for Slack's webhooks.
#include "meetings/share.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "archive/crypto.hpp"
#include "archive/protocol_seal.hpp"
#include "meetings/slack.hpp"
#include "store/install.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::meetings {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;
using records::Share;

// The plaintext of a SealedBlob, or none when it does not open.
std::optional<std::string> open_sealed(std::string_view key, std::string_view blob,
                                       std::string_view aad) {
  // The blob is one version byte, a 12-byte nonce, the ciphertext and a 16-byte tag. 1 + 12 + 16 =
  // 29, so 29 bytes is the shortest blob possible, one with an empty ciphertext; anything shorter
  // would make the size computed below wrap around.
  if (blob.size() < 29 || blob[0] != 0x01) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  // For a blob of 100 bytes the nonce is at 1 to 12, the 71 bytes of ciphertext at 13 to 83 and
  // the tag at 84 to 99.
  const std::string_view cipher = blob.substr(13, blob.size() - 29);
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - 16));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int n = 0;
  // GCM needs this order: key and nonce, then the additional data with a null output, then the
  // ciphertext, and the tag before the final call. Only EVP_DecryptFinal_ex compares the tag, so a
  // wrong key, nonce, additional data or ciphertext shows up there. AES-256 reads 32 bytes from
  // the key pointer without knowing its length, so callers pass the decoded key and not its text
  // form.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &n) != 1)
    return std::nullopt;
  // GCM output is as long as its input, so the buffer sized above already fits exactly and n is
  // not needed.
  return plain;
}

// Holds one finished meeting on disk with a share for two addresses that is due at once. The
// members are initialized in the order they are declared: folder builds on recordings and key on
// seal, so they cannot be reordered freely. Tests change the share through the file, run a
// delivery and read the file again.
struct Delivery : ::testing::Test, core::ServiceCore {
  fs::path recordings = dir.path() / "recordings";
  fs::path folder = recordings / "m1";
  archive::ProtocolSeal seal;
  std::string key = seal.new_key();

  Delivery() {
    records::Meta meta;
    meta.id = "m1";
    meta.kind = records::RecordingKind::Meeting;
    meta.state = records::RecordingState::Done;
    meta.createdAt = 1700000000000;
    // The title carries a speaker label on purpose: with the names.json written below, the sealed
    // document has to say "Beat plant".
    meta.summary.emplace().title = "Sprecher 1 plant";
    meta.summary->summary = "Alles gut.";
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    testing::write_all(folder / "names.json", R"({"Sprecher 1":"Beat"})");
    // due and nextTry keep their defaults, which makes the share ready for the first delivery
    // without moving the clock.
    Share share;
    share.key = key;
    share.pending = {"a@x.ch", "b@x.ch"};
    EXPECT_TRUE(save_shares(folder, share));
  }

  // Reads the fixture's clock, which moves only when a test advances it here, so tests can compare
  // nextTry exactly.
  std::uint64_t now() const { return clock.now_millis(); }
  Share stored() { return load_shares(folder).value(); }
  // Loads, edits and saves the whole share. The edit is a plain function pointer, so lambdas
  // passed in cannot capture anything.
  void change(void (*f)(Share&)) {
    Share s = stored();
    f(s);
    ASSERT_TRUE(save_shares(folder, s));
  }
  // Returns without waiting, so a test can change the share while the request is still open;
  // deliver() is the variant that waits.
  service::TaskHandle<int> start_delivery() {
    // The fixture comes in as a parameter instead of a capture: parameters live in the coroutine
    // frame, while captures would die with this lambda when start_delivery returns.
    auto deliver = [](Delivery& t) -> service::Task<int> {
      ServiceProtocolSender out(t.core);
      co_await deliver_protocol_share(t.core, t.folder, t.now(), "ich@firma.ch", t.seal, out);
      co_return 1;
    };
    return runtime.spawn(deliver(*this));
  }
  void deliver() { ASSERT_TRUE(start_delivery().get()); }
};

TEST_F(Delivery, TheSealedProtocolGoesOutAndTheReplyMovesAddressesAlong) {
  fake.script("POST", "/v1/protocol",
              {Reply::json(200, R"({"waiting":[" B@x.ch ",7],"total":2,"expiresAt":5})"),
               Reply::json(200, R"({"waiting":[],"total":1,"expiresAt":1700000999000})")});
  deliver();
  ASSERT_EQ(fake.count("POST", "/v1/protocol"), 1u);
  const auto request = fake.requests().back();
  const json body = json::parse(request.body);
  const std::string data = body.at("data");
  // Compared as text, which also fixes the key order and the compact form. The sealed data is
  // taken from the request itself and checked by opening it below.
  EXPECT_EQ(request.body, R"({"attendees":["a@x.ch","b@x.ch"],"data":")" + data + R"(","key":")" +
                              key + R"(","meeting":"m1","startedAt":1700000000000})");
  const auto blob = archive::decode_archive_blob(data);
  ASSERT_TRUE(blob);
  // The share stores the key as text; key_bytes gives the raw bytes that the cipher needs.
  EXPECT_EQ(open_sealed(*seal.key_bytes(key), *blob, "begrimha-vcyddpvb-d7"),
            R"({"decisions":[],"from":"ich@firma.ch","kind":"protocol","questions":[],)"
            R"("startedAt":1700000000000,"summary":"Alles gut.","title":"Beat plant",)"
            R"("todos":[],"v":1})");
  // The same blob under other additional data must not open, which shows that the sealing is bound
  // to that string.
  EXPECT_EQ(open_sealed(*seal.key_bytes(key), *blob, "palvorin-archive-v1"), std::nullopt);

  Share after = stored();
  EXPECT_EQ(after.pending, std::vector<std::string>{"b@x.ch"});
  EXPECT_EQ(after.sent, std::vector<std::string>{"a@x.ch"});
  EXPECT_EQ(after.expiresAt, std::optional<std::uint64_t>(5));
  // An answer that leaves someone waiting counts as an attempt, and the next one follows after the
  // first step of 5000 ms.
  EXPECT_EQ(after.attempts, 1u);
  EXPECT_EQ(after.nextTry, now() + 5000);
  EXPECT_EQ(after.error, std::optional<std::string>("Wird später nachgeholt."));

  // One millisecond before nextTry nothing goes out; at exactly nextTry the share is due again, so
  // the limit is inclusive.
  clock.advance(std::chrono::milliseconds(4999));
  deliver();
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 1u) << "not before the first retry step";
  clock.advance(std::chrono::milliseconds(1));
  deliver();
  EXPECT_EQ(json::parse(fake.requests().back().body).at("attendees"), json::array({"b@x.ch"}));
  after = stored();
  EXPECT_TRUE(after.pending.empty());
  EXPECT_EQ(after.sent, (std::vector<std::string>{"a@x.ch", "b@x.ch"}));
  EXPECT_EQ(after.expiresAt, std::optional<std::uint64_t>(1700000999000));
  // Once nobody is waiting, the attempt count, the retry time and the error are all cleared.
  EXPECT_EQ(std::tie(after.attempts, after.nextTry), std::tuple(0u, std::uint64_t{0}));
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.key, key) << "the delivery never changes the key";
}

TEST_F(Delivery, RepliesAndFailuresAreRecordedByTheirKind) {
  struct Case {
    std::string name;
    Reply reply;
    std::uint32_t attempts_before;
    void (*check)(const Share&, std::uint64_t now);
  };
  const Case cases[] = {
      {"nothing accepted", Reply::json(200, R"({"waiting":[],"total":0,"expiresAt":9})"), 2,
       [](const Share& s, std::uint64_t) {
         // A total of 0 with nobody waiting drops both addresses from pending without counting
         // them as sent, and the expiry of 9 is not taken over.
         EXPECT_TRUE(s.pending.empty() && s.sent.empty());
         EXPECT_EQ(s.expiresAt, std::nullopt);
         EXPECT_EQ(std::tie(s.attempts, s.nextTry), std::tuple(0u, std::uint64_t{0}));
         EXPECT_EQ(s.error, std::nullopt);
       }},
      {"no total", Reply::json(200, R"({"waiting":["a@x.ch","b@x.ch"],"expiresAt":9})"), 0,
       [](const Share& s, std::uint64_t now) {
         // Without a total the answer is not accepted as a result: both addresses stay, the expiry
         // is ignored and a retry is planned.
         EXPECT_EQ(s.pending.size(), 2u);
         EXPECT_EQ(s.expiresAt, std::nullopt);
         EXPECT_EQ(s.nextTry, now + 5000);
       }},
      {"refused", Reply::json(422, R"({"message":"Kein Versand an diese Adressen."})"), 2,
       [](const Share& s, std::uint64_t) {
         // A 422 ends the share. The service's message is kept word for word, the attempts stay at
         // 2 and no retry time is set.
         EXPECT_TRUE(s.failed);
         EXPECT_EQ(s.error, std::optional<std::string>("Kein Versand an diese Adressen."));
         EXPECT_EQ(std::tie(s.attempts, s.nextTry), std::tuple(2u, std::uint64_t{0}));
       }},
      {"server down", Reply::json(503, R"({"message":"Wartung."})"), 0,
       [](const Share& s, std::uint64_t now) {
         // A 503 is temporary: the message gets a note about the retry and the attempts go from 0
         // to 1.
         EXPECT_FALSE(s.failed);
         EXPECT_EQ(s.error, std::optional<std::string>("Wartung. Wird nachgeholt."));
         EXPECT_EQ(std::tie(s.attempts, s.nextTry), std::tuple(1u, now + 5000));
       }},
      {"sixth failure", Reply::json(500, R"({"message":"Weg."})"), 5,
       [](const Share& s, std::uint64_t now) {
         // Five earlier attempts become six, where the wait has reached its cap of 900000 ms,
         // fifteen minutes.
         EXPECT_EQ(std::tie(s.attempts, s.nextTry), std::tuple(6u, now + 900000));
       }},
      {"not supported", Reply::status_only(404), 0,
       [](const Share& s, std::uint64_t) {
         // This reply brings no message, so the text comes from the client.
         EXPECT_EQ(s.error,
                   std::optional<std::string>("Der Server kann das noch nicht. Wird nachgeholt."));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new share, so a failed flag or a retry time left by the case before
    // cannot keep this one from being sent.
    Share share;
    share.key = key;
    share.pending = {"a@x.ch", "b@x.ch"};
    share.attempts = c.attempts_before;
    ASSERT_TRUE(save_shares(folder, share));
    fake.script("POST", "/v1/protocol", {c.reply});
    deliver();
    c.check(stored(), now());
  }
}

TEST_F(Delivery, OnlyADueShareIsSent) {
  // Each entry changes one field of a share that is otherwise due, so that field alone must hold
  // the delivery back.
  const std::pair<const char*, void (*)(Share&)> not_due[] = {
      {"stopped", [](Share& s) { s.stopped = true; }},
      {"failed", [](Share& s) { s.failed = true; }},
      {"nothing pending", [](Share& s) { s.pending.clear(); }},
      {"no key", [](Share& s) { s.key.clear(); }},
      {"due later", [](Share& s) { s.due = UINT64_MAX; }},
      {"retry later", [](Share& s) { s.nextTry = UINT64_MAX; }},
  };
  for (const auto& [name, f] : not_due) {
    SCOPED_TRACE(name);
    const Share before = stored();
    change(f);
    const Share changed = stored();
    deliver();
    // Comparing the whole share shows that a skipped delivery also leaves the attempts and the
    // error untouched.
    EXPECT_EQ(stored(), changed);
    // Put back, or the first entry's stop would hide what the later ones do.
    ASSERT_TRUE(save_shares(folder, before));
  }
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 0u);
}

TEST_F(Delivery, AStopOrNewAddressesGivenWhileTheServiceAnswersAreKept) {
  // The held reply stays back until release(), which keeps the attempt open while the share on
  // disk changes.
  fake.script("POST", "/v1/protocol",
              {Reply::json(200, R"({"waiting":["b@x.ch"],"total":1,"expiresAt":77})").held()});
  auto delivering = start_delivery();
  // The request must have arrived before the stop; otherwise the delivery could read a share
  // already stopped and send nothing.
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/protocol", 1));
  ASSERT_TRUE(share_protocol_stop(core, recordings, "m1"));
  fake.release();
  ASSERT_TRUE(delivering.get());
  Share after = stored();
  EXPECT_TRUE(after.stopped);
  EXPECT_TRUE(after.pending.empty()) << "the waiting address does not come back";
  EXPECT_EQ(after.sent, std::vector<std::string>{"a@x.ch"}) << "it did reach a@x.ch";
  EXPECT_EQ(after.expiresAt, std::optional<std::uint64_t>(77));
  EXPECT_EQ(after.error, std::nullopt);

  // Addresses added during an attempt stay pending and due at once.
  change([](Share& s) {
    s.stopped = false;
    s.pending = {"b@x.ch"};
    s.nextTry = 0;
  });
  // release() let the first reply through, so holding is switched on again for the second.
  fake.hold_again();
  fake.script("POST", "/v1/protocol", {Reply::json(200, R"({"waiting":[],"total":1})").held()});
  delivering = start_delivery();
  // The count includes the request from the first half of the test.
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/protocol", 2));
  change([](Share& s) { s.pending.push_back("c@x.ch"); });
  fake.release();
  ASSERT_TRUE(delivering.get());
  after = stored();
  EXPECT_EQ(after.pending, std::vector<std::string>{"c@x.ch"});
  EXPECT_EQ(after.sent, (std::vector<std::string>{"a@x.ch", "b@x.ch"}));
  EXPECT_EQ(after.nextTry, 0u);
  EXPECT_EQ(after.error, std::nullopt);
}

TEST_F(Delivery, AKeyThatIsNotThirtyTwoBytesFailsTheShareUntilNewAddressesReplaceIt) {
  // Well-formed base64url that decodes to one byte too few, whereas the other bad key is not
  // base64url at all.
  const std::string short_key = archive::base64url_encode(std::string(31, 'k'));
  for (const std::string& bad : {std::string("kein Schlüssel"), short_key}) {
    SCOPED_TRACE(bad);
    Share share;
    share.key = bad;
    share.pending = {"a@x.ch"};
    ASSERT_TRUE(save_shares(folder, share));
    deliver();
    const Share after = stored();
    EXPECT_TRUE(after.failed);
    EXPECT_EQ(after.error, std::optional<std::string>("Schlüssel fehlt."));
    // The failed share keeps its bad key; only adding addresses replaces it, as checked further
    // down.
    EXPECT_EQ(after.key, bad);
  }
  EXPECT_EQ(fake.count("POST", "/v1/protocol"), 0u);

  ASSERT_TRUE(store::save_install(core.install_entry, {"i", "t", fake.base_url(), "ich@firma.ch",
                                                       std::nullopt, std::nullopt, false}));
  auto add = [](Delivery& t) -> service::Task<std::expected<std::string, std::string>> {
    return share_protocol_to(
        ShareCommands{t.core, t.recordings, t.seal,
                      [](std::uint64_t) -> service::Task<std::optional<records::Setting>> {
                        // "all" is the setting under which filter_recipients also keeps foreign
                        // domains, so x.ch needs no matching company domain.
                        co_return records::Setting{"all", std::nullopt};
                      }},
        "m1", "b@x.ch");
  };
  EXPECT_EQ(runtime.spawn(add(*this)).get().value(),
            (std::expected<std::string, std::string>("Geht an 1 Teilnehmer.")));
  const Share renewed = stored();
  EXPECT_FALSE(renewed.failed);
  EXPECT_TRUE(seal.key_bytes(renewed.key));
  fake.script("POST", "/v1/protocol", {Reply::json(200, R"({"waiting":[],"total":2})")});
  deliver();
  EXPECT_EQ(stored().sent, (std::vector<std::string>{"a@x.ch", "b@x.ch"}));
}

// Runs the Slack post against the fake service. SlackSettings takes the fake's own /services/
// address as its prefix, which is why the local hook is accepted. fake has to stay declared before
// slack and hook, since both are built from its address.
struct SlackPost : ::testing::Test {
  fakes::FakeService fake;
  service::Runtime runtime{1, 2};
  SlackSettings slack{fake.base_url() + "/services/"};
  std::string hook = fake.base_url() + "/services/T1/B2/c3";
  records::Meta meta;

  SlackPost() {
    auto& protocol = meta.summary.emplace();
    protocol.title = "<!channel> Budget & Plan";
    protocol.summary = "Siehe <https://x.example|Rechnung>.";
    protocol.todos = {"Sprecher 1 zahlt > 5 Fr."};
  }
  // Waits until the posting has finished, so callers can count requests right away. The address is
  // a by-value coroutine parameter and therefore lives as long as the coroutine does.
  void post(std::string address) {
    auto posting = [](SlackPost& t, std::string address) -> service::Task<int> {
      SpeakerNames names;
      names["Sprecher 1"] = "Beat";
      co_await post_meeting_to_slack(t.slack, t.runtime.blocking_executor(), std::move(address),
                                     t.meta, std::move(names));
      co_return 1;
    };
    ASSERT_TRUE(runtime.spawn(posting(*this, std::move(address))).get());
  }
};

TEST_F(SlackPost, OnePlainPostWithEscapedTextAndNoCredentials) {
  fake.script("POST", "/services/T1/B2/c3", {Reply::json(200, "ok")});
  post(hook);
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto request = fake.requests().front();
  EXPECT_EQ(request.path, "/services/T1/B2/c3");
  // The characters &, < and > in the meeting's text are escaped, so "<!channel>" appears as text
  // and notifies nobody, and the link markup stays visible. The asterisks around the title and
  // To-dos are added by the formatting and remain Slack's marks for bold. Labels are replaced as
  // well: Sprecher 1 becomes Beat.
  EXPECT_EQ(json::parse(request.body),
            json({{"text",
                   "*&lt;!channel&gt; Budget &amp; Plan*\n"
                   "Siehe &lt;https://x.example|Rechnung&gt;.\n\n*To-dos*\n\u2022 Beat zahlt &gt; "
                   "5 Fr.\n"}}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("x-brand"), std::nullopt);
}

TEST_F(SlackPost, ARedirectIsNotFollowedAndNothingIsRepeated) {
  fake.script("POST", "/services/T1/B2/c3",
              {Reply{302, {{"Location", fake.base_url() + "/elsewhere"}}, "", ""}});
  post(hook);
  EXPECT_EQ(fake.requests().size(), 1u) << "posted once, the redirect not followed";
  // Both methods are counted because HTTP clients commonly turn a POST into a GET when they follow
  // a 302.
  EXPECT_EQ(fake.count("POST", "/elsewhere") + fake.count("GET", "/elsewhere"), 0u);
}

TEST_F(SlackPost, RefusedAddressesAndMeetingsWithoutProtocolPostNothing) {
  // The fourth address is padded to exactly 250 bytes, one more than allowed. The last two lie
  // outside the prefix set in SlackSettings; that includes Slack's real one, since the fake's
  // address takes its place here.
  for (const std::string& address :
       {hook + " ", hook + "\n", hook + "\x01", hook + std::string(250 - hook.size(), 'x'),
        std::string("http://127.0.0.2/services/T1"), std::string(kSlackWebhookPrefix) + "T1"}) {
    SCOPED_TRACE(address);
    post(address);
  }
  // The address is a good one this time, so only the missing summary can stop the post.
  meta.summary.reset();
  post(hook);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace palvorin::meetings
