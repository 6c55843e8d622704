// SessionNote: what a session's host publishes about itself in its note file.
//
// The note file is one compact JSON object {"program":…,"host":…,"version":…}. The host replaces
// it atomically; readers trust it only when it lies in a private folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pevra {

struct SessionNote {
  std::string program;       // the session's program name, as the host was told it
  std::int32_t host = 0;     // process id of the host
  std::uint8_t version = 0;  // the wire protocol version of the host

  bool operator==(const SessionNote&) const = default;

  // The note file's bytes: compact, members in the order program, host, version.
  std::vector<std::uint8_t> json() const;

  // Decodes a note file: members in any order, extra members ignored; nothing when a member is
  // missing, of the wrong type or out of range, or the bytes are not JSON.
  static std::optional<SessionNote> fromJson(const std::vector<std::uint8_t>& bytes);

  // Reads the note at `path`; nothing unless its folder is private and the file decodes. The
  // version is not checked here: that is the caller's decision.
  static std::optional<SessionNote> read(const std::string& path);
};

}  // namespace pevra
