// ContentHash: the 64-bit FNV-1a hash that names things after their contents: installed helper
// copies after their bytes (helper_installation.cpp) and fallback session files after the folder
// they stand for (session_paths.cpp). Not for security: it tells apart, it does not authenticate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pevra {

namespace ContentHash {

// Standard 64-bit FNV-1a: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
inline std::uint64_t fnv1a(const void* bytes, std::size_t count) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= at[i];
    hash *= 0x100000001b3;
  }
  return hash;
}

// `hash` in lowercase hexadecimal: without leading zeros, or with `padded` always 16 digits.
inline std::string hex(std::uint64_t hash, bool padded) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = digits[hash & 15];
  if (padded) return text;
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace ContentHash

}  // namespace pevra
