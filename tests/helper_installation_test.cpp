// SessionControl::helper on real files in a private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pevra-session/session_control.h"
#include "platform/platform.h"

namespace pevra {

namespace {

namespace fs = std::filesystem;

class HelperInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/pevra-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    bundled = root / "bundled";
    copies = root / "copies";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void bundle(const std::string& contents) {
    ASSERT_TRUE(platform::writeFile(bundled, {contents.begin(), contents.end()}));
  }
  static void put(const fs::path& path, const std::string& contents, mode_t mode) {
    ASSERT_TRUE(platform::writeFile(path, {contents.begin(), contents.end()}));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string contentsOf(const fs::path& path) {
    const auto bytes = platform::readFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
  }
  static mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
  std::set<std::string> namesIn(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path root, bundled, copies;
};

TEST_F(HelperInstallation, NamesTheCopyByItsContentsAndCreatesAPrivateFolder) {
  const struct {
    const char* contents;
    const char* name;
  } cases[] = {
      {"abc", "pevra-session-e71fa2190541574b"},
      {"", "pevra-session-cbf29ce484222325"},   // the FNV-1a offset basis itself
      {"baa", "pevra-session-39231913392937"},  // a hash with leading zeros, which are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle(c.contents);
    const fs::path folder = copies / c.contents / "nested";

    const auto installed = SessionControl::helper(bundled, folder, true);

    ASSERT_EQ(installed, folder / c.name);
    EXPECT_EQ(contentsOf(*installed), c.contents);
    EXPECT_EQ(modeOf(*installed), 0755u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{c.name}) << "a temporary file was left";
  }
}

TEST_F(HelperInstallation, ReusesAnIdenticalExecutableCopyWithoutWritingIt) {
  bundle("abc");
  const auto first = SessionControl::helper(bundled, copies, true);
  ASSERT_TRUE(first);
  // Age the copy, so that any rewrite shows in its modification time.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, first->c_str(), old, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  put(copies / "pevra-session-0ld", "old", 0755);

  const auto second = SessionControl::helper(bundled, copies, false);

  ASSERT_EQ(second, first);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Cleaning happens even when nothing needs installing.
  EXPECT_EQ(namesIn(copies), std::set<std::string>{"pevra-session-e71fa2190541574b"});
}

TEST_F(HelperInstallation, ReplacesACopyThatDiffersOrIsNotExecutable) {
  const struct {
    const char* name;
    const char* contents;
    mode_t mode;
  } cases[] = {
      {"different contents", "abd", 0755},
      {"not executable", "abc", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle("abc");
    fs::create_directories(copies);
    const fs::path target = copies / "pevra-session-e71fa2190541574b";
    put(target, c.contents, c.mode);

    const auto installed = SessionControl::helper(bundled, copies, true);

    ASSERT_EQ(installed, target);
    EXPECT_EQ(contentsOf(target), "abc");
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_EQ(namesIn(copies), std::set<std::string>{target.filename()});
  }
}

TEST_F(HelperInstallation, KeepingDecidesWhetherOtherPrefixedEntriesGo) {
  for (const bool keeping : {true, false}) {
    SCOPED_TRACE(keeping ? "keeping" : "not keeping");
    bundle("abc");
    fs::remove_all(copies);
    fs::create_directories(copies / "pevra-session-folder");
    put(copies / "pevra-session-folder" / "inside", "x", 0644);
    put(copies / "pevra-session-cbf29ce484222325", "", 0755);             // an older copy
    put(copies / "pevra-session-e71fa2190541574b.4711.new", "ab", 0644);  // another's temporary
    put(copies / "pevra-session", "not a copy", 0755);
    put(copies / "notes.txt", "mine", 0644);

    ASSERT_TRUE(SessionControl::helper(bundled, copies, keeping));

    std::set<std::string> expected{"pevra-session-e71fa2190541574b", "pevra-session", "notes.txt"};
    if (keeping) {
      expected.insert({"pevra-session-folder", "pevra-session-cbf29ce484222325",
                       "pevra-session-e71fa2190541574b.4711.new"});
    }
    EXPECT_EQ(namesIn(copies), expected);
  }
}

TEST_F(HelperInstallation, AMissingBundledExecutableCreatesAndRemovesNothing) {
  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_FALSE(fs::exists(copies));

  fs::create_directories(copies);
  put(copies / "pevra-session-cbf29ce484222325", "", 0755);
  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_EQ(namesIn(copies), std::set<std::string>{"pevra-session-cbf29ce484222325"});
}

TEST_F(HelperInstallation, NoCopyWhereTheFolderCannotBe) {
  bundle("abc");
  put(copies, "a file where the folder should be", 0644);

  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_EQ(contentsOf(copies), "a file where the folder should be");
}

}  // namespace

}  // namespace pevra
