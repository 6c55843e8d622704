// SessionWire: the framing of the client-to-host direction of a session socket.
//
// From client to host every byte travels in frames: a kind byte, a 32-bit big-endian payload
// length, then the payload. From host to client nothing is framed: the host writes plain terminal
// bytes. This header is the only definition of the format; bump `version` whenever it changes,
// because the host refuses every client whose hello carries another version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pevra {

namespace SessionWire {

inline constexpr std::uint8_t version = 1;

// The largest payload a receiver accepts; a longer announced length breaks the connection.
inline constexpr std::uint32_t maximumPayload = 1048576;
inline constexpr std::size_t headerSize = 5;

// `state`, as the first frame of a connection, asks the host for the session's state (one JSON
// object, session_state.h) and nothing else: the host answers it and closes.
enum class Kind : std::uint8_t { hello = 1, input = 2, size = 3, end = 4, state = 5 };

// The kind for a raw byte, or nothing for 0 and 6...255.
std::optional<Kind> kindFromRaw(std::uint8_t rawValue);
inline std::uint8_t rawValue(Kind kind) {
  return static_cast<std::uint8_t>(kind);
}

// Features a client may ask for with one byte after the version in its hello payload. A host
// ignores the bits it does not know; a host older than the features refuses any hello whose
// payload is not exactly the version byte, after which a client may greet again without them.
enum class Feature : std::uint8_t {
  // Mark the end of the replay with `replayEnd` in the byte stream to the client.
  markReplay = 0x01,
  // The client hands its terminal to the host with the hello (SCM_RIGHTS): the host then reads
  // the view's keys from it and writes the replay and the output to it itself, and the
  // connection carries only the client's size and end frames (the host ignores input frames
  // there) and, from the host, `terminalTaken`.
  handTerminal = 0x02,
};

// The one byte a host sends on the connection, before anything else, when it has taken the
// terminal a client handed it; the client then only forwards size changes.
inline constexpr std::uint8_t terminalTaken = 0x06;
inline std::uint8_t operator|(Feature a, Feature b) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
inline bool asks(std::uint8_t features, Feature feature) {
  return (features & static_cast<std::uint8_t>(feature)) != 0;
}

// The hello frame: the version alone, or followed by feature bits when there are any.
std::vector<std::uint8_t> hello(std::uint8_t features = 0);

// Written by the host, unframed, between the replay and the first live byte to a client that
// asked for `markReplay`: an application program command (ECMA-48 APC, ESC _ ... ESC \), which
// terminals that do not know it ignore, so that an embedding view can tell the replay apart.
inline constexpr char replayEnd[] = "\x1b_pevra-session;replay-end\x1b\\";

// Sent by the host, unframed, to a connection whose first frame is anything but a hello it
// accepts; the connection is then closed.
inline constexpr char refusal[] =
    "This terminal session was started by another version of the app. Stop it from the "
    "panel\u2019s menu to start a new one.\r\n";

// A terminal's window size: text rows and columns, and pixel width and height as the terminal
// reports them.
struct Size {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // The 8-byte wire form: the four fields in order, each big-endian.
  std::vector<std::uint8_t> bytes() const;
  bool operator==(const Size&) const = default;
};

using Frame = std::pair<Kind, std::vector<std::uint8_t>>;

// One complete frame of `kind` carrying `payload` (whose length must fit in 32 bits).
std::vector<std::uint8_t> message(Kind kind, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> message(Kind kind, const std::uint8_t* payload, std::size_t count);

// Takes every whole frame off the front of `buffer`, in order. Leaves only an unfinished frame
// behind. Gives nothing, and leaves `buffer` exactly as it was, when a complete header names an
// unknown kind or a length above `maximumPayload`: such a connection can never recover.
std::optional<std::vector<Frame>> messages(std::vector<std::uint8_t>& buffer);

}  // namespace SessionWire

}  // namespace pevra
