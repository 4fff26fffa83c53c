// The updater against a feed on loopback: the check, the download with its
// signature and limits, the installation on a copy in a temporary folder,
// and a small program that updates and restarts itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_service.hpp"
#include "platform/minisign_signer.hpp"
#include "platform/updater.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using testing::MinisignSigner;

constexpr char kFeedPath[] = "/download/linux.json";

// The arguments are pasted in without escaping, so a quote or backslash in them would break the
// JSON.
std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Neu","pub_date":"2025-01-01T00:00:00Z",)" +
         R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature +
         R"("}}})";
}

// Answers every connection with a head that promises `promised` bytes, sends
// `sent` of them and then nothing more until it goes.
class TrickleServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread
  // starts last, when the socket already listens and the port is known, so a client may connect as
  // soon as the constructor returns.
  TrickleServer(std::size_t promised, std::size_t sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, promised, sent] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits in steps of 50 ms so that the loop sees stop_ soon; a blocking accept would keep
        // the destructor's join waiting for a client that never comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Kept open until the destructor runs. Closing it here would end the transfer early, and
        // the client would see a cut connection instead of a stall.
        clients_.push_back(c);
        char request[4096];
        (void)!::recv(c, request, sizeof request, 0);
        // With 1,000,000 promised and 3000 sent, the client goes on waiting for 997,000 bytes.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(promised) +
                                 "\r\nContent-Type: application/octet-stream\r\n\r\n";
        const std::string reply = head + std::string(sent, 'x');
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~TrickleServer() {
    // The thread uses the sockets and clients_ until it is joined, so nothing may be closed before
    // that. This order is also why clients_ needs no lock.
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/palvorin"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so scripted replies, request counts, keys and the
// folder never carry over from one test to the next.
struct UpdaterTest : ::testing::Test {
  fakes::FakeService fake;
  MinisignSigner signer;
  testing::TempDir dir;

  // Returned by value: a test changes its own copy and hands that to updater(s), and the next call
  // starts from the defaults again.
  UpdaterSettings settings() const {
    return UpdaterSettings{fake.base_url() + kFeedPath, signer.public_key(), "1.3.10",
                           dir.path() / "palvorin"};
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller gets a null pointer.
  std::unique_ptr<Updater> updater(const UpdaterSettings& s) {
    auto made = make_updater(s);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  std::unique_ptr<Updater> updater() { return updater(settings()); }
  // The feed offers `version` at the fake's "/files/palvorin".
  void offer(const std::string& version, const std::string& signature = "c2ln") {
    fake.script(
        "GET", kFeedPath,
        {Reply::json(200, feed_json(version, fake.base_url() + "/files/palvorin", signature))});
  }
  // The path must stay the one that offer() writes into the feed, or the download would ask for
  // something nobody scripted.
  void serve(const std::string& bytes) {
    fake.script("GET", "/files/palvorin", {Reply::text(200, bytes, "application/octet-stream")});
  }
};

TEST_F(UpdaterTest, TheCheckOffersOnlyANewerVersion) {
  auto u = updater();
  // The running version is 1.3.10 as well. That is a successful check with an empty offer, not an
  // error, hence the two separate tests of the result.
  offer("1.3.10");
  const auto same = u->check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  // The leading v does not stop the comparison, and it stays in the version that is handed on. The
  // download later compares that text with the signed comment, so it must not be normalised.
  offer("v1.3.11");
  const auto newer = u->check();
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "v1.3.11");
  EXPECT_EQ((*newer)->url, fake.base_url() + "/files/palvorin");
  EXPECT_EQ((*newer)->notes, "Neu");
  // Each check asks the feed anew, even through the same updater.
  EXPECT_EQ(fake.count("GET", kFeedPath), 2u);
}

TEST_F(UpdaterTest, AFeedThatIsNotThereOrNotAFeedIsAnError) {
  const std::string moved = fake.base_url() + "/elsewhere.json";
  fake.script("GET", "/elsewhere.json",
              {Reply::json(200, feed_json("9.0.0", "https://x", "c2ln"))});
  // The redirect leads to a valid feed that offers 9.0.0. If it were followed, the check would
  // succeed and the target would be counted, so the test notices in two ways.
  auto redirect = Reply::status_only(302);
  redirect.headers = {{"Location", moved}};
  // Each error is matched by a fragment, so that a case cannot pass by failing for another reason.
  // The oversized feed, for example, must fail on its size and not on the missing version in its
  // "{}".
  const struct {
    const char* what;
    Reply reply;
    const char* error;
  } cases[] = {
      {"server error", Reply::status_only(500), "HTTP 500"},
      {"not found", Reply::status_only(404), "HTTP 404"},
      {"a redirect, not followed", redirect, "HTTP 302"},
      {"a page, not a feed", Reply::text(200, "<html></html>", "text/html"), "kein JSON-Objekt"},
      {"a feed without signature", Reply::json(200, R"({"version":"2.0.0","url":"https://x"})"),
       "keine Signatur"},
      {"an oversized feed", Reply::json(200, std::string(2 * 1024 * 1024, ' ') + "{}"), "mehr als"},
  };
  auto u = updater();
  for (const auto& c : cases) {
    fake.script("GET", kFeedPath, {c.reply});
    const auto result = u->check();
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
  }
  EXPECT_EQ(fake.count("GET", "/elsewhere.json"), 0u);
}

TEST_F(UpdaterTest, NoUpdaterForARefusedAddressABadKeyOrVersion) {
  auto s = settings();
  // Plain http is refused for this host, while the loopback address of the trickle server is
  // accepted with it.
  s.feed = "http://updates.invalid/download/linux.json";
  auto made = make_updater(s);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("Adresse abgelehnt"), std::string::npos) << made.error();
  s = settings();
  // Four characters are one whole base64 group, so the rest still decodes, only to a key that is
  // three bytes short.
  s.public_key = s.public_key.substr(4);
  EXPECT_FALSE(make_updater(s));
  s = settings();
  s.current_version = "1.3";
  EXPECT_FALSE(make_updater(s));
  // The refusals come from make_updater itself, before anything is sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(UpdaterTest, TheDownloadIsGivenOnlyWithAValidSignature) {
  // The bytes have to be a real program for this machine, because the download refuses anything
  // else even when its signature is valid.
  const std::string bytes = testing::read_all(UPDATE_HELPER_NEW);
  serve(bytes);
  auto u = updater();
  offer("1.4.0", signer.sign_as(bytes, "palvorin 1.4.0 linux-x86_64"));
  // The outer value() is the result of the check, the inner one the offer in it. Either throws
  // when it is empty, which fails the test here.
  auto offered = u->check().value().value();
  const auto got = u->download(offered);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes);

  // Same bytes and same signed comment, so the key is the only difference.
  MinisignSigner stranger;
  offered.signature = stranger.sign_as(bytes, "palvorin 1.4.0 linux-x86_64");
  const auto foreign = u->download(offered);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("anderen Schlüssel"), std::string::npos) << foreign.error();

  offered.signature = signer.sign_as(bytes, "palvorin 1.4.0 linux-x86_64");
  // The signature is again the right one, but for the whole file, while only the first 4000 bytes
  // are served.
  serve(bytes.substr(0, 4000));
  const auto cut = u->download(offered);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("passt nicht"), std::string::npos) << cut.error();
}

// The signed comment ties the file to the version the feed offers, exactly
// as the feed writes it, and to this platform: a feed that offers an older
// signed build as a newer one, or one for another machine, gets nothing in.
TEST_F(UpdaterTest, OnlyAFileSignedForTheOfferedVersionAndThisPlatformIsGiven) {
  const std::string bytes = testing::read_all(UPDATE_HELPER_NEW);
  serve(bytes);
  auto u = updater();
  // Signs the bytes afresh with the given comment, so key and content match in every case and only
  // the comment can decide. The offer is built by hand; no feed is asked.
  const auto download = [&](const std::string& offered, const std::string& trusted) {
    return u->download(UpdateOffer{offered, "", "", fake.base_url() + "/files/palvorin",
                                   signer.sign_as(bytes, trusted)});
  };
  // The comparison is exact: one trailing space, a capital P or a v on only one of the two sides
  // is enough to be refused.
  const struct {
    const char* offered;
    const char* trusted;
  } refused[] = {
      {"1.4.0", "palvorin 1.3.9 linux-x86_64"},  // an older build offered as 1.4.0
      {"1.4.0", "palvorin 1.4.0 linux-aarch64"},
      {"1.4.0", ""},
      {"1.4.0", "timestamp:1700000000\tfile:palvorin"},  // the tool's own comment
      {"1.4.0", "palvorin 1.4.0"},
      {"1.4.0", "palvorin 1.4.0 linux-x86_64 "},
      {"1.4.0", "Palvorin 1.4.0 linux-x86_64"},
      {"1.4.0", "palvorin v1.4.0 linux-x86_64"},
      {"v1.4.0", "palvorin 1.4.0 linux-x86_64"},
      {"1.4.0+b7", "palvorin 1.4.0 linux-x86_64"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.offered) + " / " + c.trusted);
    const auto result = download(c.offered, c.trusted);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("nicht für diese Version und diesen Computer signiert"),
              std::string::npos)
        << result.error();
  }
  // The counterpart to the list above: the comment repeats the offered text unchanged, so "v1.4.0"
  // needs "palvorin v1.4.0 linux-x86_64".
  for (const std::string offered : {"1.4.0", "v1.4.0", "2.0.0-rc.1+b7"}) {
    const auto result = download(offered, "palvorin " + offered + " linux-x86_64");
    ASSERT_TRUE(result) << offered << ": " << result.error();
    EXPECT_EQ(*result, bytes);
  }
}

// A build signed as the project signs its releases, with the tool itself.
TEST_F(UpdaterTest, ABuildSignedByTheToolWithItsVersionIsGiven) {
  const std::string bytes = testing::read_all(UPDATE_HELPER_NEW);
  const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec",
                 file = dir.path() / "palvorin";
  testing::write_all(file, bytes);
  // The order matters: the first run creates the key pair, without a password so that nothing
  // prompts, and the second signs with it. The text after -t becomes the signed comment.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-G", "-W", "-p", pub.string(), "-s", sec.string()},
        std::vector<std::string>{"-S", "-s", sec.string(), "-t", "palvorin 1.4.0 linux-x86_64",
                                 "-m", file.string()}}) {
    testing::ChildProcess tool("/usr/bin/minisign", args, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(tool.wait(30s), 0) << tool.out() << tool.err();
  }
  auto s = settings();
  // The tool writes its key and signature as small text files; the settings and the offer carry
  // each whole file in base64.
  s.public_key = testing::base64(testing::read_all(pub));
  auto u = updater(s);
  serve(bytes);
  const auto result =
      u->download(UpdateOffer{"1.4.0", "", "", fake.base_url() + "/files/palvorin",
                              testing::base64(testing::read_all(dir.path() / "palvorin.minisig"))});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, bytes);
}

// A signed file that the installation would refuse is never given, so it
// never becomes the waiting update.
TEST_F(UpdaterTest, ASignedFileThatIsNoProgramOfThisMachineIsNotGiven) {
  std::string foreign = testing::read_all(UPDATE_HELPER_NEW);
  // The low byte of the field is 0x3E for x86-64 and becomes 0x7E, another machine. The rest of
  // the file stays a well-formed program.
  foreign[18] = static_cast<char>(foreign[18] ^ 0x40);  // e_machine
  auto u = updater();
  // The script is padded past 100 bytes so that it is not refused merely for being short. All
  // three are signed correctly, so the signature cannot be the reason.
  for (const std::string& bytes :
       {std::string("#!/bin/sh\necho neu\n") + std::string(100, '#'), foreign, std::string()}) {
    serve(bytes);
    const auto result =
        u->download(UpdateOffer{"1.4.0", "", "", fake.base_url() + "/files/palvorin",
                                signer.sign_as(bytes, "palvorin 1.4.0 linux-x86_64")});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("kein Programm für diesen Computer"), std::string::npos)
        << result.error();
  }
}

TEST_F(UpdaterTest, ADownloadFromARefusedAddressIsNeverRequested) {
  auto u = updater();
  const auto port = std::to_string(fake.port());
  // A host that is not loopback, a scheme that is not http, and no scheme at all. The last two
  // point at the fake's own port, so an attempt there could show up in its request list.
  for (const std::string& url :
       {"http://updates.invalid:" + port + "/files/palvorin",
        "ftp://127.0.0.1:" + port + "/files/palvorin", "127.0.0.1:" + port + "/files/palvorin"}) {
    const auto result = u->download(UpdateOffer{"1.4.0", "", "", url, "c2ln"});
    ASSERT_FALSE(result) << url;
    EXPECT_NE(result.error().find("Adresse abgelehnt"), std::string::npos) << result.error();
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(UpdaterTest, ADownloadOverTheCapEnds) {
  auto s = settings();
  // The body has 5000 bytes, five times the cap. The error must name the cap, so the transfer ends
  // on its size and not on the signature.
  s.limits.max_download_bytes = 1000;
  auto u = updater(s);
  const std::string bytes(5000, 'b');
  serve(bytes);
  const auto result = u->download(
      UpdateOffer{"1.4.0", "", "", fake.base_url() + "/files/palvorin", signer.sign(bytes)});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("mehr als 1000 Bytes"), std::string::npos) << result.error();
}

// The limits are shortened here; their defaults are the unit test's.
TEST_F(UpdaterTest, AStalledFeedEndsWithinItsTime) {
  auto s = settings();
  s.limits.feed_timeout = 1500ms;
  auto u = updater(s);
  fake.script("GET", kFeedPath, {Reply::json(200, feed_json("2.0.0", "https://x", "c2ln")).held()});
  const auto start = std::chrono::steady_clock::now();
  const auto result = u->check();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Zeitüberschreitung"), std::string::npos) << result.error();
  // The lower bound shows that the 1.5 s limit really ran out; a connection that failed at once
  // would also give an error. The 100 ms below it allow for timer rounding.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);
}

TEST_F(UpdaterTest, AStalledDownloadEndsWithinItsTime) {
  auto s = settings();
  // Limits the time without progress, not the whole download.
  s.limits.stall_time = 2s;
  auto u = updater(s);
  TrickleServer trickle(1'000'000, 3000);
  fake.script("GET", "/files/palvorin", {Reply::text(200, "x", "application/octet-stream").held()});
  // Two kinds of stall: a reply that is held back, and a body that stops after 3000 bytes. The
  // signature plays no part, as neither download completes.
  for (const std::string& url : {fake.base_url() + "/files/palvorin", trickle.url()}) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = u->download(UpdateOffer{"1.4.0", "", "", url, "c2ln"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << url;
    EXPECT_NE(result.error().find("Zeitüberschreitung"), std::string::npos) << result.error();
    // libcurl measures the speed over the last few seconds, so bytes that
    // came before the stall count a little longer.
    EXPECT_GE(took, 1900ms) << url;
    EXPECT_LT(took, 10s) << url;
  }
  fake.release();
}

std::string helper_bytes(const char* path) {
  return testing::read_all(path);
}

struct InstallTest : UpdaterTest {
  fs::path program() const { return dir.path() / "app" / "palvorin"; }
  // The program lies alone in its folder, so the tests can list the folder and find any temporary
  // file left behind. Mode 0750 differs from the usual defaults, which makes a lost mode visible.
  void SetUp() override {
    fs::create_directories(program().parent_path());
    testing::write_all(program(), "the old program");
    fs::permissions(program(), fs::perms(0750));
  }
  // The inherited settings name a file directly in the temporary folder; the installation needs
  // the one that SetUp wrote.
  UpdaterSettings install_settings() const {
    auto s = settings();
    s.program = program();
    return s;
  }
};

TEST_F(InstallTest, TheNewFileReplacesTheOldAtOnceAndKeepsItsMode) {
  const std::string bytes = helper_bytes(UPDATE_HELPER_NEW);
  struct stat before {};
  ASSERT_EQ(::stat(program().c_str(), &before), 0);
  // A reader of the old file (as the running program is) keeps reading it.
  std::ifstream old_reader(program(), std::ios::binary);
  auto u = updater(install_settings());
  // The offer is empty, so the outcome rests on the bytes alone.
  const auto installed = u->install(UpdateOffer{}, bytes);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(testing::read_all(program()), bytes);
  EXPECT_EQ(testing::mode_of(program()), 0750u);
  struct stat after {};
  ASSERT_EQ(::stat(program().c_str(), &after), 0);
  // A rename puts another inode at the path, while writing in place would keep the old one. The
  // open reader also holds on to the old inode, so its number cannot be given out again.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not renamed over";
  std::string old_content;
  std::getline(old_reader, old_content);
  EXPECT_EQ(old_content, "the old program");
  EXPECT_EQ(testing::names_in(program().parent_path()), std::vector<std::string>{"palvorin"});
}

TEST_F(InstallTest, WhatIsNoExecutableOfThisMachineLeavesTheOldFile) {
  std::string foreign = helper_bytes(UPDATE_HELPER_NEW);
  foreign[18] = static_cast<char>(foreign[18] ^ 0x40);  // e_machine
  // None of these may touch the old file, and none may leave a temporary file beside it; both are
  // checked after each case.
  const std::string cases[] = {"#!/bin/sh\nrm -rf ~\n" + std::string(100, '#'), foreign, ""};
  auto u = updater(install_settings());
  for (const auto& bytes : cases) {
    const auto result = u->install(UpdateOffer{}, bytes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("kein Programm für diesen Computer"), std::string::npos)
        << result.error();
    EXPECT_EQ(testing::read_all(program()), "the old program");
    EXPECT_EQ(testing::names_in(program().parent_path()), std::vector<std::string>{"palvorin"});
  }
}

// A program the user may not write, as when it is installed for the whole
// system: run by root, the installation runs as the user nobody.
TEST_F(InstallTest, AProgramTheUserMayNotReplaceStaysAsItWas) {
  const std::string bytes = helper_bytes(UPDATE_HELPER_NEW);
  const fs::path file = dir.path() / "new";
  testing::write_all(file, bytes);
  // The helper may run as nobody, who must be able to pass through this folder to reach the
  // program and the new file.
  fs::permissions(dir.path(), fs::perms(0755));
  const bool root = ::getuid() == 0;
  struct Case {
    const char* what;
    mode_t folder_mode;
    bool file_of_user;  // the program file belongs to the installing user
  };
  // In the first case the file is the user's own but the folder takes no new entries, which a
  // rename needs. In the second, which runs only as root, folder and file both belong to root, so
  // nobody may write neither.
  for (const Case c :
       {Case{"a read-only folder", 0555, true}, Case{"a file of another user", 0755, false}}) {
    SCOPED_TRACE(c.what);
    if (!root && !c.file_of_user) continue;  // a user cannot give files away
    fs::permissions(program(), fs::perms(0755));
    if (root) {
      // 65534 is the user id the helper switches to when it is called with "nobody".
      const uid_t owner = c.file_of_user ? 65534 : 0;
      ASSERT_EQ(::chown(program().c_str(), owner, owner), 0);
    }
    ::chmod(program().parent_path().c_str(), c.folder_mode);
    std::vector<std::string> args{"install", program().string(), file.string()};
    if (root) args.push_back("nobody");
    testing::ChildProcess p(UPDATE_HELPER_NEW, args, {{"UPDATE_HELPER_KEY", signer.public_key()}});
    // The helper ends with code 3 after printing its error, so a crash or a successful
    // installation gives a different code.
    EXPECT_EQ(p.wait(20s), 3) << p.out() << p.err();
    EXPECT_NE(p.out().find("lässt sich nicht ersetzen"), std::string::npos) << p.out();
    ::chmod(program().parent_path().c_str(), 0755);
    EXPECT_EQ(testing::read_all(program()), "the old program");
    EXPECT_EQ(testing::names_in(program().parent_path()), std::vector<std::string>{"palvorin"});
  }
}

// A separator at the end adds no empty part: "a\nb\n" gives two. An empty text gives an empty
// list, so a run with no extra descriptors has nothing to compare below.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, at);) out.push_back(part);
  return out;
}

TEST_F(UpdaterTest, AProgramUpdatesAndRestartsItselfInTheSameProcess) {
  const fs::path app = dir.path() / "app" / "helper";
  fs::create_directories(app.parent_path());
  // The helper replaces its own file, so it runs from a copy and the built one stays as it is for
  // other tests.
  fs::copy_file(UPDATE_HELPER_OLD, app);
  fs::permissions(app, fs::perms(0750));
  const fs::path instance = dir.path() / "run";
  fs::create_directories(instance);
  fs::permissions(instance, fs::perms::owner_all);
  const std::string bytes = helper_bytes(UPDATE_HELPER_NEW);
  serve(bytes);
  offer("2.0.0", signer.sign_as(bytes, "palvorin 2.0.0 linux-x86_64"));

  // The helper has to fill in the target as "linux" to arrive at kFeedPath, where the offer is
  // scripted. The argument with a space shows whether arguments survive the restart unsplit.
  testing::ChildProcess p(app, {"run", "eins", "zwei drei"},
                          {{"PALVORIN_UPDATE_FEED", fake.base_url() + "/download/{{target}}.json"},
                           {"UPDATE_HELPER_KEY", signer.public_key()},
                           {"UPDATE_HELPER_INSTANCE", instance.string()}});
  // The restart keeps the process, so this one wait covers both runs and the exit code is that of
  // the new version.
  ASSERT_EQ(p.wait(60s), 0) << p.out() << p.err();

  const std::string pid = std::to_string(p.pid());
  const std::string args = app.string() + "|run|eins|zwei drei";
  const auto out = split(p.out(), '\n');
  // Five lines from each version. The old run ends with its exit hooks, and the new one begins at
  // index 5.
  ASSERT_EQ(out.size(), 10u) << p.out() << p.err();
  EXPECT_EQ(out[0], "start version=1.0.0 pid=" + pid + " args=" + args);
  ASSERT_TRUE(out[1].starts_with("leaked fd=")) << out[1];
  const std::string leaked = out[1].substr(10);
  EXPECT_EQ(out[2], "offer 2.0.0");
  EXPECT_EQ(out[3], "installed");
  EXPECT_EQ(out[4], "exit hooks");
  // The same process id and the same arguments, program path included, under the new version
  // number.
  EXPECT_EQ(out[5], "start version=2.0.0 pid=" + pid + " args=" + args);
  ASSERT_TRUE(out[6].starts_with("fds=")) << out[6];
  for (const auto& fd : split(out[6].substr(4), ','))
    EXPECT_NE(fd, leaked) << "a descriptor reached the new run: " << out[6];
  // The old run made its files private; the new run starts with the mask
  // the old one was started with (this test's), not with that.
  const mode_t ours = ::umask(0);
  ::umask(ours);
  char mask[16];
  std::snprintf(mask, sizeof mask, "mask=%04o", static_cast<unsigned>(ours));
  // The old run sets its mask to 077. If this test ran with that mask too, a mask that was
  // restored and one that was not would look the same.
  ASSERT_NE(ours, 077u);
  EXPECT_EQ(out[7], mask);
  // A variable the old run set for itself alone stays behind; the rest of
  // the environment (the instance folder) goes along.
  EXPECT_EQ(out[8], "own variable left behind");
  // The old run held the instance until the restart. Had its lock or socket survived into the new
  // run, this claim could not have won.
  EXPECT_EQ(out[9], "claimed");

  EXPECT_EQ(testing::read_all(app), bytes);
  EXPECT_EQ(testing::mode_of(app), 0750u);
  // Only the old version asks the feed; the new one reports and ends, so a second request would
  // mean that the update had started over.
  EXPECT_EQ(fake.count("GET", kFeedPath), 1u);
}

}  // namespace
}  // namespace palvorin::platform
