/*
 * Derives the session state a host reports from the tracked terminal modes, and carries it as
 * JSON. stateOf copies a non-empty title and, through directoryOf, turns the OSC 7 announcement
 * into a plain path. json writes only the fields that are known. fromJson reads them back and
 * treats each one on its own, so a missing or non-string member leaves only that field absent.
 */
#include <nlohmann/json.hpp>

#include "session_state_of.h"

namespace pevra {

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Gives -1 for any byte that is not a hex digit, which the caller uses to leave a malformed escape
// as written.
int hexValue(std::uint8_t digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The path of SCHEME://HOST/PATH, from its first `/` after the host on; empty when it has none.
std::span<const std::uint8_t> pathAfterHost(std::span<const std::uint8_t> rest) {
  const auto slash = std::find(rest.begin(), rest.end(), '/');
  return rest.subspan(static_cast<std::size_t>(slash - rest.begin()));
}

}  // namespace

std::optional<std::string> directoryOf(std::span<const std::uint8_t> announced) {
  static constexpr std::string_view file = "file://";
  static constexpr std::string_view kitty = "kitty-shell-cwd://";
  std::string path;
  if (startsWith(announced, file)) {
    const std::span<const std::uint8_t> encoded = pathAfterHost(announced.subspan(file.size()));
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      // Both digits must be present and hex: "%20" becomes a space (2*16+0 = 32), while "%2" at
      // the end or "%zz" is copied literally.
      if (encoded[at] == '%' && at + 2 < encoded.size() && hexValue(encoded[at + 1]) >= 0 &&
          hexValue(encoded[at + 2]) >= 0) {
        path += static_cast<char>(hexValue(encoded[at + 1]) * 16 + hexValue(encoded[at + 2]));
        at += 2;
      } else {
        path += static_cast<char>(encoded[at]);
      }
    }
  } else if (startsWith(announced, kitty)) {
    const std::span<const std::uint8_t> written = pathAfterHost(announced.subspan(kitty.size()));
    path.assign(written.begin(), written.end());
  } else if (startsWith(announced, "/")) {
    path.assign(announced.begin(), announced.end());
  }
  // Empty covers an unknown scheme, a URL with no path after its host, and an empty announcement.
  if (path.empty()) return std::nullopt;
  return path;
}

SessionState stateOf(const TerminalModes& modes) {
  SessionState state;
  // An empty title means unknown, so the field stays absent rather than empty.
  if (!modes.title.empty()) state.title.emplace(modes.title.begin(), modes.title.end());
  // Even a non-empty announcement can leave the directory absent when directoryOf recognises none
  // of its forms.
  if (!modes.directory.empty()) state.directory = directoryOf(modes.directory);
  return state;
}

std::string SessionState::json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (title) object["title"] = *title;
  if (directory) object["directory"] = *directory;
  // Bytes that are not UTF-8 become U+FFFD rather than making the answer fail.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SessionState> SessionState::fromJson(std::string_view text) {
  const nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  SessionState state;
  // Only input that is not a JSON object fails as a whole; a member that is missing or not a
  // string just leaves its field absent.
  const auto field = [&object](const char* name) -> std::optional<std::string> {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  state.title = field("title");
  state.directory = field("directory");
  return state;
}

}  // namespace pevra
