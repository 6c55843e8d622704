// SessionHost: the long-lived process of one session.
//
// It owns the listening socket, the pseudo-terminal with the session's program on it, at most one
// admitted client, the connections that have not yet said hello, and the replay memory. One
// thread does everything; run() returns when the program ends or a client asks the session to end.
//
// Its work is split by concern: host_listener.cpp makes the socket, host_program.cpp opens the
// pseudo-terminal and starts the program on it (once the first client's size is known),
// host_admission.cpp admits clients and applies their frames, host_loop.cpp is run() and its
// loop, host_reaping.cpp ends the program and cleans up, and client_feed.h serves the admitted
// client its replay and the live output. Whoever started the host may learn through readiness.h
// that it listens, or why it failed. The host never waits on a peer: the terminal and every
// connection are written non-blocking, as far as each takes bytes now, and the wait asks for room
// for the rest. Only once the program has ended does it wait on its client alone, while that
// client keeps taking the program's last output (deliverLastOutput). A program that does not read
// keeps its input queued here; a client that reads slowly is served from the memory as it drains,
// holds the program back while it is `mostBehind` behind and still taking bytes, and is given up
// only when it takes nothing at all for ClientFeed::stallBound (see client_feed.h).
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

#include "client_feed.h"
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
// `SessionHost::viewWait` at 24 by 80. Without `awaitView` it starts as soon as the host serves.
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
  // silent connections cannot pile up. A new connection always finds a place: an `end` from a
  // control operation is lost only when this many newer connections arrive before its frame.
  static constexpr std::size_t mostWaiting = 16;

  // The most input kept for the terminal: above it the admitted client is not read until the
  // program has taken some, which holds the view back through the client's own bounded queue.
  static constexpr std::size_t mostUnwritten = 4 * 1048576;

  // How long the real size waits after the "one row fewer" size of a redraw (see applySize), so
  // that the program's SIGWINCH handler reads the smaller size before the real one replaces it.
  static constexpr std::chrono::milliseconds redrawPause{50};

  // While the client has this much of the live output still to take, the host reads no more of
  // the program: it waits for the view as on a terminal of its own. A quarter of what the memory
  // keeps after a trim, so the bytes owed are still there when the client gets to them.
  static constexpr std::uint64_t mostBehind = remembered / 4;

  // How often a client with output waiting and no room reported is tried all the same.
  static constexpr std::chrono::milliseconds stallCheck{250};

  // A read of the terminal this large suggests that more output waits behind it: the host reads
  // again, up to a whole buffer, before it relays. Interactive output comes in far smaller reads.
  static constexpr std::size_t streamingRead = 1024;

  // How long the listener rests after an accept failed (out of descriptors, for example), so that
  // a listener that stays readable cannot spin the loop.
  static constexpr int acceptPause = 100;

  // An accepted connection that has not sent its first whole frame, with what it sent so far and
  // a descriptor it sent along (the terminal a client hands over), if any.
  struct Waiting {
    Descriptor connection;
    std::vector<std::uint8_t> received;
    Descriptor handed;
  };

  // What an entry of the wait list stood for when the wait was made; each ready entry is served
  // in that role only, and new connections are accepted last, so that a number closed earlier in
  // a pass and reused by accept() is never mistaken for what it was.
  enum class Role : std::uint8_t { terminal, client, view, waiting, listener };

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
  // Writes what the client's socket takes now of what it is owed; drops a client whose
  // connection failed.
  void serveClient();
  // Once the program has ended: serves the client the output it is still owed, waiting on it
  // alone while it keeps taking bytes (up to ClientFeed::stallBound without progress).
  void deliverLastOutput();
  // Restarts the feed of a client that fell behind what the memory holds with a fresh replay.
  void catchUpClient();
  // Keys typed into a terminal the client handed over; drops the client when it has gone.
  void viewKeys();
  // Where the client's output goes: the terminal it handed over, or its connection.
  int outputFd() const { return view ? view.get() : client.get(); }
  // A description of the terminal `handed` of the host's own, non-blocking; empty when `handed`
  // is not a terminal or cannot be opened again.
  static Descriptor takeTerminal(const Descriptor& handed);
  // The wait's time limit in milliseconds for the timers that run: the listener's rest, the
  // client's stall bound and a pending redraw; -1 when none runs.
  int timeLimit(std::chrono::steady_clock::time_point now) const;
  // Acts on the timers that are due.
  void timersDue(std::chrono::steady_clock::time_point now);
  void acceptConnection();

  // Admission and the frames of the admitted client; each gives true when the session must end.
  bool hello(int fd);
  // `features` are the SessionWire::Feature bits of the hello.
  // `terminalTaken` is the host's own description of a terminal the client handed over, if any.
  bool admit(Waiting&& admitted, std::uint8_t features, Descriptor terminalTaken,
             const std::vector<SessionWire::Frame>& frames);
  bool apply(const SessionWire::Frame& frame);
  // Writes the replay (and the replay-end marker when `marked`) to the new client as far as it
  // takes it now, and starts its feed with the rest; false when the connection failed.
  bool sendReplay(bool marked);
  void applySize(const std::vector<std::uint8_t>& payload);
  void setWindowSize(const SessionWire::Size& to);
  void dropClient();

  // Input that the terminal has not taken yet is kept and written as the terminal makes room.
  void writeInput(const std::uint8_t* bytes, std::size_t count);
  void flushInput();
  bool inputPending() const { return unwrittenFrom < unwritten.size(); }
  // "Held": the admitted client's keys are not read (its connection, or the terminal it handed
  // over; such a client's connection carries only sizes and the end and is read all the same).
  // That happens only while more than `mostUnwritten` of its own input waits for the terminal, so
  // what is kept never exceeds that by more than one read, and below it the client's size frames
  // reach the program however much of a paste waits. A newly admitted client is read even while
  // an earlier client's input waits, so that its sizes reach the program.
  bool holdingClient() const {
    return clientInputWaits && unwritten.size() - unwrittenFrom > mostUnwritten;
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
  // The terminal the admitted client handed over, if it did.
  Descriptor view;
  // What the admitted client is still owed.
  ClientFeed feed;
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
  // Set while the real size waits after the "one row fewer" size of a redraw.
  std::optional<std::chrono::steady_clock::time_point> redrawAt;
  // Every read of the terminal and of a connection lands here, so relaying output allocates
  // nothing per chunk.
  std::vector<std::uint8_t> buffer;
  // The wait list of the current pass and the role of each entry, kept for their capacity.
  std::vector<pollfd> watches;
  std::vector<Role> roles;
};

}  // namespace pevra
