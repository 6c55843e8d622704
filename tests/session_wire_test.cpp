/*
 * Checks the session wire format, where each frame is a kind byte, a four-byte big-endian payload
 * length and then the payload. `message` builds frames and `messages` splits a receive buffer back
 * into them. The splitting cases fix what stays buffered for a later read, which lengths and kinds
 * break the stream, and the exact payload limit.
 */
#include "session_wire.h"

#include <gtest/gtest.h>

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;

TEST(SessionWire, BuildsFramesByteForByteAsSessionWireHDefinesThem) {
  // Hello carries the single version byte, so its length field is 1 and the whole frame is six
  // bytes.
  EXPECT_EQ(SessionWire::message(Kind::hello, Bytes{SessionWire::version}),
            (Bytes{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(SessionWire::message(Kind::end, Bytes{}), (Bytes{4, 0, 0, 0, 0}));
  EXPECT_EQ(SessionWire::message(Kind::input, Bytes{'l', 's', '\r'}),
            (Bytes{2, 0, 0, 0, 3, 0x6C, 0x73, 0x0D}));
  const SessionWire::Size size{24, 80, 640, 384};
  // Each of the four sizes is a big-endian 16-bit field: 24 is 0x0018, 80 is 0x0050, 640 is 0x0280
  // and 384 is 0x0180.
  EXPECT_EQ(size.bytes(), (Bytes{0x00, 0x18, 0x00, 0x50, 0x02, 0x80, 0x01, 0x80}));
  EXPECT_EQ(SessionWire::message(Kind::size, size.bytes()),
            (Bytes{3, 0, 0, 0, 8, 0x00, 0x18, 0x00, 0x50, 0x02, 0x80, 0x01, 0x80}));
}

TEST(SessionWire, KindsFromRawValues) {
  // Only raw values 1 to 5 name a kind; 0 and anything above 5 give nothing.
  EXPECT_EQ(SessionWire::kindFromRaw(0), std::nullopt);
  EXPECT_EQ(SessionWire::kindFromRaw(6), std::nullopt);
  EXPECT_EQ(SessionWire::kindFromRaw(5), Kind::state);
  EXPECT_EQ(SessionWire::kindFromRaw(255), std::nullopt);
  EXPECT_EQ(SessionWire::kindFromRaw(1), Kind::hello);
  EXPECT_EQ(SessionWire::kindFromRaw(2), Kind::input);
  EXPECT_EQ(SessionWire::kindFromRaw(3), Kind::size);
  EXPECT_EQ(SessionWire::kindFromRaw(4), Kind::end);
}

// Joins whole frames and partial bytes, in order, into one receive buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(SessionWire, SplitsReceiveBuffers) {
  const Bytes hello = SessionWire::message(Kind::hello, Bytes{1});
  const Bytes input = SessionWire::message(Kind::input, Bytes{'a', 'b', 'c', 'd'});
  const Bytes end = SessionWire::message(Kind::end, Bytes{});
  struct Case {
    const char* name;
    Bytes buffer;
    std::optional<std::vector<SessionWire::Frame>> frames;  // nothing: the buffer is broken
    Bytes left;                                             // what stays (when not broken)
  };
  // A header with length 0x00100000 waits for its payload, but 0x00100001 breaks the buffer at
  // once. A bad kind anywhere breaks the whole buffer, even after a good hello. A remainder under
  // five bytes is kept without being examined.
  const std::vector<Case> cases = {
      {"empty", {}, std::vector<SessionWire::Frame>{}, {}},
      {"four bytes of anything are not examined",
       {9, 9, 9, 9},
       std::vector<SessionWire::Frame>{},
       {9, 9, 9, 9}},
      {"an end frame", end, std::vector<SessionWire::Frame>{{Kind::end, {}}}, {}},
      {"two frames and three bytes of a third",
       concat({hello, input, {2, 0, 0}}),
       std::vector<SessionWire::Frame>{{Kind::hello, {1}}, {Kind::input, {'a', 'b', 'c', 'd'}}},
       {2, 0, 0}},
      {"two frames and half a payload",
       concat({hello, end, {2, 0, 0, 0, 4, 'x', 'y'}}),
       std::vector<SessionWire::Frame>{{Kind::hello, {1}}, {Kind::end, {}}},
       {2, 0, 0, 0, 4, 'x', 'y'}},
      {"the largest length waits for its payload",
       {2, 0, 0x10, 0, 0},
       std::vector<SessionWire::Frame>{},
       {2, 0, 0x10, 0, 0}},
      {"a frame then one unknown byte",
       concat({hello, {9}}),
       std::vector<SessionWire::Frame>{{Kind::hello, {1}}},
       {9}},
      {"one byte too long is broken at once", {2, 0, 0x10, 0, 1}, std::nullopt, {}},
      {"a length of 0xFFFFFFFF", {2, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, {}},
      {"hello then a zero kind", concat({hello, {0, 0, 0, 0, 0}}), std::nullopt, {}},
      {"kind 6", {6, 0, 0, 0, 0}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    const auto frames = SessionWire::messages(buffer);
    EXPECT_EQ(frames, c.frames);
    // A broken buffer must come back untouched, so frames before the fault are not consumed
    // either.
    EXPECT_EQ(buffer, c.frames ? c.left : c.buffer);
  }
}

TEST(SessionWire, TheLargestPayloadCompletes) {
  Bytes buffer{2, 0, 0x10, 0, 0};
  // The header asks for 0x100000 bytes, so the buffer holds exactly one frame at the limit and
  // nothing after it.
  buffer.resize(5 + SessionWire::maximumPayload, 'x');
  const auto frames = SessionWire::messages(buffer);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].first, Kind::input);
  EXPECT_EQ((*frames)[0].second.size(), SessionWire::maximumPayload);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace

}  // namespace pevra
