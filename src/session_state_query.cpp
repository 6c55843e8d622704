// SessionControl::state: the state query of pevra-session/session_state.h.
#include <chrono>
#include <string>

#include "pevra-session/session_state.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace SessionControl {

namespace {

constexpr auto answerTime = std::chrono::seconds(1);
// Far more than a host answers (two labels of at most 4096 bytes, escaped), so that a peer that
// never stops talking cannot make the caller hold on to it.
constexpr std::size_t largestAnswer = 65536;

}  // namespace

std::optional<SessionState> state(const SessionPaths& paths) {
  const auto connection = SessionIO::connect(paths.socket());
  if (!connection) return std::nullopt;
  if (!SessionIO::write(connection->get(), SessionWire::message(SessionWire::Kind::state, {})))
    return std::nullopt;
  // The host answers and closes: the answer is whole only at end of file.
  const auto deadline = std::chrono::steady_clock::now() + answerTime;
  std::string answer;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 ||
        SessionIO::ready({connection->get()}, static_cast<int>(left.count())).empty()) {
      return std::nullopt;
    }
    const auto bytes = SessionIO::read(connection->get());
    if (!bytes) break;
    answer.append(bytes->begin(), bytes->end());
    if (answer.size() > largestAnswer) return std::nullopt;
  }
  return SessionState::fromJson(answer);
}

}  // namespace SessionControl

}  // namespace pevra
