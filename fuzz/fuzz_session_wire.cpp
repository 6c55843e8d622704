// Whatever a client sends, taking frames off a receive buffer reads nothing outside it, leaves it
// exactly as it was when it answers nothing, and otherwise takes off whole frames that, written
// out again, give back the bytes taken, leaving an unfinished frame at most.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session_wire.h"

using namespace pevra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> original(data, data + size);
  std::vector<std::uint8_t> buffer(data, data + size);
  buffer.shrink_to_fit();
  const std::optional<std::vector<SessionWire::Frame>> frames = SessionWire::messages(buffer);
  if (!frames) {
    check(buffer == original);
    return 0;
  }
  std::vector<std::uint8_t> rebuilt;
  for (const SessionWire::Frame& frame : *frames) {
    check(frame.second.size() <= SessionWire::maximumPayload);
    const std::vector<std::uint8_t> message = SessionWire::message(frame.first, frame.second);
    rebuilt.insert(rebuilt.end(), message.begin(), message.end());
  }
  rebuilt.insert(rebuilt.end(), buffer.begin(), buffer.end());
  check(rebuilt == original);
  if (buffer.size() >= SessionWire::headerSize) {
    check(SessionWire::kindFromRaw(buffer[0]).has_value());
    const std::uint32_t length = (std::uint32_t{buffer[1]} << 24) |
                                 (std::uint32_t{buffer[2]} << 16) |
                                 (std::uint32_t{buffer[3]} << 8) | buffer[4];
    check(length <= SessionWire::maximumPayload);
    check(buffer.size() < SessionWire::headerSize + length);
  }
  return 0;
}
