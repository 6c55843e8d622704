#include "client_feed.h"

#include "session_io.h"

namespace pevra {

void ClientFeed::begin(std::vector<std::uint8_t> replay, std::uint64_t position,
                       Clock::time_point now) {
  replay_ = std::move(replay);
  replaySent_ = 0;
  position_ = position;
  progress_ = now;
  full_ = false;
}

void ClientFeed::restart(std::vector<std::uint8_t> replay, std::uint64_t position) {
  replay_ = std::move(replay);
  replaySent_ = 0;
  position_ = position;
}

void ClientFeed::clear() {
  // The replay may be a mebibyte; a host without a client keeps none of it.
  std::vector<std::uint8_t>().swap(replay_);
  replaySent_ = 0;
  position_ = 0;
}

ClientFeed::Served ClientFeed::serve(int fd, SessionIO::Target target, const SessionMemory& memory,
                                     Clock::time_point now) {
  // Writes one stretch. Bytes taken count as the client's progress only when the last write had
  // found the descriptor full: only then has the client read something since. A descriptor with
  // room to spare takes bytes whether or not anyone reads it.
  const auto send = [&](const std::uint8_t* bytes, std::size_t count, auto&& advance) {
    const auto written = SessionIO::writeNow(fd, bytes, count, target);
    if (!written) return Served::failed;
    if (*written > 0) {
      advance(*written);
      if (full_) progress_ = now;
    }
    full_ = *written < count;
    return Served::ok;
  };

  if (replaySent_ < replay_.size()) {
    if (send(replay_.data() + replaySent_, replay_.size() - replaySent_,
             [this](std::size_t n) { replaySent_ += n; }) == Served::failed)
      return Served::failed;
    if (replaySent_ < replay_.size()) return Served::ok;
    std::vector<std::uint8_t>().swap(replay_);
    replaySent_ = 0;
  }
  if (position_ >= memory.appended()) return Served::ok;
  if (position_ < memory.recentFrom()) return Served::behind;
  const auto& recent = memory.recent();
  const std::size_t from = static_cast<std::size_t>(position_ - memory.recentFrom());
  return send(recent.data() + from, recent.size() - from,
              [this](std::size_t n) { position_ += n; });
}

}  // namespace pevra
