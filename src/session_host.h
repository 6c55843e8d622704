// SessionHost: the long-lived process of one session.
//
// It owns the listening socket, the pseudo-terminal with the session's program on it, at most one
// admitted client, the connections that have not yet said hello, and the replay memory. One
// thread does everything; run() returns when the program ends or a client asks the session to end.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pevra-session/session_paths.h"

class SessionHost {
 public:
  // The replay memory's limit: how much recent output a re-attaching terminal is shown.
  static constexpr std::int64_t remembered = 524288;

  // Why a host could not set up. Its message is for logs and tests; the command line does not
  // print it.
  class Failure : public std::exception {
   public:
    enum class Variant { socket, terminal, program };
    Failure(Variant variant, std::string message) : variant_(variant), message_(std::move(message)) {}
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

  // `starter` is the executable whose `run` command starts the program on the pseudo-terminal;
  // without one the program is started directly.
  SessionHost(SessionPaths paths, std::string program, std::vector<std::string> arguments,
              std::optional<std::string> starter);

  // Serves the session until it ends and gives the program's exit status (128 + signal when a
  // signal ended it). Throws Failure when the socket or the program cannot be set up.
  std::int32_t run();

  // (The host engineer adds the private fields and operations here.)
};
