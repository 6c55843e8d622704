// Session paths and the note file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pevra-session/session_note.h"
#include "pevra-session/session_paths.h"
#include "platform/platform.h"

namespace pevra {

namespace {

namespace fs = std::filesystem;

TEST(SessionPaths, DerivedFromAFolderAndAName) {
  const SessionPaths paths(fs::path("/var/s"), "main");
  EXPECT_EQ(paths.socket(), "/var/s/main.sock");
  EXPECT_EQ(paths.note(), "/var/s/main.json");
  EXPECT_EQ(SessionPaths(std::string("a"), std::string("b")).socket(), "a");
  const std::string name = "main";
  EXPECT_EQ(SessionPaths(fs::path("/var/s"), name).note(), "/var/s/main.json");
}

TEST(SessionPaths, LongSocketPathsMoveToTheFallbackFolder) {
  const std::string fallback = "/tmp/pevra-session-" + std::to_string(::getuid());
  const std::string folder = "/" + std::string(89, 'f');  // 90 + "/" + name + ".sock"
  const SessionPaths exact(fs::path(folder), "abcd");     // 90 + 1 + 9 = 100 bytes
  EXPECT_EQ(exact.socket().size(), 100u);
  EXPECT_EQ(exact.note(), folder + "/abcd.json");
  const SessionPaths over(fs::path(folder), "abcde");
  EXPECT_EQ(over.socket(), fallback + "/abcde.sock");
  EXPECT_EQ(over.note(), fallback + "/abcde.json");
  // Measured in UTF-8 bytes: two-byte characters reach the limit with half as many characters.
  const SessionPaths accented(fs::path(folder), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(accented.socket(), fallback + "/\xC3\xA9\xC3\xA9\xC3\xA9.sock");
}

TEST(SessionPaths, FolderOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.sock", "/a/b"}, {"/a/b/", "/a"}, {"/c.sock", "/"}, {"c.sock", ""},
      {"/a//b", "/a"},         {"/", "/"},      {"a/b", "a"}};
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::folderOf(path), folder);
  }
}

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(SessionNote, WritesCompactJsonInItsOrder) {
  const SessionNote note{"zsh \"dev\"\n", 4711, 1};
  const auto json = note.json();
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"program":"zsh \"dev\"\n","host":4711,"version":1})");
  EXPECT_EQ(SessionNote::fromJson(json), note);
}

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
  EXPECT_EQ(SessionNote::read(link + "/main.json"), std::nullopt);
  ::unlink(link.c_str());
  fs::remove_all(folder);
}

}  // namespace

}  // namespace pevra
