// SessionHost: the long-lived process of one session.
//
// It owns the listening socket, the pseudo-terminal with the session's program on it, at most one
// admitted client, the connections that have not yet said hello, and the replay memory. One
// thread does everything; run() returns when the program ends or a client asks the session to end.
//
// Its work is split by concern: host_listener.cpp makes the socket, host_program.cpp opens the
// pseudo-terminal and starts the program on it (once the first client's size is known),
// host_admission.cpp admits clients and applies their frames, host_loop.cpp is run() and its
// loop, host_reaping.cpp ends the program and cleans up. Whoever started the host may learn
// through readiness.h that it listens, or why it failed. The host writes to the terminal
// without blocking and to every connection within a time bound, so that neither a program that
// does not read nor a peer that does not read can stall the session.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "pevra-session/session_paths.h"
#include "platform/platform.h"
#include "session_memory.h"
#include "session_wire.h"

namespace pevra {

// How a host was started. `readiness` is the channel of readiness.h (owned by the host from
// construction on), or -1. With `awaitView` the program starts once the first client has been
// admitted and its first frames applied, so that it starts at that view's size and its start-up
// questions reach a terminal that answers them; without a client it starts after
// `SessionHost::viewWait` at 24 by 80. Without `awaitView` it starts during set-up.
struct SessionHostStart {
  int readiness = -1;
  bool awaitView = true;
};

class SessionHost {
 public:
  // The replay memory's limit: how much recent output a re-attaching terminal is shown.
  static constexpr std::int64_t remembered = 524288;

  // Why a host could not set up. Its message is for logs and tests; the command line does not
  // print it.
  class Failure : public std::exception {
   public:
    enum class Variant { socket, terminal, program };
    Failure(Variant variant, std::string message)
        : variant_(variant), message_(std::move(message)) {}
    Variant variant() const { return variant_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const Failure& other) const {
      return variant_ == other.variant_ && message_ == other.message_;
    }

   private:
    Variant variant_;
    std::string message_;
  };

  using Start = SessionHostStart;
  static constexpr std::chrono::milliseconds viewWait{1000};

  // `starter` is the executable whose `run` command starts the program on the pseudo-terminal;
  // without one the program is started directly.
  SessionHost(SessionPaths paths, std::string program, std::vector<std::string> arguments,
              std::optional<std::string> starter, Start start = {});

  // Serves the session until it ends and gives the program's exit status (128 + signal when a
  // signal ended it). Throws Failure when the socket or the program cannot be set up.
  std::int32_t run();

 private:
  // Connections that have not said hello are kept to this many; a newer one closes the oldest, so
  // silent connections cannot pile up and an `end` always gets through.
  static constexpr std::size_t mostWaiting = 16;

  // The most input kept for the terminal before no client is read at all.
  static constexpr std::size_t mostUnwritten = 4 * 1048576;

  // How long writing one chunk to a connection may take in all before the connection is given up.
  static constexpr int sendTimeout = 2000;

  // A read of the terminal this large suggests that more output waits behind it: the host reads
  // again, up to a whole buffer, before it relays. Interactive output comes in far smaller reads.
  static constexpr std::size_t streamingRead = 1024;

  // How long the listener rests after an accept failed (out of descriptors, for example), so that
  // a listener that stays readable cannot spin the loop.
  static constexpr int acceptPause = 100;

  // An accepted connection that has not sent its first whole frame, with what it sent so far.
  struct Waiting {
    Descriptor connection;
    std::vector<std::uint8_t> received;
  };

  // What an entry of the wait list stood for when the wait was made; each ready entry is served
  // in that role only, and new connections are accepted last, so that a number closed earlier in
  // a pass and reused by accept() is never mistaken for what it was.
  enum class Role : std::uint8_t { terminal, client, waiting, listener };

  // Set-up; each throws Failure. openTerminal() opens the pseudo-terminal and checks that there
  // is a command; startProgram() spawns it there, now or when the first view has come.
  void listen();
  void openTerminal();
  void startProgram();
  void publishNote();
  // Starts a program that waits for its first view, if it still waits; throws as startProgram().
  void startWaitingProgram();
  // Milliseconds until a program that waits for its first view starts without one (0 when it is
  // due), or -1 when none waits.
  int programWait() const;

  // One pass of the loop, and its parts; each gives true when the session must end.
  bool serve();
  bool relayOutput();
  bool clientData();
  void acceptConnection();

  // Admission and the frames of the admitted client; each gives true when the session must end.
  bool hello(int fd);
  bool admit(Waiting&& admitted, const std::vector<SessionWire::Frame>& frames);
  bool apply(const SessionWire::Frame& frame);
  // Writes the memory's replay to the new client; false when it could not go out in time.
  bool sendReplay();
  void applySize(const std::vector<std::uint8_t>& payload);
  void setWindowSize(const SessionWire::Size& to);
  void dropClient();

  // Input that the terminal has not taken yet is kept and written as the terminal makes room.
  void writeInput(const std::vector<std::uint8_t>& payload);
  void flushInput();
  bool inputPending() const { return unwrittenFrom < unwritten.size(); }
  // A client is not read while its own input waits, nor while more than `mostUnwritten` waits,
  // so what is kept never exceeds that by more than one read and one frame. A newly admitted
  // client is read even while an earlier client's input waits, so that its sizes reach the
  // program.
  bool holdingClient() const {
    return inputPending() && (clientInputWaits || unwritten.size() - unwrittenFrom > mostUnwritten);
  }

  // Ending: reap() gives the program's status, finish() closes and removes what is left.
  std::int32_t reap();
  void finish();
  void drainTerminal();

  SessionPaths paths;
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> starter;
  Descriptor readiness;
  // When a program that waits for its first view starts without one.
  std::optional<std::chrono::steady_clock::time_point> programDue;
  Descriptor listener;
  std::optional<platform::FileIdentity> made;
  std::optional<platform::FileIdentity> madeNote;
  Descriptor terminal;
  // The pseudo-terminal's other side, held open until the program has it, so that the terminal
  // neither hangs up nor refuses input before the program starts; and the name it opens it by.
  Descriptor terminalSide;
  std::string terminalName;
  bool awaitView = true;
  pid_t child = 0;
  Descriptor client;
  // In the order of arrival, oldest first.
  std::vector<Waiting> waiting;
  std::vector<std::uint8_t> inbox;
  bool sized = false;
  SessionWire::Size size{24, 80, 0, 0};
  SessionMemory memory{remembered};

  // Terminal input from `unwrittenFrom` on, and whether the admitted client sent some of it.
  std::vector<std::uint8_t> unwritten;
  std::size_t unwrittenFrom = 0;
  bool clientInputWaits = false;
  // Set while the listener rests after a failed accept.
  std::optional<std::chrono::steady_clock::time_point> listenerResumes;
  // Every read of the terminal and of a connection lands here, so relaying output allocates
  // nothing per chunk.
  std::vector<std::uint8_t> buffer;
  // The wait list of the current pass and the role of each entry, kept for their capacity.
  std::vector<pollfd> watches;
  std::vector<Role> roles;
};

}  // namespace pevra
