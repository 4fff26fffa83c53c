/*
 * Checks how the program's pages get their files, which addresses they may show, and how events
 * and commands pass between page and program. Files are looked up by address in a built-in table
 * and served with a type and a content policy. Events go from the program to one named window,
 * after their name is checked. Commands come the other way as JSON messages, and their answers
 * wait on an executor that the tests run by hand. No real web view is involved.
 */
#include "shell/pages.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/brand.hpp"
#include "platform/fake/shell.hpp"
#include "shell/assets.hpp"

namespace palvorin::shell {
namespace {

// A small table in place of the real pages, so the lookups do not depend on what the interface
// holds.
const Asset kPages[] = {
    {"index.html", "<!doctype html><p>main</p>"},
    {"app.js", "console.log(1);"},
    {"style.css", "p{}"},
};

TEST(PageResource, ServesBuiltInFilesWithTheirTypeAndThePolicy) {
  struct Case {
    std::string uri;
    std::string body;  // "" when nothing is served
    std::string mime;
  };
  // A bare host means index.html, and query and fragment are cut off before the lookup. Names are
  // otherwise taken literally: neither ".." nor "%69" for "i" is resolved, so both miss. Scheme
  // and host must match in full; "palvorinx" is not enough.
  const Case cases[] = {
      {"app://palvorin/index.html", "<!doctype html><p>main</p>", "text/html; charset=utf-8"},
      {"app://palvorin/", "<!doctype html><p>main</p>", "text/html; charset=utf-8"},
      {"app://palvorin", "<!doctype html><p>main</p>", "text/html; charset=utf-8"},
      {"app://palvorin/app.js?v=2#top", "console.log(1);", "text/javascript; charset=utf-8"},
      {"app://palvorin/style.css", "p{}", "text/css; charset=utf-8"},
      {"app://palvorin/missing.html", "", ""},
      {"app://palvorin/../index.html", "", ""},
      {"app://palvorin/%69ndex.html", "", ""},
      {"app://palvorinx/index.html", "", ""},
      {"app://other/index.html", "", ""},
      {"https://palvorin/index.html", "", ""},
  };
  for (const auto& c : cases) {
    auto got = page_resource(kPages, c.uri);
    if (c.body.empty()) {
      EXPECT_FALSE(got) << c.uri;
      continue;
    }
    ASSERT_TRUE(got) << c.uri;
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->mime, c.mime);
    ASSERT_FALSE(got->headers.empty());
    // The policy is expected as the first header, so another one put before it fails here.
    EXPECT_EQ(got->headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(got->headers[0].second,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "connect-src ipc:");
  }
}

TEST(PageResource, TheBridgeScriptIsBuiltIn) {
  // The bridge and its executors end with this lambda, so the checks below read only the text
  // fields of the host and call nothing on it.
  auto host = [] {
    asio::io_context io;
    CommandBodies bodies;
    PageBridge bridge(bodies, io.get_executor(), io.get_executor());
    return page_host(kPages, "/tmp/x", bridge);
  }();
  EXPECT_NE(host.bridge_script.find("__palvorinEvent"), std::string::npos);
  EXPECT_EQ(host.event_receiver, "window.__palvorinEvent");
  EXPECT_EQ(host.scheme, "app");
  EXPECT_EQ(host.web_data, "/tmp/x/webview");
  EXPECT_EQ(page_url("overlay.html"), "app://palvorin/overlay.html");
}

TEST(PageResource, TheMainPageNamesTheBuildsSupportAddress) {
  // The page's own failure text names it when a send fails without a text.
  const std::string attribute = "data-support=\"" + std::string(base::kSupportAddress) + "\"";
  // Searches the real built-in page for the attribute byte for byte, so other quotes or spacing in
  // the HTML would fail too.
  EXPECT_NE(asset_body(ui_assets(), "index.html").find(attribute), std::string_view::npos);
}

TEST(PageNavigation, OnlyTheProgramsOwnPagesMayBeShown) {
  for (const char* uri : {"app://palvorin/index.html", "app://palvorin/overlay.html#x"})
    EXPECT_TRUE(may_navigate(uri)) << uri;
  // "palvorin.evil" shows that a host merely starting with the right name is refused; the empty
  // address is refused as well.
  for (const char* uri : {"https://example.com/", "http://palvorin/", "file:///etc/passwd",
                          "about:blank", "data:text/html,<p>x", "javascript:alert(1)",
                          "app://palvorin.evil/", "app://other/index.html", ""})
    EXPECT_FALSE(may_navigate(uri)) << uri;
}

TEST(EventName, LettersDigitsAndFourMarksPass) {
  // Letters and digits of any script count, and the marks are "-", "/", ":" and "_". The empty
  // name passes too.
  for (const char* name :
       {"changed", "tab", "overlay", "overlay-confirm", "", "a/b:c_d", "Größe", "日本1", "٣"})
    EXPECT_EQ(checked_event_name(name), std::string(name)) << name;
  // "über!" fails for its last character alone, and "\xff" because it is not valid UTF-8.
  for (const char* name : {"a b", "a.b", "a#b", "über!", "x\n", "\xff"}) {
    auto got = checked_event_name(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "illegal event name: " + std::string(name));
  }
}

TEST(EmitEvent, ReachesOnlyTheNamedWindowAndRefusesIllegalNames) {
  platform::fake::FakeShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main"}));
  ASSERT_TRUE(shell.create_window({.label = "overlay"}));
  // A JSON string whose text would end a quoted script argument and start a call of its own; it
  // has to arrive unchanged, as data.
  const std::string hostile = R"("einstellungen\"');alert(1);//")";
  ASSERT_TRUE(emit_event(shell, "main", "tab", hostile));
  EXPECT_FALSE(emit_event(shell, "main", "t ab", "null"));
  EXPECT_FALSE(emit_event(shell, "nowhere", "changed", "null"));
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Just the first event: the refused name left nothing behind in the window.
  EXPECT_EQ(shell.fake_window("main")->events, (Events{{"tab", hostile}}));
  EXPECT_TRUE(shell.fake_window("overlay")->events.empty());
}

struct Bodies : CommandBodies {
  // The members are deliberately out of alphabetical order, so an answer that was parsed and
  // written anew with sorted keys would show.
  Outcome get_state() override { return std::string(R"({"b":1,"a":2})"); }
  Outcome copy_text(std::string text) override {
    return std::unexpected("Kein Platz für " + text + ".");
  }
};

TEST(PageBridgeTest, MessagesGetOneAnswerThroughTheDispatch) {
  // Only deliver is run here; these commands are answered without any work on tasks.
  asio::io_context deliver, tasks;
  Bodies bodies;
  PageBridge bridge(bodies, deliver.get_executor(), tasks.get_executor());
  struct Case {
    std::string message;
    bool ok;
    std::string text;
  };
  // Missing and null arguments count the same where a command needs none. A message without a
  // command, with one that is not text, or that is no JSON gets one common error, while an unknown
  // command is named in its own.
  const Case cases[] = {
      {R"({"cmd":"get_state"})", true, R"({"b":1,"a":2})"},
      {R"({"cmd":"get_state","args":null})", true, R"({"b":1,"a":2})"},
      {R"({"cmd":"copy_text","args":{"text":"x"}})", false, "Kein Platz für x."},
      {R"({"cmd":"copy_text","args":{}})", false, "command copy_text missing required key text"},
      {R"({"cmd":"gets_state","args":{}})", false, "Command gets_state not found"},
      {R"({"args":{}})", false, "Ungültige Anfrage."},
      {R"({"cmd":7})", false, "Ungültige Anfrage."},
      {R"(not json)", false, "Ungültige Anfrage."},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<bool, std::string>> answers;
    bridge.on_message("main", c.message,
                      [&](bool ok, std::string text) { answers.emplace_back(ok, text); });
    // A run that is out of work leaves the context stopped; without the restart, the next case's
    // run would return at once and no answer would come.
    deliver.restart();
    deliver.run();
    // Stops the test here, as the next line reads the first answer.
    ASSERT_EQ(answers.size(), 1u) << c.message;
    EXPECT_EQ(answers[0], std::pair(c.ok, c.text)) << c.message;
  }
}

// An answer given from inside on_message would already be counted at the first check.
TEST(PageBridgeTest, NothingRunsOnTheCallingThread) {
  asio::io_context deliver, tasks;
  Bodies bodies;
  PageBridge bridge(bodies, deliver.get_executor(), tasks.get_executor());
  int answered = 0;
  bridge.on_message("main", R"({"cmd":"get_state"})", [&](bool, std::string) { ++answered; });
  EXPECT_EQ(answered, 0);  // waits for the delivering executor
  deliver.run();
  EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace palvorin::shell
