// ClientRelay: the attach client's relay between the view's terminal and the session socket.
//
// It relays both ways at once and never waits on either peer. Keys read from the view become
// input frames; when the host does not take them (its program is not reading), they wait in the
// relay's own queue, bounded by `mostQueued`, and only then is the view not read: the view is
// held back, not the host's output, which goes on flowing to the view meanwhile. The host's
// bytes go to the view unchanged, each read in one write that waits until the view has taken it:
// the view's descriptors are shared with the shell that started the client, so their blocking
// mode is left alone, and a view is the one peer whose pace the client follows (a view that does
// not read its output cannot show it anyway). Meanwhile the host serves the client from its
// memory. Size frames overtake queued input at the next frame boundary, so a resize is not held
// behind a paste.
// One thread; the relay owns none of the descriptors it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "descriptor.h"
#include "window_size_pipe.h"

namespace pevra {

class ClientRelay {
 public:
  // The most input bytes queued for the host before the view is not read.
  static constexpr std::size_t mostQueued = 1048576;

  // How long input queued at the end of the view's input may wait for a host that takes none
  // before the client gives it up and ends.
  static constexpr std::chrono::milliseconds flushBound{2000};

  struct Ends {
    int input = 0;
    int output = 1;
    int session = -1;
  };

  // `sizeFrame` gives a complete size frame for the view's current size, or nothing; it is sent
  // whenever `sizes` reports a change. `sizes` must outlive the relay.
  ClientRelay(Ends ends, const WindowSizePipe& sizes, std::vector<std::uint8_t> (*sizeFrame)());

  // The first bytes from the host are held while they could still be `text`; when the host
  // closes after exactly that, run() gives `refused` having written none of it to the view.
  void watchForRefusal(std::string_view text) { refusal_ = text; }

  enum class Ending : std::uint8_t { ended, refused };
  // Relays until the host closes the connection, the view's input ends (and the queued input
  // has gone out, or could not within `flushBound`), or a write to either side fails.
  Ending run();

 private:
  struct Queued {
    std::vector<std::uint8_t> bytes;
    bool size = false;
  };

  // Each gives false when the relay must end.
  bool fromView();
  bool fromHost(Ending& ending);
  bool toHost();
  bool toView();
  void queueFrame(std::vector<std::uint8_t> frame, bool size);
  bool deliver(const std::uint8_t* bytes, std::size_t count);

  Ends ends_;
  const WindowSizePipe& sizes_;
  std::vector<std::uint8_t> (*sizeFrame_)();
  int output_;
  std::vector<std::uint8_t> chunk_;

  // Frames for the host, oldest first; the first has `sentOfFirst_` bytes written.
  std::deque<Queued> forHost_;
  std::size_t sentOfFirst_ = 0;
  std::size_t queuedBytes_ = 0;
  bool hostFull_ = false;
  bool inputEnded_ = false;
  std::chrono::steady_clock::time_point progress_{};

  // Bytes for the view from `viewFrom_` on.
  std::vector<std::uint8_t> forView_;
  std::size_t viewFrom_ = 0;
  bool hostEnded_ = false;

  std::string_view refusal_;
  bool watching_ = false;
  std::vector<std::uint8_t> held_;
};

}  // namespace pevra
