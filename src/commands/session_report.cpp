/*
 * Renders found and absent sessions as single-line JSON objects or as a column-aligned table.
 * ordered_json keeps members in insertion order, so the order of assignments in json() and
 * absent() is the documented member order. stateOf asks SessionControl only for sessions whose
 * current() is true, and table() lines those states up with sessions by index.
 */
#include "commands/session_report.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace pevra {

namespace SessionReport {

namespace {

using Object = nlohmann::ordered_json;

std::string line(const Object& object) {
  // Names and programs are whatever bytes a user gave; invalid UTF-8 is replaced, not fatal.
  return object.dump(-1, ' ', false, Object::error_handler_t::replace) + "\n";
}

std::string localTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // "YYYY-MM-DD HH:MM:SS" is 19 characters, well inside 32; a time localtime_r cannot convert, or
  // a failed strftime, shows "?".
  char text[32];
  if (::localtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return "?";
  return text;
}

}  // namespace

std::optional<SessionState> stateOf(const SessionEntry& session) {
  if (!session.current()) return std::nullopt;
  return SessionControl::state(session.paths);
}

std::string json(const SessionEntry& session, const std::optional<SessionState>& state) {
  Object object;
  object["format"] = format;
  object["name"] = session.name;
  object["state"] = session.current() ? "running" : "other-version";
  object["program"] = session.note.program;
  object["host"] = session.note.host;
  object["version"] = session.note.version;
  object["started"] = session.started;
  if (state && state->title) object["title"] = *state->title;
  if (state && state->directory) object["directory"] = *state->directory;
  object["socket"] = session.paths.socket();
  object["note"] = session.paths.note();
  return line(object);
}

std::string absent(const std::string& name, const SessionPaths& paths) {
  Object object;
  object["format"] = format;
  object["name"] = name;
  object["state"] = "absent";
  object["socket"] = paths.socket();
  object["note"] = paths.note();
  return line(object);
}

std::string table(const std::vector<SessionEntry>& sessions,
                  const std::vector<std::optional<SessionState>>& states) {
  if (sessions.empty()) return "";
  bool titled = false;
  // One session with a title adds the TITLE column for every row; the others get an empty cell.
  for (const auto& state : states) titled = titled || (state && state->title);
  std::vector<std::vector<std::string>> rows{{"NAME", "PROGRAM", "HOST", "STARTED", "SOCKET"}};
  if (titled) rows.front().push_back("TITLE");
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionEntry& session = sessions[i];
    std::string socket = session.paths.socket();
    if (!session.current())
      socket += "  (protocol " + std::to_string(session.note.version) + ": end it to start anew)";
    rows.push_back({session.name, session.note.program, std::to_string(session.note.host),
                    localTime(session.started), socket});
    if (titled) {
      // The size check lets states be shorter than sessions; a missing or empty state gives an
      // empty title.
      const bool known = i < states.size() && states[i] && states[i]->title;
      rows.back().push_back(known ? *states[i]->title : "");
    }
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], row[column].size());
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      text += row[column];
      // Two spaces follow each cell but the last, which is not padded: with a first-column width
      // of 6, "NAME" gets 4 spaces and "editor" gets 2.
      if (column + 1 < row.size()) text.append(widths[column] - row[column].size() + 2, ' ');
    }
    text += "\n";
  }
  return text;
}

}  // namespace SessionReport

}  // namespace pevra
