/*
 * Turns a session note (program name, host number, version byte) into a compact JSON object and
 * back. It reads the note from a file only when that file's folder passes
 * SessionIO::isPrivateFolder. Parsing fails as a whole on any missing, mistyped or out-of-range
 * member, so a caller gets either a complete note or nothing.
 */
#include "pevra-session/session_note.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "session_io.h"

namespace pevra {

// Indent -1 gives a single line with no spaces; with the replace handler, bytes in `program` that
// are not UTF-8 become U+FFFD instead of making dump throw.
std::vector<std::uint8_t> SessionNote::json() const {
  // nlohmann's ordered_json keeps members in insertion order, the order session_note.h gives.
  nlohmann::ordered_json object;
  object["program"] = program;
  object["host"] = host;
  object["version"] = version;
  const std::string text =
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

std::optional<SessionNote> SessionNote::fromJson(const std::vector<std::uint8_t>& bytes) {
  // With exceptions off, malformed input yields a discarded value instead of throwing, which the
  // next check turns into nothing.
  const nlohmann::json object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto program = object.find("program");
  const auto host = object.find("host");
  const auto version = object.find("version");
  if (program == object.end() || host == object.end() || version == object.end())
    return std::nullopt;
  // is_number_integer holds for both signed and unsigned integers, so a value written as 3.0 is
  // refused.
  if (!program->is_string() || !host->is_number_integer() || !version->is_number_integer())
    return std::nullopt;
  // Signed and unsigned JSON integers are both accepted as long as the value is in range.
  const auto inRange = [](const nlohmann::json& number, std::int64_t low, std::int64_t high) {
    // An unsigned value is never below `low`, which is at most 0 here, so only the top needs
    // checking: a version of 300 fails because 300 > 255.
    if (number.is_number_unsigned()) return number.get<std::uint64_t>() <= std::uint64_t(high);
    const auto value = number.get<std::int64_t>();
    return value >= low && value <= high;
  };
  if (!inRange(*host, std::numeric_limits<std::int32_t>::min(),
               std::numeric_limits<std::int32_t>::max()) ||
      !inRange(*version, 0, 255))
    return std::nullopt;
  // Both numbers passed inRange, so reading them as int64 and narrowing keeps their values: a host
  // of -1 stays -1.
  return SessionNote{program->get<std::string>(),
                     static_cast<std::int32_t>(host->get<std::int64_t>()),
                     static_cast<std::uint8_t>(version->get<std::int64_t>())};
}

std::optional<SessionNote> SessionNote::read(const std::string& path) {
  // A folder that fails the check yields nothing without the file being opened.
  if (!SessionIO::isPrivateFolder(platform::folderOf(path))) return std::nullopt;
  const auto bytes = platform::readFile(path);
  if (!bytes) return std::nullopt;
  return fromJson(*bytes);
}

}  // namespace pevra
