#include "session_wire.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;

TEST(SessionWire, BuildsTheDocumentedFrames) {
  EXPECT_EQ(SessionWire::message(Kind::hello, Bytes{SessionWire::version}), (Bytes{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(SessionWire::message(Kind::end, Bytes{}), (Bytes{4, 0, 0, 0, 0}));
  EXPECT_EQ(SessionWire::message(Kind::input, Bytes{'l', 's', '\r'}),
            (Bytes{2, 0, 0, 0, 3, 0x6C, 0x73, 0x0D}));
  const SessionWire::Size size{24, 80, 640, 384};
  EXPECT_EQ(size.bytes(), (Bytes{0x00, 0x18, 0x00, 0x50, 0x02, 0x80, 0x01, 0x80}));
  EXPECT_EQ(SessionWire::message(Kind::size, size.bytes()),
            (Bytes{3, 0, 0, 0, 8, 0x00, 0x18, 0x00, 0x50, 0x02, 0x80, 0x01, 0x80}));
}

}  // namespace
