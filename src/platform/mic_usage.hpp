// Which programs record from a microphone right now, as the sound server
// knows them: its recording streams that take a real source (never the
// loopback of an output), are running and belong to another process than
// this one. Window titles are never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palvorin::platform {

// One recording stream of another program.
struct MicStream {
  std::string binary;      // the program's executable name as the server reports it
  std::string flatpak_id;  // the sandbox's application id; empty outside a Flatpak
  bool operator==(const MicStream&) const = default;
};

// How long one listing may take at most; a server that does not answer
// within it has nothing to list.
inline constexpr std::chrono::milliseconds kMicListingLimit{2000};

// Lists the streams again and again over one kept connection, for a watch
// that asks every few seconds: connecting anew each time costs the server
// and this program far more than the question. The kept connection hears of
// every change to the streams, so a listing with no change since the last
// one asks the server nothing. A connection that broke or did not answer in
// time is dropped and made again on the next listing. One listing runs at a
// time.
class MicListing {
 public:
  MicListing();
  ~MicListing();
  MicListing(const MicListing&) = delete;
  MicListing& operator=(const MicListing&) = delete;

  // The streams in the server's order. Blocks for its round trips, all of
  // them within `limit`; a missing or refusing server gives an empty list, a
  // hung one what it last told or an empty list.
  std::vector<MicStream> streams(std::chrono::milliseconds limit = kMicListingLimit);

  // A listing that asks the server to tell of `events_asked` (the server's
  // own event bits) instead of the changes to the streams: for a test of a
  // server that refuses to tell.
  static std::unique_ptr<MicListing> asking_for(std::uint32_t events_asked) {
    return std::unique_ptr<MicListing>(new MicListing(events_asked));
  }

 private:
  explicit MicListing(std::uint32_t events_asked);
  struct Connection;
  std::uint32_t events_asked_;
  std::mutex mutex_;
  std::unique_ptr<Connection> session_;
};

// One listing over a connection of its own.
std::vector<MicStream> streams_using_mic(std::chrono::milliseconds limit = kMicListingLimit);

}  // namespace palvorin::platform
