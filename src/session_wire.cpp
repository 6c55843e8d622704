/*
 * Builds and parses the client-to-host frames: one kind byte, a four-byte big-endian payload
 * length, then the payload. message writes a frame, hello and Size::bytes make particular
 * payloads, and messages cuts complete frames off the front of a receive buffer. Parsing keeps any
 * unfinished frame in the buffer so that later reads can complete it.
 */
#include "session_wire.h"

namespace pevra {

namespace SessionWire {

std::optional<Kind> kindFromRaw(std::uint8_t rawValue) {
  // The accepted range 1 to 5 matches the enumerators of Kind one for one.
  if (rawValue < 1 || rawValue > 5) return std::nullopt;
  return static_cast<Kind>(rawValue);
}

// Each field is two bytes, high byte first: rows = 300 gives 0x01, 0x2C.
std::vector<std::uint8_t> Size::bytes() const {
  return {static_cast<std::uint8_t>(rows >> 8),    static_cast<std::uint8_t>(rows),
          static_cast<std::uint8_t>(columns >> 8), static_cast<std::uint8_t>(columns),
          static_cast<std::uint8_t>(width >> 8),   static_cast<std::uint8_t>(width),
          static_cast<std::uint8_t>(height >> 8),  static_cast<std::uint8_t>(height)};
}

std::vector<std::uint8_t> message(Kind kind, const std::uint8_t* payload, std::size_t count) {
  std::vector<std::uint8_t> frame;
  frame.reserve(headerSize + count);
  // The header requires count to fit in 32 bits.
  const auto length = static_cast<std::uint32_t>(count);
  frame.push_back(rawValue(kind));
  // Big-endian, so a 300-byte payload gets the length bytes 00 00 01 2C.
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), payload, payload + count);
  return frame;
}

std::vector<std::uint8_t> message(Kind kind, const std::vector<std::uint8_t>& payload) {
  return message(kind, payload.data(), payload.size());
}

std::vector<std::uint8_t> hello(std::uint8_t features) {
  // hello() makes the frame 01 00 00 00 01 01; hello(0x03) adds a feature byte, giving 01 00 00 00
  // 02 01 03.
  std::vector<std::uint8_t> payload{version};
  if (features != 0) payload.push_back(features);
  return message(Kind::hello, payload);
}

std::optional<std::vector<Frame>> messages(std::vector<std::uint8_t>& buffer) {
  std::vector<Frame> frames;
  const std::size_t count = buffer.size();
  std::size_t pos = 0;
  // A header is judged as soon as its five bytes are here, before its payload: a bad kind or an
  // excessive length can never become valid, so there is no point in waiting for more.
  while (count - pos >= headerSize) {
    const auto kind = kindFromRaw(buffer[pos]);
    if (!kind) return std::nullopt;
    // The four bytes 00 00 01 2C give a length of 300.
    const std::uint32_t length = (std::uint32_t{buffer[pos + 1]} << 24) |
                                 (std::uint32_t{buffer[pos + 2]} << 16) |
                                 (std::uint32_t{buffer[pos + 3]} << 8) | buffer[pos + 4];
    if (length > maximumPayload) return std::nullopt;
    // An incomplete payload ends the loop, so this frame stays in the buffer and is parsed again
    // when more bytes arrive.
    if (count - pos - headerSize < length) break;
    const auto payload = buffer.begin() + static_cast<std::ptrdiff_t>(pos + headerSize);
    frames.emplace_back(*kind, std::vector<std::uint8_t>(payload, payload + length));
    pos += headerSize + length;
  }
  // Consumed bytes are erased once, at the end; the early failure returns skip this, so after an
  // error the buffer is unchanged.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return frames;
}

}  // namespace SessionWire

}  // namespace pevra
