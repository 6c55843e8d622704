// Session paths and the note file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "content_hash.h"
#include "pevra-session/session_note.h"
#include "pevra-session/session_paths.h"
#include "platform/platform.h"
#include "support/scoped_environment.h"

namespace pevra {

namespace {

namespace fs = std::filesystem;

// Two strings used to pick the socket-and-note form silently, and two literals were ambiguous:
// only the named constructors make paths now.
static_assert(!std::is_constructible_v<SessionPaths, std::string, std::string>);
// The three assertions make the build fail if a constructor from two strings, or from a path and a
// string, or from two C strings comes back, so paths can only come from `at` or `named`.
static_assert(!std::is_constructible_v<SessionPaths, std::filesystem::path, std::string>);
static_assert(!std::is_constructible_v<SessionPaths, const char*, const char*>);

TEST(SessionPaths, AtKeepsBothPathsAndNamedDerivesThemFromAFolder) {
  // `at` stores both paths exactly as given, with no folder, suffix or check added.
  const SessionPaths given = SessionPaths::at("a", "b");
  EXPECT_EQ(given.socket(), "a");
  EXPECT_EQ(given.note(), "b");
  // Both spellings must give the same two files, so a trailing slash on the folder is dropped
  // before the name is joined.
  for (const char* folder : {"/var/s", "/var/s/"}) {
    SCOPED_TRACE(folder);
    const auto paths = SessionPaths::named(folder, "main");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->socket(), "/var/s/main.sock");
    EXPECT_EQ(paths->note(), "/var/s/main.json");
  }
}

// The fallback folder is the default folder, which follows XDG_RUNTIME_DIR: each case runs with
// it unset, so the fallback is the one under /tmp.
TEST(SessionPaths, LongSocketPathsMoveToTheFallbackFolderUnderADigestOfTheFolder) {
  // With the variable unset, the fallback folder is the one under /tmp named after the user id.
  const ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string fallback = "/tmp/pevra-session-" + std::to_string(::getuid());
  // The folder is one slash and 89 letters, 90 bytes; a four-byte name adds 1 + 4 + 5, giving the
  // 100-byte socket the next lines expect to stay in place.
  const std::string folder = "/" + std::string(89, 'f');   // 90 + "/" + name + ".sock"
  const auto exact = SessionPaths::named(folder, "abcd");  // 90 + 1 + 9 = 100 bytes
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->socket().size(), 100u);
  EXPECT_EQ(exact->note(), folder + "/abcd.json");

  // FNV-1a 64 of the folder's path, so the name can be checked by hand.
  const std::string digest =
      ContentHash::hex(ContentHash::fnv1a(folder.data(), folder.size()), true);
  // A 64-bit digest written in hex is always 16 digits.
  ASSERT_EQ(digest.size(), 16u);
  // One more byte in the name makes the socket 101 bytes, which the test expects to move; the note
  // moves with it, and both use the name, a dash and the digest.
  const auto over = SessionPaths::named(folder, "abcde");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->socket(), fallback + "/abcde-" + digest + ".sock");
  EXPECT_EQ(over->note(), fallback + "/abcde-" + digest + ".json");
  // Measured in UTF-8 bytes: two-byte characters reach the limit with half as many characters.
  const auto accented = SessionPaths::named(folder, "\xC3\xA9\xC3\xA9\xC3\xA9");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->socket(), fallback + "/\xC3\xA9\xC3\xA9\xC3\xA9-" + digest + ".sock");

  // Another long folder with the same name gets other files; the same folder written with a
  // trailing slash gets the same ones.
  const auto other = SessionPaths::named("/" + std::string(89, 'g'), "abcde");
  ASSERT_TRUE(other);
  EXPECT_NE(other->socket(), over->socket());
  EXPECT_NE(other->note(), over->note());
  // The whole optional is compared, so the folder with a trailing slash must hash to the same
  // digest.
  EXPECT_EQ(SessionPaths::named(folder + "/", "abcde"), over);
}

TEST(SessionPaths, InvalidNamesAndNamesThatFitNowhereGiveNoPaths) {
  const ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
  using Problem = SessionPaths::Problem;
  // "/tmp/pevra-session-<uid>/" + name + "-" + 16 digits + ".sock" must stay within 103 bytes.
  const std::size_t room =
      103 - ("/tmp/pevra-session-" + std::to_string(::getuid()) + "/").size() - 17 - 5;
  // At 121 bytes this folder leaves no room for any socket of its own, so every name under it is
  // judged by the fallback; with uid 1000 the prefix is 24 bytes and room is 103 - 24 - 17 - 5 =
  // 57.
  const std::string longFolder = "/" + std::string(120, 'f');
  const struct {
    std::string folder;
    std::string name;
    std::optional<Problem> problem;
  } cases[] = {
      {"/var/s", "", Problem::emptyName},
      {"/var/s", ".", Problem::reservedName},
      {"/var/s", "..", Problem::reservedName},
      {"/var/s", "a/b", Problem::separatorInName},
      {"/var/s", "/", Problem::separatorInName},
      {"/var/s", std::string("a\0b", 3), Problem::nulInName},
      {"", "main", Problem::emptyFolder},
      {longFolder, std::string(room + 1, 'n'), Problem::tooLong},
      {"/var/s", std::string(200, 'n'), Problem::tooLong},
      // Still valid: dots and spaces inside a name, and the longest name that fits the fallback.
      {"/var/s", "...", std::nullopt},
      {"/var/s", ".hidden name", std::nullopt},
      {longFolder, std::string(room, 'n'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.substr(0, 10) + " / " + c.name.substr(0, 10) + " (" +
                 std::to_string(c.name.size()) + " bytes)");
    // `problem` and `named` must agree: paths come back exactly when no problem is reported.
    EXPECT_EQ(SessionPaths::problem(c.folder, c.name), c.problem);
    const auto paths = SessionPaths::named(c.folder, c.name);
    EXPECT_EQ(paths.has_value(), !c.problem.has_value());
    if (paths) {
      // Every socket path that is produced must fit in 103 bytes.
      EXPECT_LE(paths->socket().size(), 103u);
    }
  }
}

TEST(SessionPaths, DefaultFolderIsAPrivateRuntimeFolderOrOneUnderTmp) {
  // mkdtemp creates the folder with mode 0700; each round below first sets the mode its case
  // needs.
  char pattern[] = "/tmp/pevra-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string runtime = pattern;
  const std::string tmp = "/tmp/pevra-session-" + std::to_string(::getuid());
  const struct {
    std::optional<std::string> value;
    mode_t mode;
    std::string folder;
  } cases[] = {
      {runtime, 0700, runtime + "/pevra-session"},
      {runtime, 0755, tmp},               // readable by others: not private
      {runtime + "/missing", 0700, tmp},  // not there
      {"relative", 0700, tmp},            // not an absolute path
      {"", 0700, tmp},
      {std::nullopt, 0700, tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)") + " " + std::to_string(c.mode));
    ::chmod(runtime.c_str(), c.mode);
    // A missing value unsets the variable for this round.
    const ScopedEnvironment set("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(SessionPaths::defaultFolder(), fs::path(c.folder));
    // The fallback of a long folder follows the default folder.
    const auto paths = SessionPaths::named("/" + std::string(120, 'f'), "main");
    ASSERT_TRUE(paths);
    EXPECT_EQ(platform::folderOf(paths->socket()), c.folder);
  }
  fs::remove_all(runtime);
}

TEST(SessionPaths, FolderOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.sock", "/a/b"}, {"/a/b/", "/a"}, {"/c.sock", "/"}, {"c.sock", ""},
      {"/a//b", "/a"},         {"/", "/"},      {"a/b", "a"}};
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE(path);
    // The last slash is cut off together with any slashes doubled before it; a path with no slash
    // has an empty folder, and the root stays "/".
    EXPECT_EQ(platform::folderOf(path), folder);
  }
}

// `fromJson` takes bytes, so each text is copied byte by byte.
std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(SessionNote, WritesCompactJsonInItsOrder) {
  const SessionNote note{"zsh \"dev\"\n", 4711, 1};
  const auto json = note.json();
  // Keys come out in the order program, host, version, with no spaces, and the quotes and newline
  // in the program are escaped.
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"program":"zsh \"dev\"\n","host":4711,"version":1})");
  EXPECT_EQ(SessionNote::fromJson(json), note);
}

// Any key order, whitespace, unicode escapes and extra keys are accepted; a missing or non-string
// field, a version outside 0 to 255, a host beyond 32 bits or with a fraction, an array, cut-off
// text and empty text are all refused. A negative host and version 2 still parse.
TEST(SessionNote, ReadsAnyValidFormAndRefusesTheRest) {
  const std::optional<SessionNote> expected = SessionNote{"sh", 42, 1};
  const std::pair<const char*, std::optional<SessionNote>> cases[] = {
      {R"({"version":1,"host":42,"program":"sh"})", expected},
      {"{\n  \"program\" : \"\\u0073h\",\n  \"host\" : 42,\n  \"version\" : 1,\n  \"x\": [1]\n}",
       expected},
      {R"({"program":"sh","host":-7,"version":2})", SessionNote{"sh", -7, 2}},
      {R"({"program":"sh","host":42})", std::nullopt},
      {R"({"program":"sh","host":"42","version":1})", std::nullopt},
      {R"({"program":"sh","host":42,"version":256})", std::nullopt},
      {R"({"program":"sh","host":42,"version":-1})", std::nullopt},
      {R"({"program":"sh","host":2147483648,"version":1})", std::nullopt},
      {R"({"program":"sh","host":42.5,"version":1})", std::nullopt},
      {R"({"program":7,"host":42,"version":1})", std::nullopt},
      {R"(["sh",42,1])", std::nullopt},
      {R"({"program":"sh","host":42,"version":1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, note] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SessionNote::fromJson(bytes(text)), note);
  }
}

TEST(SessionNote, ReadTrustsOnlyAPrivateFolder) {
  char pattern[] = "/tmp/pevra-note-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/main.json";
  ASSERT_TRUE(platform::writeFileAtomically(path, SessionNote{"sh", 42, 1}.json()));
  EXPECT_EQ(SessionNote::read(path), (SessionNote{"sh", 42, 1}));
  ::chmod(folder.c_str(), 0750);
  EXPECT_EQ(SessionNote::read(path), std::nullopt);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(SessionNote::read(folder + "/missing.json"), std::nullopt);
  const std::string link = folder + "-link";
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  // The folder itself is private, yet a note reached through a symbolic link to it is refused.
  EXPECT_EQ(SessionNote::read(link + "/main.json"), std::nullopt);
  ::unlink(link.c_str());
  fs::remove_all(folder);
}

}  // namespace

}  // namespace pevra
