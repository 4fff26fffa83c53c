/*
 * Checks the three processing calls, dictation, meeting part and meeting summary, from the
 * arguments down to the bytes on the wire and back to the cleaned result. The tests build an
 * ApiServer on the fixture's data folder, client and stored record, script a reply, run the call
 * and compare the outcome with the logged request. Tables state the expected form parts in full
 * and in order, so an added, missing or moved part fails. Other tests cover the choice between the
 * client's base and a node, the wording of failures, renewing the token and the choice of the
 * protocol template.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "records/meta.hpp"
#include "records/settings.hpp"
#include "service/errors.hpp"
#include "service/server.hpp"
#include "service_fixture.hpp"
#include "store/record_files.hpp"

namespace palvorin::service {
namespace {

using fakes::Reply;
using records::ContextFile;
using records::Meta;
using records::Seg;
using records::Snippets;
using NamedData = std::vector<std::pair<std::string, std::string>>;

// Binary audio with NUL and 0xFF bytes, as a WAV holds them.
const std::string kAudio =
    std::string("RIFF\0\0\xff\x7f", 8) + "WAVEfmt " + std::string(300, '\0') + "\x01\xfe";

// Hands out the same bytes each time, which lets text_parts compare the received audio with
// kAudio.
AudioUpload upload() {
  return AudioUpload{kAudio, "audio.wav", "audio/wav", 1.5};
}

// The names of the form's parts in the order their bytes stand in the raw
// body.
std::vector<std::string> raw_part_names(const std::string& body) {
  static const std::string marker = "Content-Disposition: form-data; name=\"";
  std::vector<std::string> names;
  // Each search starts behind the marker just found, so the loop moves on and ends when no marker
  // is left. For name="lang" it takes the characters up to the next quote and records lang.
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    names.push_back(body.substr(at, body.find('"', at) - at));
  }
  return names;
}

class ServerTest : public ServiceTest {
 protected:
  // The bearer value the tests expect, "mine.tok-mine", comes from this record: its id, a dot and
  // its token.
  void SetUp() override { store(install("mine")); }

  // Takes the test's own data folder, so team snippets saved under dir.path() are the ones the
  // server finds.
  ApiServer server(records::Settings s = {}, std::optional<std::string> team = std::nullopt) {
    return ApiServer(std::move(s), std::move(team), dir.path(), client, entry);
  }

  // The plain case that the tables vary: smoothing on, which is sent as style "clean", and neither
  // context nor node.
  static Meta dictation(std::string id = "rec-1") {
    Meta meta;
    meta.id = std::move(id);
    meta.language = "de-CH";
    meta.smooth = true;
    return meta;
  }

  // The latest logged request to `path`.
  fakes::LoggedRequest last(const std::string& path) const {
    // A later match overwrites an earlier one, so the latest stays. Without a match the result is
    // a default request, whose parts then fail the checks of text_parts.
    fakes::LoggedRequest found;
    for (const auto& r : fake.requests())
      if (r.path == path) found = r;
    return found;
  }
  // The text parts of a form request in sent order, after checking that the
  // raw body holds the parts in that order, the audio part first and intact.
  static NamedData text_parts(const fakes::LoggedRequest& request) {
    auto parts = fakes::multipart_parts(request);
    EXPECT_TRUE(parts);
    NamedData out;
    std::vector<std::string> names;
    // A body that could not be parsed is treated as having no parts. The expectation above has
    // failed by then, and the loop is skipped without touching a missing value.
    for (const auto& p : parts.value_or(std::vector<fakes::LoggedPart>{})) {
      names.push_back(p.name);
      if (p.name == "audio") {
        EXPECT_EQ(p.data, kAudio);
        EXPECT_EQ(p.file_name, "audio.wav");
        EXPECT_EQ(p.content_type, "audio/wav");
        // The audio has been checked here and is left out of the result, so the tables list text
        // parts alone.
        continue;
      }
      // A text field with a file name or a type of its own would look like an uploaded file to a
      // form parser.
      EXPECT_EQ(p.file_name, std::nullopt) << p.name;
      EXPECT_EQ(p.content_type, std::nullopt) << p.name;
      out.emplace_back(p.name, p.data);
    }
    // Compares the parser's order with the order in the raw bytes, so the order is not taken from
    // the parser alone.
    EXPECT_EQ(raw_part_names(request.body), names);
    EXPECT_EQ(names.empty() ? "" : names.front(), "audio");
    return out;
  }
};

// ------------------------------------------------------------ dictation

TEST_F(ServerTest, DictationSendsItsPartsInOrderAndExpandsSnippetsOnlyWithoutRewrite) {
  records::Settings settings;
  settings.snippets = {{"mfg", "Mit freundlichen Grüssen"}};
  store::save_team_snippets(dir.path(), Snippets{{"adresse bitte", "Bahnhofstrasse 1"}});
  // One reply serves the whole table, so a difference in the resulting text can come only from the
  // Meta of the row.
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Hallo. mfg"})")});
  const std::string expanded = "Hallo. Mit freundlichen Grüssen";
  const std::string plain = "Hallo. mfg";

  struct Case {
    std::string name;
    Meta meta;
    NamedData parts;
    std::string text;
  };
  // Takes the Meta by value, changes this copy and returns it, so that a row can adjust a
  // dictation within an initialiser.
  auto with = [](Meta m, auto change) {
    change(m);
    return m;
  };
  // The four parts that begin the form in each row; the raw style row writes them out because its
  // values differ. Empty lists are sent as [] and not left out.
  const NamedData head = {
      {"lang", "de-CH"}, {"style", "clean"}, {"words", "[]"}, {"domains", "[]"}};
  auto plus = [&](NamedData tail) {
    NamedData all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // An empty id drops the recordingId part. The context part leaves out what is unset, a false
  // formulate included. Field and tone must match in case: "Mail" is sent as "other" and "Formal"
  // is dropped. Asking to formulate or giving material makes the dictation a rewrite, and "mfg"
  // then stays as it is; a context with just field and tone still expands it.
  const Case cases[] = {
      {"no context", dictation(), plus({{"recordingId", "rec-1"}}), expanded},
      {"empty id", dictation(""), head, expanded},
      {"raw style, words and packs",
       with(dictation(""),
            [](Meta& m) {
              // Turning smoothing off changes the style from "clean" to "raw".
              m.smooth = false;
              m.language = "";
              m.words = {"Zürich", "say \"hi\""};
              m.domains = {"medizin"};
            }),
       {{"lang", ""},
        {"style", "raw"},
        {"words", R"(["Zürich","say \"hi\""])"},
        {"domains", R"(["medizin"])"}},
       expanded},
      {"context without material or formulate",
       with(dictation(),
            [](Meta& m) {
              m.context = ContextFile{"mail", std::nullopt, false, "casual"};
            }),
       plus({{"recordingId", "rec-1"}, {"context", R"({"field":"mail","tone":"casual"})"}}),
       expanded},
      {"field and tone differing in case only",
       with(dictation(),
            [](Meta& m) {
              m.context = ContextFile{"Mail", std::nullopt, false, "Formal"};
            }),
       plus({{"recordingId", "rec-1"}, {"context", R"({"field":"other"})"}}), expanded},
      {"formulate: a rewrite request, no snippets",
       with(dictation(),
            [](Meta& m) {
              m.context = ContextFile{"chat", std::nullopt, true, "formal"};
            }),
       plus({{"recordingId", "rec-1"},
             {"context", R"({"field":"chat","formulate":true,"tone":"formal"})"}}),
       plain},
      {"material: a rewrite request, no snippets",
       with(dictation(""),
            [](Meta& m) {
              m.context = ContextFile{"document", "Alter Text", false, std::nullopt};
            }),
       plus({{"context", R"({"field":"document","material":"Alter Text"})"}}), plain},
  };
  const ApiServer s = server(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(s.dictate(upload(), c.meta));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, c.text);
    // The reply has no original, so none may appear in the result, not even for the rewrite rows.
    EXPECT_EQ(result->original, std::nullopt);
    const auto request = last("/v1/dictate");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer mine.tok-mine");
    EXPECT_EQ(text_parts(request), c.parts);
  }
}

TEST_F(ServerTest, DictationUsesTheTeamSnippetsOfTheDataFolderAfterTheOwn) {
  records::Settings settings;
  // The cue is written with ss and in lower case, yet it must match "Gruß Formel!" in the reply.
  settings.snippets = {{"gruss formel", "Eigener Gruss"}};
  // Created before a team file exists and used for both dictations below, so the second result
  // cannot come from a newly built server.
  const ApiServer s = server(settings);
  fake.script("POST", "/v1/dictate",
              {Reply::json(200, R"({"text":"Gruß Formel! Adresse bitte."})")});

  auto without_team = run(s.dictate(upload(), dictation()));
  ASSERT_TRUE(without_team);
  // The exclamation mark goes with the replaced cue. "Adresse bitte." stays, as no snippet is
  // known for it yet.
  EXPECT_EQ(without_team->text, "Eigener Gruss Adresse bitte.");

  // The team file is read on every dictation: a team snippet with the same
  // cue loses to the own one, a new cue is taken up at once.
  store::save_team_snippets(
      dir.path(), Snippets{{"gruss formel", "Team-Gruss"}, {"adresse bitte", "Feld 1\nBern"}});
  auto with_team = run(s.dictate(upload(), dictation()));
  ASSERT_TRUE(with_team);
  // A snippet of several lines is set apart: a blank line replaces the space before it, and the
  // full stop after the cue is dropped. The own snippet of one line stays in the running text.
  EXPECT_EQ(with_team->text, "Eigener Gruss\n\nFeld 1\nBern");
}

TEST_F(ServerTest, DictationKeepsTheOriginalOnlyBesideARealRewrite) {
  records::Settings settings;
  // One rule per line, with the text to find on the left of the arrow and its replacement on the
  // right.
  settings.fixups = "zueri => Zürich\nmfg => MfG";
  const ApiServer s = server(settings);
  using Text = std::optional<std::string>;
  struct Case {
    std::string reply;
    std::string text;
    Text original;
  };
  // The original is kept if kind is exactly "rewrite" and the cleaned original is neither empty
  // nor the same as the cleaned text. In the first row the clean-up removes [MUSIC] and applies
  // both rules, which turns "zueri" into "Zürich" and "mfg" into "MfG". In the second row both
  // texts become "Hallo Zürich", so the original is dropped.
  const Case cases[] = {
      {R"({"text":"Grüsse aus Zürich.","original":"grüsse aus zueri [MUSIC] mfg","kind":"rewrite"})",
       "Grüsse aus Zürich.", "grüsse aus Zürich MfG"},
      {R"({"text":" Hallo zueri ","original":"Hallo zueri\n","kind":"rewrite"})",
       "Hallo Zürich",
       {}},
      {R"({"text":"Hallo","original":"hallo","kind":"Rewrite"})", "Hallo", {}},
      {R"({"text":"Hallo","original":"hallo"})", "Hallo", {}},
      {R"({"text":"Hallo","original":"hallo","kind":null})", "Hallo", {}},
      {R"({"text":"Hallo","original":"hallo","kind":"dictate"})", "Hallo", {}},
      {R"({"text":"Hallo","original":" \n ","kind":"rewrite"})", "Hallo", {}},
      {R"({"text":"Hallo","original":null,"kind":"rewrite"})", "Hallo", {}},
      // Only noise: empty after the clean-up, so dropped after all.
      {R"({"text":"Hallo","original":"[MUSIC] (Applaus) *räuspert sich*","kind":"rewrite"})",
       "Hallo",
       {}},
      // The text itself is cleaned the same way.
      {R"({"text":"  (Lachen) Grüsse  aus\nzueri  [NO_SPEECH] ","kind":"rewrite"})",
       "Grüsse aus Zürich",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.script("POST", "/v1/dictate", {Reply::json(200, c.reply)});
    auto result = run(s.dictate(upload(), dictation()));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (DictationText{c.text, c.original}));
  }
}

TEST_F(ServerTest, DictationGoesToTheTrimmedNodeAndSpeaksOfTheSwissServerWhenItFails) {
  const ApiServer s = server();
  // The first row scripts no reply of its own and relies on this one. It has to stay ahead of the
  // rows that replace it.
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"vom Knoten"})")});
  struct Case {
    std::string name;
    std::optional<std::string> node;
    // Empty means that the row leaves the current script alone.
    std::vector<Reply> replies;
    // Holds either the expected text or the expected error; the loop below branches on which of
    // them is present.
    ApiResult<std::string> outcome;
  };
  // Stands for a node that refuses the connection.
  const std::string dead = "http://127.0.0.1:1";
  // Spaces, tabs and line ends around the node are cut, and so are its trailing slashes. A node
  // that is blank after this does not fall back to the client's base but fails like an unreachable
  // node. A 500 through a node hides the service's message behind the Swiss text, while the
  // client's base passes "kaputt" on. 403 keeps its message and 404 its meaning through the node
  // as well.
  const Case cases[] = {
      {"node with spaces and trailing slashes",
       " \t" + fake.base_url() + "// \n",
       {},
       "vom Knoten"},
      {"node that refuses", dead, {}, std::unexpected(ApiError::temporary(kNoSwissConnection))},
      {"node empty after trimming",
       "  ",
       {},
       std::unexpected(ApiError::temporary(kNoSwissConnection))},
      {"node, 2xx not JSON",
       fake.base_url(),
       {Reply::text(200, "<html>ok</html>", "text/html")},
       std::unexpected(ApiError::temporary(kNoSwissConnection))},
      {"client's base, 2xx not JSON",
       {},
       {Reply::text(200, "<html>ok</html>", "text/html")},
       std::unexpected(ApiError::temporary(kNoConnection))},
      {"client's base, 2xx without text",
       {},
       {Reply::json(200, R"({"original":"x"})")},
       std::unexpected(ApiError::temporary(kNoConnection))},
      {"node, 500 with a message",
       fake.base_url(),
       {Reply::json(500, R"({"message":"kaputt"})")},
       std::unexpected(ApiError::temporary(kNoSwissConnection))},
      {"client's base, 500 with a message",
       {},
       {Reply::json(500, R"({"message":"kaputt"})")},
       std::unexpected(ApiError::temporary("kaputt"))},
      {"node, 403 with a message",
       fake.base_url(),
       {Reply::json(403, R"({"error":"quota","message":"Kontingent erschöpft"})")},
       std::unexpected(ApiError::rejected("Kontingent erschöpft"))},
      {"node, 404",
       fake.base_url(),
       {Reply::json(404, R"({"message":"x"})")},
       std::unexpected(ApiError::unsupported())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.replies.empty()) fake.script("POST", "/v1/dictate", c.replies);
    Meta meta = dictation();
    meta.node = c.node;
    auto result = run(s.dictate(upload(), meta));
    if (c.outcome) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->text, *c.outcome);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.outcome.error());
    }
  }
}

TEST_F(ServerTest, DictationRefusedOnceRenewsTheTokenAndSendsTheSameAudioAgain) {
  // Gives the client a new registration to fetch after the refusal; its id and token appear in the
  // second request.
  script_install("fresh");
  fake.script("POST", "/v1/dictate",
              {Reply::status_only(401), Reply::json(200, R"({"text":"zweiter Versuch"})")});
  auto result = run(server().dictate(upload(), dictation()));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text, "zweiter Versuch");

  std::vector<fakes::LoggedRequest> sent;
  for (const auto& r : fake.requests())
    if (r.path == "/v1/dictate") sent.push_back(r);
  // Stops on a wrong count, because the two entries are indexed below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer mine.tok-mine");
  // The repeat must carry the new credentials. Sending the old ones again would only be refused
  // again.
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh.tok-fresh");
  EXPECT_EQ(text_parts(sent[0]),
            text_parts(sent[1]));  // the audio is checked byte for byte in there
  // One refusal may lead to one new registration, not more.
  EXPECT_EQ(fake.count("POST", "/v1/install"), 1u);
}

TEST_F(ServerTest, DictationRefusedTwiceGivesTheServiceReasonWithoutAThirdAttempt) {
  script_install("fresh");
  // A single scripted reply answers both attempts, so the renewed token is refused as well.
  fake.script("POST", "/v1/dictate", {Reply::json(401, R"({"message":"Token ungültig"})")});
  auto result = run(server().dictate(upload(), dictation()));
  ASSERT_FALSE(result);
  // The reason comes from the refusal of the second attempt and is reported as final, so the
  // caller does not see a temporary failure.
  EXPECT_EQ(result.error(), ApiError::rejected("Token ungültig"));
  EXPECT_EQ(fake.count("POST", "/v1/dictate"), 2u);
}

TEST_F(ServerTest, PendingReloginStopsEveryProcessingCallBeforeSending) {
  // The third argument marks the sign-in as lost and waiting to be renewed.
  store(install("mine", std::nullopt, "anna@example.ch"));
  const ApiServer s = server();
  const std::vector<std::string> words;
  auto dictated = run(s.dictate(upload(), dictation()));
  auto transcribed =
      run(s.transcribe_meeting_part(upload(), TranscribePart{"r", "de", words, words, 0, {}, 0}));
  auto summarised = run(s.summarize_meeting("t", "de", "r", std::nullopt, std::nullopt));
  ASSERT_FALSE(dictated);
  ASSERT_FALSE(transcribed);
  ASSERT_FALSE(summarised);
  EXPECT_EQ(dictated.error(), ApiError::relogin());
  EXPECT_EQ(transcribed.error(), ApiError::relogin());
  EXPECT_EQ(summarised.error(), ApiError::relogin());
  // No request may have gone out at all, not even one to register anew.
  EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------ meeting parts

// Switches the whole process to a German locale, whose decimal separator is a
// comma, and back.
class GermanLocale {
 public:
  // setlocale with a null pointer only reports the current name. Its buffer may be overwritten by
  // the next call, so the name is copied into a string before the locale is changed.
  GermanLocale() : old_c_(std::setlocale(LC_ALL, nullptr)), old_cpp_(std::locale()) {
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // Constructing a std::locale with an unknown name throws, so this runs only after the C
    // library has accepted the name.
    if (active_) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  // Also runs when an assertion leaves the test early, so the comma does not reach later tests in
  // the same process.
  ~GermanLocale() {
    std::setlocale(LC_ALL, old_c_.c_str());
    std::locale::global(old_cpp_);
  }
  bool active() const { return active_; }

 private:
  std::string old_c_;
  std::locale old_cpp_;
  bool active_ = false;
};

TEST_F(ServerTest, MeetingPartSendsItsPartsInOrderWithAPointInTheOverlapUnderAGermanLocale) {
  GermanLocale german;
  ASSERT_TRUE(german.active()) << "de_DE.UTF-8 is missing (scripts/setup installs it)";
  char printed[16];
  std::snprintf(printed, sizeof printed, "%.2f", 7.5);
  // Without this check the test could pass under a locale that writes a point anyway, and would
  // prove nothing.
  ASSERT_STREQ(printed, "7,50");  // the locale really writes a comma

  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"({"segments":[]})")});
  const ApiServer s = server();
  const std::vector<std::string> words = {"Zürich"};
  const std::vector<std::string> packs = {"recht", "bau"};
  const std::vector<std::string> none;
  struct Case {
    TranscribePart part;
    NamedData parts;
  };
  // The overlap has two decimals and is rounded: 7.5 becomes 7.50 and 2.996 becomes 3.00. The
  // batch number must survive up to 4294967295, the largest 32-bit unsigned value, without turning
  // negative. Unlike in a dictation, an empty recording id is still sent as an empty part.
  const Case cases[] = {
      {{"meet-1", "de-CH", words, packs, 7.5, {}, 12},
       {{"recordingId", "meet-1"},
        {"batch", "12"},
        {"lang", "de-CH"},
        {"overlapSeconds", "7.50"},
        {"words", R"(["Zürich"])"},
        {"domains", R"(["recht","bau"])"}}},
      {{"", "", none, none, 0, {}, 0},
       {{"recordingId", ""},
        {"batch", "0"},
        {"lang", ""},
        {"overlapSeconds", "0.00"},
        {"words", "[]"},
        {"domains", "[]"}}},
      {{"m", "en", none, none, 12, {}, 4294967295u},
       {{"recordingId", "m"},
        {"batch", "4294967295"},
        {"lang", "en"},
        {"overlapSeconds", "12.00"},
        {"words", "[]"},
        {"domains", "[]"}}},
      {{"m", "en", none, none, 2.996, {}, 1},
       {{"recordingId", "m"},
        {"batch", "1"},
        {"lang", "en"},
        {"overlapSeconds", "3.00"},
        {"words", "[]"},
        {"domains", "[]"}}},
  };
  for (const auto& c : cases) {
    // The second part is the batch number, which differs from row to row and so identifies the
    // failing one.
    SCOPED_TRACE(c.parts[1].second);
    auto result = run(s.transcribe_meeting_part(upload(), c.part));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->empty());
    const auto request = last("/v1/meeting/transcribe");
    EXPECT_EQ(request.header("Authorization"), "Bearer mine.tok-mine");
    EXPECT_EQ(text_parts(request), c.parts);
  }
}

TEST_F(ServerTest, MeetingPartCleansEverySegmentAndKeepsThemAll) {
  records::Settings settings;
  settings.fixups = "zueri => Zürich";
  // Set to show that snippets are not applied to meetings: the last segment keeps its "mfg".
  settings.snippets = {{"mfg", "Mit freundlichen Grüssen"}};
  // The raw string needs a delimiter of its own, because the texts contain a closing bracket
  // followed by a quote, which would end a plain one.
  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"js({"segments":[
                  {"speaker":"B","start":0.5,"end":2.25,"text":"Grüezi  zueri\n(Lachen)"},
                  {"speaker":"A","start":2.25,"end":3,"text":"[MUSIC] (applaus)"},
                  {"speaker":"B","start":3,"end":4,"text":"mfg"}]})js")});
  const std::vector<std::string> none;
  // A leading space and a trailing slash show that the node is trimmed for meeting parts too.
  const std::string node = " " + fake.base_url() + "/";
  auto result = run(server(settings).transcribe_meeting_part(
      upload(), TranscribePart{"m", "de", none, none, 5, node, 1}));
  ASSERT_TRUE(result) << result.error().text();
  // The second segment is nothing but noise and ends up with an empty text, yet it stays in the
  // list with its speaker and times. In the first one the double space and the line break are
  // tidied, "(Lachen)" is removed and the spelling rule is applied.
  EXPECT_EQ(*result,
            (std::vector<Seg>{
                {"B", 0.5, 2.25, "Grüezi Zürich"}, {"A", 2.25, 3, ""}, {"B", 3, 4, "mfg"}}));
}

TEST_F(ServerTest, MeetingPartFailuresNameTheServerItWentTo) {
  const ApiServer s = server();
  const std::vector<std::string> none;
  // A null in place of the list is not read as an empty list. The reply counts as unusable and is
  // reported as a failed connection.
  fake.script("POST", "/v1/meeting/transcribe", {Reply::json(200, R"({"segments":null})")});
  auto base =
      run(s.transcribe_meeting_part(upload(), TranscribePart{"m", "de", none, none, 0, {}, 0}));
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), ApiError::temporary(kNoConnection));
  // The same call sent to a node that refuses the connection must speak of the Swiss server
  // instead.
  auto node = run(s.transcribe_meeting_part(
      upload(), TranscribePart{"m", "de", none, none, 0, "http://127.0.0.1:1", 0}));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), ApiError::temporary(kNoSwissConnection));
}

// ------------------------------------------------------------ protocol

TEST_F(ServerTest, SummaryBodyHasItsMembersInKeyOrderWithTheTemplateOnlyWhenGiven) {
  const std::string reply =
      R"({"title":"Sitzung","summary":"Kurz","decisions":["a"],"todos":[],"questions":[],)"
      R"("names":[{"speaker":"Sprecher 1","name":"Anna","confidence":0.75}],"template":"t1",)"
      R"("sections":[{"title":"Traktanden","items":["x"]}]})";
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, reply)});
  // The expected value comes from the records parser, so this test covers handing the reply
  // through, while the parsing rules are not its subject.
  auto expected = records::parse_summary_json(reply);
  ASSERT_TRUE(expected);
  const ApiServer s = server();
  const std::string transcript = "Sprecher 1: Grüezi \"alle\"\nSprecher 2: Hallo";
  struct Case {
    std::optional<std::string> template_id;
    std::string body;
  };
  // The keys stand in alphabetical order, which puts template between recordingId and transcript.
  // An empty template is still sent as "", and the member is left out only when no value is given.
  // Quotes and line breaks of the transcript must arrive escaped.
  const Case cases[] = {
      {std::nullopt,
       R"({"lang":"de-CH","recordingId":"meet-1","transcript":"Sprecher 1: Grüezi \"alle\"\nSprecher 2: Hallo"})"},
      {"",
       R"({"lang":"de-CH","recordingId":"meet-1","template":"","transcript":"Sprecher 1: Grüezi \"alle\"\nSprecher 2: Hallo"})"},
      {"verwaltungsrat",
       R"({"lang":"de-CH","recordingId":"meet-1","template":"verwaltungsrat","transcript":"Sprecher 1: Grüezi \"alle\"\nSprecher 2: Hallo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_id.value_or("(none)"));
    auto result =
        run(s.summarize_meeting(transcript, "de-CH", "meet-1", std::nullopt, c.template_id));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, *expected);
    const auto request = last("/v1/meeting/summary");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer mine.tok-mine");
    // Compares the raw text and not parsed JSON, so a change in key order or spacing fails as
    // well.
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(ServerTest, SummaryGoesToTheNodeAndRefusesAReplyThatIsNoSummary) {
  const ApiServer s = server();
  // The title is a number, so the reply is valid JSON but no summary.
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, R"({"title":42})")});
  auto via_node =
      run(s.summarize_meeting("t", "de", "r", " " + fake.base_url() + "//", std::nullopt));
  ASSERT_FALSE(via_node);
  EXPECT_EQ(via_node.error(), ApiError::temporary(kNoSwissConnection));
  // The request did reach the service through the trimmed node, so the error above comes from the
  // unusable reply and not from a failed connection.
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);

  // With an empty body there is no message to pass on, so the fixed text for an unavailable
  // service is expected.
  fake.script("POST", "/v1/meeting/summary", {Reply::json(503, "")});
  auto via_base = run(s.summarize_meeting("t", "de", "r", std::nullopt, std::nullopt));
  ASSERT_FALSE(via_base);
  EXPECT_EQ(via_base.error(), ApiError::temporary(records::kServiceUnavailable));
}

TEST_F(ServerTest, ProtocolTemplatePrefersTheUsersOwnThenTheTeams) {
  using Text = std::optional<std::string>;
  struct Case {
    std::string own;
    Text team;
    Text result;
  };
  // An empty own template counts as not set and gives way to the team's. An empty team value is
  // passed on as an empty string, which stays distinct from having no template at all.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},     {"", "", ""},
      {"", "team-vorlage", "team-vorlage"}, {"eigene", "team-vorlage", "eigene"},
      {"eigene", std::nullopt, "eigene"},
  };
  for (const auto& c : cases) {
    records::Settings settings;
    settings.meetingTemplate = c.own;
    // A new server is built for each row, since the settings and the team's template are handed
    // over when it is created.
    EXPECT_EQ(server(settings, c.team).protocol_template(), c.result)
        << c.own << "/" << c.team.value_or("none");
  }
}

}  // namespace
}  // namespace palvorin::service
