/*
 * Checks the path of a command from its name and JSON arguments to a body and back.
 * dispatch_command looks up the name, reads the arguments and calls the matching CommandBodies
 * method, inline or as a coroutine on the pool; the outcome returns through the request's Reply.
 * Recorder stands in for the bodies and notes what it was given, Answers collects what each Reply
 * delivers, and Bridge::send joins them and waits for the first answer. Both keep their content
 * between sends, so a test clears what it is about to compare.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace palvorin::shell {
namespace {

using namespace std::literals;

using nlohmann::json;

// Every answer a request got, collected from whichever thread gave it.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> got;

  // The Reply holds a pointer to this object, so an Answers has to outlive the requests made with
  // it.
  Reply reply() {
    return Reply([this](Outcome o) {
      std::lock_guard lock(mu);
      got.push_back(std::move(o));
      cv.notify_all();
    });
  }
  // Waits for the first answer.
  Outcome first() {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so an answer already given inline returns at once.
    // After five seconds the check fails, and the text below replaces a read from an empty vector.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    return got.empty() ? Outcome(std::unexpected("no answer")) : got.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Bodies that report what reached them.
struct Recorder : CommandBodies {
  // Name and arguments of the last body that recorded itself; empty means none did.
  std::string seen;
  Outcome pause_hotkey(bool pause) override {
    seen = "pause_hotkey " + reply_bool(pause);
    return reply_null();
  }
  Outcome bar_control(std::string action, std::optional<std::string> id) override {
    seen = "bar_control " + action + " " + id.value_or("<none>");
    return reply_null();
  }
  Outcome bar_buttons(std::vector<ButtonRect> rects) override {
    seen = "bar_buttons";
    for (const auto& r : rects) seen += " " + json(r).dump();
    return reply_null();
  }
  Outcome team_archive_settings(bool share, bool dictations,
                                std::optional<std::string> url) override {
    seen = "team_archive_settings " + reply_bool(share) + " " + reply_bool(dictations) + " " +
           url.value_or("<none>");
    return reply_null();
  }
  Outcome save_settings(records::Settings settings) override {
    seen = "save_settings " + settings.hotkey;
    return reply_null();
  }
  // zeta comes before alpha, an order that a round trip through nlohmann::json would sort away.
  Outcome get_state() override { return std::string(R"({"zeta":1,"alpha":[true,null]})"); }
  Outcome copy_text(std::string text) override { return std::unexpected("Nicht kopiert: " + text); }
  Task send_review(std::uint8_t rating, std::string text, std::string, std::string, std::string,
                   std::string, bool publish) override {
    seen = "send_review " + std::to_string(rating) + " " + text + " " + reply_bool(publish);
    co_return reply_string("T-1");
  }
  Task whats_new() override {
    // Lasts an hour, so the task is still suspended when a test shuts the pool.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return reply_null();
  }
};

struct Bridge : ::testing::Test {
  asio::thread_pool pool{1};
  Recorder bodies;
  Answers answers;

  // Dispatches and waits for the answer.
  Outcome send(std::string name, json args = json::object()) {
    CommandRequest req{std::move(name), std::move(args), "main", answers.reply()};
    EXPECT_TRUE(dispatch_command(req, bodies, pool.get_executor()));
    // Returns the oldest entry, so an answer left from an earlier send would be taken for this one
    // unless got was cleared.
    return answers.first();
  }
};

TEST_F(Bridge, EveryNameIsRecognisedAndNoNameOneLetterLongerOrShorter) {
  std::set<std::string> names;
  for (const auto& c : command_table()) names.insert(std::string(c.name));
  ASSERT_EQ(names.size(), 58u);  // no name twice

  auto recognised = [&](const std::string& name) {
    // Only the return value matters here: it is true for a known name even when required arguments
    // are missing, and the empty Reply passes nothing on.
    CommandRequest req{name, json::object(), "main", Reply()};
    return dispatch_command(req, bodies, pool.get_executor());
  };
  for (const auto& name : names) {
    EXPECT_TRUE(recognised(name)) << name;
    // For get_state these are get_stat, et_state, get_states and xget_state.
    for (const std::string& near :
         {name.substr(0, name.size() - 1), name.substr(1), name + "s", "x" + name}) {
      if (names.count(near)) continue;
      EXPECT_FALSE(recognised(near)) << near;
    }
  }
  // The s literal keeps the trailing zero character, so that name has ten characters and must not
  // pass for get_state, as it would in a C string comparison.
  for (const std::string& other :
       {""s, "get_stat"s, "GET_STATE"s, "get_state\0"s, "unknown_command"s})
    EXPECT_FALSE(recognised(other)) << other;
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");

  // The sixteen-character names, seven of them.
  std::size_t sixteen = 0;
  for (const auto& name : names) sixteen += name.size() == 16;
  EXPECT_EQ(sixteen, 7u);
}

TEST_F(Bridge, ArgumentsReachTheBodyAsRead) {
  struct Case {
    std::string name;
    json args;
    std::string seen;
  };
  // An optional argument may be absent or null, and both reach the body as nullopt. Whole numbers
  // are accepted as coordinates, and 255 is the highest rating that fits.
  const Case cases[] = {
      {"pause_hotkey", {{"pause", true}}, "pause_hotkey true"},
      {"bar_control", {{"action", "pause"}}, "bar_control pause <none>"},
      {"bar_control", {{"action", "discard"}, {"id", nullptr}}, "bar_control discard <none>"},
      {"bar_control", {{"action", "discard"}, {"id", "r1"}}, "bar_control discard r1"},
      {"team_archive_settings",
       {{"shareMeetings", true}, {"dictations", false}},
       "team_archive_settings true false <none>"},
      {"team_archive_settings",
       {{"shareMeetings", false}, {"dictations", true}, {"slackUrl", "https://h/x"}},
       "team_archive_settings false true https://h/x"},
      {"bar_buttons", {{"rects", json::array()}}, "bar_buttons"},
      {"bar_buttons",
       {{"rects", {{1, 2.5, 3, 4}, {0, 0, 10, 10}}}},
       "bar_buttons [1.0,2.5,3.0,4.0] [0.0,0.0,10.0,10.0]"},
      {"save_settings", {{"settings", {{"hotkey", "F9"}}}}, "save_settings F9"},
      {"send_review",
       {{"rating", 255},
        {"text", "gut"},
        {"name", ""},
        {"role", ""},
        {"city", ""},
        {"email", ""},
        {"publish", true}},
       "send_review 255 gut true"},
  };
  for (const auto& c : cases) {
    bodies.seen.clear();
    answers.got.clear();
    // send_review returns a string, which goes back as JSON with its quotes; the other bodies here
    // return null.
    const std::string reply = c.name == "send_review" ? "\"T-1\"" : "null";
    const Outcome got = send(c.name, c.args);
    EXPECT_EQ(got, Outcome(reply)) << c.name << " " << (got ? *got : got.error());
    EXPECT_EQ(bodies.seen, c.seen) << c.args.dump();
  }
}

TEST_F(Bridge, RefusedArgumentsGiveTheExactTextAndTheBodyDoesNotRun) {
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // Begins with a comma and closes the object, so review("4.5") starts with
  // {"rating":4.5,"text":"" and ends as a complete set of arguments.
  const std::string review_rest =
      R"(,"text":"","name":"","role":"","city":"","email":"","publish":true})";
  auto review = [&](std::string rating) {
    // Parsing text keeps 4.0 a floating-point value, which is refused although it equals 4: the
    // JSON type counts, not the value alone.
    return json::parse(R"({"rating":)" + rating + review_rest);
  };
  // Arguments that are null count as an empty object, so the key is reported missing. A required
  // key that is present but null gets the type message instead.
  const Case cases[] = {
      {"pause_hotkey", json::object(), "command pause_hotkey missing required key pause"},
      {"pause_hotkey", json(nullptr), "command pause_hotkey missing required key pause"},
      {"pause_hotkey",
       {{"pause", "true"}},
       "invalid args `pause` for command `pause_hotkey`: expected a boolean"},
      {"pause_hotkey",
       {{"pause", nullptr}},
       "invalid args `pause` for command `pause_hotkey`: expected a boolean"},
      {"bar_control", {{"id", "r1"}}, "command bar_control missing required key action"},
      {"bar_control",
       {{"action", 3}},
       "invalid args `action` for command `bar_control`: expected a string"},
      {"bar_control",
       {{"action", "pause"}, {"id", 7}},
       "invalid args `id` for command `bar_control`: expected a string or null"},
      {"team_archive_settings",
       {{"shareMeetings", true}, {"dictations", true}, {"slackUrl", false}},
       "invalid args `slackUrl` for command `team_archive_settings`: expected a string or null"},
      // The first failing argument in table order wins.
      {"rename_speaker", {{"name", 1}}, "command rename_speaker missing required key id"},
      {"bar_buttons", json::object(), "command bar_buttons missing required key rects"},
      {"bar_buttons",
       {{"rects", {{1, 2, 3}}}},
       "invalid args `rects` for command `bar_buttons`: expected an array of [x, y, width, height] "
       "arrays"},
      {"bar_buttons",
       {{"rects", {{1, 2, 3, 4}, {1, 2, 3, 4, 5}}}},
       "invalid args `rects` for command `bar_buttons`: expected an array of [x, y, width, height] "
       "arrays"},
      {"bar_buttons",
       {{"rects", {{1, "2", 3, 4}}}},
       "invalid args `rects` for command `bar_buttons`: expected an array of [x, y, width, height] "
       "arrays"},
      {"bar_buttons",
       {{"rects", {{"x", 1}}}},
       "invalid args `rects` for command `bar_buttons`: expected an array of [x, y, width, height] "
       "arrays"},
      {"save_settings",
       {{"settings", "F9"}},
       "invalid args `settings` for command `save_settings`: "},  // prefix; reader's reason follows
      {"send_review", review("4.5"),
       "invalid args `rating` for command `send_review`: expected a whole number from 0 to 255"},
      {"send_review", review("4.0"),
       "invalid args `rating` for command `send_review`: expected a whole number from 0 to 255"},
      {"send_review", review("256"),
       "invalid args `rating` for command `send_review`: expected a whole number from 0 to 255"},
      {"send_review", review("-1"),
       "invalid args `rating` for command `send_review`: expected a whole number from 0 to 255"},
      {"send_review", review("\"5\""),
       "invalid args `rating` for command `send_review`: expected a whole number from 0 to 255"},
      {"send_review",
       json::parse(R"({"rating":5,"text":"","name":"","role":"","city":"","email":""})"),
       "command send_review missing required key publish"},
  };
  for (const auto& c : cases) {
    bodies.seen.clear();
    answers.got.clear();
    const Outcome got = send(c.name, c.args);
    ASSERT_FALSE(got.has_value()) << c.args.dump();
    if (c.text.ends_with(": "))
      EXPECT_TRUE(got.error().starts_with(c.text) && got.error().size() > c.text.size())
          << got.error();
    else
      EXPECT_EQ(got.error(), c.text) << c.args.dump();
    // All arguments are read before the body starts, so even a missing last one, such as publish,
    // leaves seen empty.
    EXPECT_EQ(bodies.seen, "") << c.name;
  }
}

TEST_F(Bridge, RepliesKeepTheBodysTextAndErrorsPassUnchanged) {
  // zeta still comes first: the body's JSON is passed on without being parsed and written anew.
  EXPECT_EQ(send("get_state"), Outcome(R"({"zeta":1,"alpha":[true,null]})"));
  answers.got.clear();
  EXPECT_EQ(send("copy_text", {{"text", "ä"}}), Outcome(std::unexpected("Nicht kopiert: ä")));
  // Commands without arguments ignore what is sent.
  answers.got.clear();
  EXPECT_EQ(send("get_state", {{"x", 1}}), Outcome(R"({"zeta":1,"alpha":[true,null]})"));
  // The quote and the line break are escaped and the whole is quoted, so four characters become
  // eight.
  EXPECT_EQ(reply_string("a\"b\n"), R"("a\"b\n")");
}

TEST_F(Bridge, EveryRequestIsAnsweredExactlyOnce) {
  // Inline, failing arguments, and a task.
  for (auto [name, args] :
       {std::pair{"pause_hotkey", json{{"pause", false}}},
        std::pair{"pause_hotkey", json::object()}, std::pair{"send_review", json::object()}}) {
    answers.got.clear();
    send(name, args);
    // send() returns at the first answer; the pause leaves time for a second one to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers.count(), 1u) << name;
  }
}

TEST(BridgeTask, ATaskDroppedBeforeItsEndAnswersOnce) {
  Recorder bodies;
  // Declared before the pool, so it is still there when the dropped task answers.
  Answers answers;
  {
    asio::thread_pool pool(1);
    CommandRequest req{"whats_new", json::object(), "main", answers.reply()};
    ASSERT_TRUE(dispatch_command(req, bodies, pool.get_executor()));
    EXPECT_EQ(answers.count(), 0u);  // waits on its timer
    // stop() abandons the timer and join() waits for the worker thread; the coroutine stays
    // suspended until the pool itself is destroyed.
    pool.stop();
    pool.join();
  }  // the pool's end destroys the waiting task
  // Destroying the coroutine destroys its Reply, which answers with kDroppedText when nothing was
  // answered before.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.got[0], Outcome(std::unexpected(std::string(kDroppedText))));
}

TEST(BridgeReply, OnlyTheFirstAnswerCounts) {
  Answers answers;
  {
    Reply r = answers.reply();
    r.answer(reply_null());
    r.answer(std::unexpected("zweite"));
    // The emptied Reply and the one it moved to both end with this block, and neither adds an
    // answer, since one was already given.
    Reply moved = std::move(r);
  }
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.got[0], Outcome("null"));
}

}  // namespace
}  // namespace palvorin::shell
