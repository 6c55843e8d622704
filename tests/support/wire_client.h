// WireClient: a test's own end of a session socket, speaking the wire format by hand.
//
// It connects with plain socket calls, without the private-folder and peer checks of
// SessionIO::connect, so that tests can also reach sockets those checks would refuse. It sends
// frames or raw bytes and collects whatever the host writes back, always with a deadline: a
// host that hangs fails the test instead of hanging it. One thread may send while another
// receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "descriptor.h"
#include "session_wire.h"

namespace pevra {

class WireClient {
 public:
  // Connects at once; see connected().
  explicit WireClient(const std::string& socketPath);

  bool connected() const { return socket_.isOpen(); }
  int fd() const { return socket_.get(); }

  // Sends every byte within `milliseconds`; false when the host closed or did not take them.
  bool sendBytes(const std::vector<std::uint8_t>& bytes, int milliseconds = 10000);
  bool send(SessionWire::Kind kind, const std::vector<std::uint8_t>& payload = {});
  bool sendHello() { return send(SessionWire::Kind::hello, {SessionWire::version}); }
  bool sendInput(const std::string& text);
  bool sendSize(std::uint16_t rows, std::uint16_t columns, std::uint16_t width = 0,
                std::uint16_t height = 0);
  bool sendEnd() { return send(SessionWire::Kind::end); }

  // Collects what arrives until everything received so far contains `needle`; false when the
  // time runs out or the host closes first.
  bool receiveUntil(const std::string& needle, int milliseconds = 5000);

  // Collects what arrives until the host closes the connection; false when it is still open
  // after `milliseconds`.
  bool waitClosed(int milliseconds = 5000);

  // Collects what is there now, waiting at most `milliseconds` for the first bytes; false once
  // the host has closed.
  bool receiveFor(int milliseconds);

  // One read of at most `most` bytes, if any arrive within `milliseconds`: a reader that takes
  // only a trickle. False once the host has closed.
  bool receiveSome(std::size_t most, int milliseconds);

  // Everything received so far, and whether the host has closed.
  const std::vector<std::uint8_t>& received() const { return received_; }
  std::string text() const { return {received_.begin(), received_.end()}; }
  bool closedByHost() const { return closed_; }
  void clear() { received_.clear(); }

  void close() { socket_.reset(); }

 private:
  // One read of at most `most` bytes if something arrives within `milliseconds`; false when
  // nothing did.
  bool receiveOnce(int milliseconds, std::size_t most = 65536);

  Descriptor socket_;
  std::vector<std::uint8_t> received_;
  bool closed_ = false;
};

}  // namespace pevra
