// The updater on Linux: the feed and the download over libcurl with limits
// of our own, and the installation as an atomic replacement of the program
// file.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/minisign.hpp"
#include "platform/updater.hpp"

namespace palvorin::platform {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// The ELF machine number that check_executable() demands. On any other processor type neither
// branch defines it, so the build stops where it is used.
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#endif

// Both names open the error texts, so a user can tell a failed check for updates from a failed
// download.
constexpr std::string_view kFeed = "Update-Feed";
constexpr std::string_view kDownload = "Update-Download";

// The static local runs curl_global_init() once for the process, even when two threads arrive
// together. A failure is remembered as well, so later requests are refused without a second try.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Changes ASCII letters only and ignores the locale, so schemes and host names compare the same on
// each system.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// Shared by fetch() and make_updater(), so a refused address reads the same wherever it is caught.
std::string refused_address(std::string_view what, std::string_view url) {
  return std::string(what) +
         ": Adresse abgelehnt (nur https, http nur zu diesem Computer): " + std::string(url);
}

struct Address {
  std::string scheme;
  std::string host;
};

std::optional<Address> parse_address(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  Address address;
  // Each pair ties a URL part to the member that receives it; a URL missing either part is refused
  // as a whole.
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &address.scheme}, std::pair{CURLUPART_HOST, &address.host}}) {
    // libcurl allocates the text, so it is copied first and then given back with curl_free().
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
    *out = lower(value);
    curl_free(value);
  }
  return address;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// What one request may take and how long it may wait.
struct Fetch {
  std::string_view what;  // names the request in error texts
  std::size_t max_bytes;
  std::optional<std::chrono::milliseconds> timeout;            // the whole request
  std::optional<std::pair<long, std::chrono::seconds>> stall;  // bytes a second, for so long
};

// What on_body() gathers during one transfer. The flag lets fetch() tell a body above the limit
// from other write errors, since libcurl reports both with the same code.
struct Body {
  std::string bytes;
  std::size_t max_bytes;
  bool too_large = false;
};

// libcurl calls this for each piece that arrives. The size is tested before appending, so the body
// never grows past its limit: with a limit of 100 and 90 bytes held, a piece of 16 would make 106
// and is refused.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// One GET without redirects; the body of a 200 reply, anything else an error.
std::expected<std::string, std::string> fetch(const std::string& url, const Fetch& fetch,
                                              const UpdateLimits& limits) {
  const std::string what(fetch.what);
  // Tested for each request and not just at set-up, because the download address comes from the
  // feed and not from the settings.
  if (!update_address_allowed(url)) return std::unexpected(refused_address(what, url));
  if (!curl_ready()) return std::unexpected(std::string("libcurl lässt sich nicht einrichten."));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("libcurl lässt sich nicht einrichten."));
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> error{};
  Body body{{}, fetch.max_bytes};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would lead to an address that update_address_allowed() has not seen. It is not
  // followed, so a 301 ends below as a status other than 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Ends the transfer early when the server announces too large a size. A reply without a stated
  // length is caught by on_body() instead.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch.max_bytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  if (fetch.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(fetch.timeout->count()));
  if (fetch.stall) {
    // The two options work as a pair: with 1000 bytes and 30 seconds, a transfer that stays below
    // 1000 bytes a second for 30 seconds ends as a timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, fetch.stall->first);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(fetch.stall->second.count()));
  }

  const CURLcode code = curl_easy_perform(h);
  // Must come before the general error test: the 0 from on_body() reaches us as a plain write
  // error and would otherwise be reported as a failed transfer.
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(what + ": mehr als " + std::to_string(fetch.max_bytes) + " Bytes.");
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    // The buffer was zeroed, so an empty first byte means libcurl had no details to add.
    if (error[0] != '\0') detail += std::string(" (") + error.data() + ")";
    if (code == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(what + ": Zeitüberschreitung: " + detail);
    return std::unexpected(what + " fehlgeschlagen: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 or 500 as a finished transfer, so the status decides here, and the body
  // of such a reply is thrown away.
  if (status != 200)
    return std::unexpected(what + ": der Server antwortete mit HTTP " + std::to_string(status) +
                           ".");
  // A member is not moved on return by itself; without the move a whole download would be copied.
  return std::move(body.bytes);
}

// Owns one descriptor and cannot be copied, so it is closed once. close() leaves -1 behind, which
// keeps the destructor from closing a number the system may have given out again.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and tells whether the close succeeded.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// write() may take less than it is offered: of 10000 bytes it may take 4096, and the loop goes on
// with the remaining 5904. A signal only repeats the call, while a result of 0 counts as failure
// so that the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `bytes` beside `program` and renames them over it, so that the path
// names either the old or the new file whatever happens. The running process
// keeps its image: the old file lives on until it ends.
std::expected<void, std::string> replace_program(const fs::path& program, std::string_view bytes) {
  const std::string cannot = "Das Programm " + program.string() + " lässt sich nicht ersetzen: ";
  if (program.empty())
    return std::unexpected(std::string("Der Pfad des laufenden Programms ist unbekannt."));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(cannot + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(cannot + "keine gewöhnliche Datei.");
  // A program the user may not write (installed for the whole system) stays.
  if (::access(program.c_str(), W_OK) != 0) return std::unexpected(cannot + errno_text(errno));

  const fs::path folder = program.parent_path();
  // The new file lies in the program's own folder because rename() works only within one file
  // system. mkostemp() writes the final name into this string, which the later steps then use.
  std::string temp = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(cannot + errno_text(errno));
  // Takes the error as a value, since unlink() may change errno before the text is built.
  const auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(cannot + errno_text(error));
  };
  // The permission bits stay; set-user and set-group bits are not carried over.
  if (!write_all(fd.get(), bytes) || ::fchmod(fd.get(), st.st_mode & 0777) != 0 ||
      ::fsync(fd.get()) != 0 || !fd.close())
    return fail(errno);
  // Comes after fsync() and close(): renaming first could leave an incomplete file under the
  // program's name if the machine stopped in between.
  if (::rename(temp.c_str(), program.c_str()) != 0) return fail(errno);
  // The rename lasts once the folder is on disk; failing that, it still happened.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

// Carries out an update in three calls: check() yields an offer, download() turns it into verified
// bytes, and install() puts those in place. Nothing is remembered between the calls, so the caller
// passes the offer and the bytes on.
class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(UpdaterSettings settings, MinisignKey key, Version running)
      : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}

  // Three outcomes: an error when the feed cannot be fetched or read, an empty optional when it
  // offers nothing newer than the running version, and otherwise the offer.
  std::expected<std::optional<UpdateOffer>, std::string> check() override {
    const UpdateLimits& l = settings_.limits;
    auto feed =
        fetch(settings_.feed, Fetch{kFeed, l.max_feed_bytes, l.feed_timeout, std::nullopt}, l);
    if (!feed) return std::unexpected(std::move(feed.error()));
    auto offer = parse_update_feed(*feed);
    if (!offer) return std::unexpected(std::move(offer.error()));
    // The result of parse_version() is used without a test, so this line relies on
    // parse_update_feed() accepting only versions that parse.
    if (!newer_version(*parse_version(offer->version), running_)) return std::nullopt;
    return std::move(*offer);
  }

  std::expected<std::string, std::string> download(const UpdateOffer& offer) override {
    const UpdateLimits& l = settings_.limits;
    // No limit on the whole time, because a large file on a slow line may need long; the stall
    // limit ends a transfer that hardly moves.
    auto bytes = fetch(offer.url,
                       Fetch{kDownload, l.max_download_bytes, std::nullopt,
                             std::pair{l.stall_bytes_per_second, l.stall_time}},
                       l);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Nothing of an update is kept before its signature holds, names the
    // offered version and this platform, and the file would be installed.
    auto comment = verify_minisign(key_, offer.signature, *bytes);
    if (!comment) return std::unexpected(std::move(comment.error()));
    // A valid signature alone is not enough: a file signed for another version or platform carries
    // another comment and is refused here.
    if (const std::string wanted = update_trusted_comment(offer.version); *comment != wanted)
      return std::unexpected(
          "Das Update ist nicht für diese Version und diesen Computer signiert: "
          "erwartet „" +
          wanted + "“, signiert „" + *comment + "“.");
    if (auto executable = check_executable(*bytes); !executable)
      return std::unexpected(std::move(executable.error()));
    return std::move(*bytes);
  }

  // Expects the bytes that download() returned, since signature and trusted comment are checked
  // there. The header is checked again right before the program file is replaced.
  std::expected<void, std::string> install(const UpdateOffer&, std::string_view bytes) override {
    if (auto executable = check_executable(bytes); !executable) return executable;
    return replace_program(settings_.program, bytes);
  }

 private:
  UpdaterSettings settings_;
  MinisignKey key_;
  Version running_;
};

}  // namespace

// The exact text an update's signature must carry. For version "1.4.0" it is "palvorin 1.4.0 "
// followed by the platform name; download() compares the whole string, so one differing space is a
// refusal.
std::string update_trusted_comment(std::string_view version) {
  return "palvorin " + std::string(version) + " " + std::string(kUpdatePlatform);
}

bool update_address_allowed(std::string_view url) {
  // The scheme itself, so that nothing like "https:host" is read with a guess.
  const std::string start = lower(url.substr(0, 8));
  if (!start.starts_with("https://") && !start.starts_with("http://")) return false;
  const auto address = parse_address(url);
  if (!address || address->host.empty()) return false;
  if (address->scheme == "https") return true;
  return address->scheme == "http" && loopback_host(address->host);
}

// Judges the file by its ELF header alone and names the first mismatch in the error.
std::expected<void, std::string> check_executable(std::string_view bytes) {
  const std::string refused = "Das Update ist kein Programm für diesen Computer";
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return std::unexpected(refused + " (zu kurz).");
  // Copied instead of cast, because a string_view promises no alignment for the header's wider
  // fields.
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return std::unexpected(refused + " (kein ELF).");
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return std::unexpected(refused + " (nicht 64 Bit).");
  // The identification bytes come first: e_type and e_machine span two bytes each and read
  // correctly only in this machine's byte order.
  const unsigned char order =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_DATA] != order) return std::unexpected(refused + " (Bytereihenfolge).");
  // Position-independent programs carry the type ET_DYN, so both types are accepted.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
    return std::unexpected(refused + " (nicht ausführbar).");
  if (header.e_machine != kMachine) return std::unexpected(refused + " (anderer Prozessor).");
  return {};
}

// Checks address, key and version up front, so that a LinuxUpdater exists only with parsed values
// and a wrong setting shows at the start instead of at the first check.
std::expected<std::unique_ptr<Updater>, std::string> make_updater(const UpdaterSettings& settings) {
  if (!update_address_allowed(settings.feed))
    return std::unexpected(refused_address(kFeed, settings.feed));
  auto key = parse_minisign_key(settings.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto running = parse_version(settings.current_version);
  if (!running)
    return std::unexpected("Die laufende Version ist ungültig: " + settings.current_version);
  return std::make_unique<LinuxUpdater>(settings, *key, std::move(*running));
}

}  // namespace palvorin::platform
