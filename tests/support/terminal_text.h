// Helpers for the terminal-memory tests: byte arrays from string literals (write ESC as "\033",
// whose octal escape never swallows the character after it), readable printing of tokens and
// mode records in failure messages, and the tokens of a stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_modes.h"
#include "vt_scanner.h"
#include "vt_token.h"

namespace pevra {

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Control bytes spelled out, so that a failure shows what differs.
inline std::string readable(std::string_view text) {
  static const char* const names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                        "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                        "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "ETB", "SYN",
                                        "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string out;
  for (unsigned char byte : text) {
    if (byte < 32) {
      out += '<';
      out += names[byte];
      out += '>';
    } else if (byte >= 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      out += "<";
      out += hex[byte >> 4];
      out += hex[byte & 15];
      out += ">";
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

inline std::string readable(const std::vector<std::uint8_t>& bytes) {
  return readable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline const char* kindName(VTToken::Kind kind) {
  switch (kind) {
    case VTToken::Kind::text:
      return "text";
    case VTToken::Kind::csi:
      return "csi";
    case VTToken::Kind::osc:
      return "osc";
    case VTToken::Kind::string:
      return "string";
    case VTToken::Kind::escape:
      return "escape";
  }
  return "?";
}

inline void PrintTo(const VTToken& token, std::ostream* out) {
  *out << kindName(token.kind) << ":";
  if (token.raw.size() > 200) {
    *out << token.raw.size() << " bytes";
  } else {
    *out << readable(token.raw);
  }
}

inline void PrintTo(const TerminalModes& modes, std::ostream* out) {
  *out << "{on";
  for (std::int64_t mode : modes.on) *out << ' ' << mode;
  *out << "; restoring " << readable(modes.restoring()) << '}';
}

inline VTToken tokenOf(VTToken::Kind kind, std::string_view raw) {
  return VTToken(kind, bytesOf(raw));
}

// The tokens a fresh scanner delivers for `calls`, one feed per entry.
inline std::vector<VTToken> scanCalls(VTScanner& scanner, const std::vector<std::string>& calls) {
  std::vector<VTToken> tokens;
  for (const std::string& call : calls) {
    scanner.feed(bytesOf(call),
                 [&tokens](const VTTokenView& token) { tokens.emplace_back(token); });
  }
  return tokens;
}

inline std::vector<VTToken> scanCalls(const std::vector<std::string>& calls) {
  VTScanner scanner;
  return scanCalls(scanner, calls);
}

// A mode record after noting every token of `stream`, scanned as one call.
inline TerminalModes modesAfter(std::string_view stream) {
  TerminalModes modes;
  VTScanner scanner;
  scanner.feed(bytesOf(stream), [&modes](const VTTokenView& token) { modes.note(token); });
  return modes;
}

}  // namespace pevra
