// SessionControl::helper on real files in a private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pevra-session/session_control.h"
#include "platform/platform.h"

namespace pevra {

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp, with the bundled file and the copies folder as paths
// inside it; copies is not created here, so tests can see whether helper makes it. TearDown
// removes everything through an error_code, so a failed removal does not throw.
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

  // Overwrites the bundled file; tests that loop call it each round.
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
  // Masks off the file-type bits so the result compares with 0755 or 0700; a failed stat leaves 0.
  static mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
  // Lists only the folder's own entries, by file name, without descending.
  std::set<std::string> namesIn(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  fs::path root, bundled, copies;
};

// Each copy lands in a folder two levels below copies, which helper creates; for the empty
// contents the middle part is empty and the folder is copies/nested, whose parent is copies
// itself.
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

    // The copy's name is "pevra-session-" followed by the contents' hash in lowercase hex.
    ASSERT_EQ(installed, folder / c.name);
    EXPECT_EQ(contentsOf(*installed), c.contents);
    EXPECT_EQ(modeOf(*installed), 0755u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    // Only the copy may remain: the temporary file it was written through must be gone.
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
  // keeping is false in the next call, so this copy under another name must go.
  put(copies / "pevra-session-cbf29ce484222325", "", 0755);  // an older copy

  const auto second = SessionControl::helper(bundled, copies, false);

  ASSERT_EQ(second, first);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  // The same inode and the same modification time show the copy was neither rewritten nor replaced
  // by a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Cleaning happens even when nothing needs installing.
  EXPECT_EQ(namesIn(copies), std::set<std::string>{"pevra-session-e71fa2190541574b"});
}

// A copy at the right name that differs in bytes or lacks the execute bits is replaced at that
// name with the right contents and mode 0755.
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

// Only regular files named as this operation names copies are removed; everything else an
// application or a user keeps beside them stays, whatever its name.
TEST_F(HelperInstallation, KeepingDecidesWhetherOtherCopiesGoAndNothingElseEverDoes) {
  enum class Kind { file, folder, link };
  const struct {
    const char* name;
    Kind kind;
    bool copy;  // removed without `keeping`
  } entries[] = {
      {"pevra-session-cbf29ce484222325", Kind::file, true},  // an older copy
      {"pevra-session-39231913392937", Kind::file, true},    // one whose hash had leading zeros
      {"pevra-session-0", Kind::file, true},
      {"pevra-session-e71fa2190541574b.4711.new", Kind::file, false},  // a temporary file
      {"pevra-session-data", Kind::folder, false},
      {"pevra-session-0123456789abcdef", Kind::folder, false},
      {"pevra-session-fedcba9876543210", Kind::link, false},
      {"pevra-session-wrapper", Kind::file, false},
      {"pevra-session-E71FA2190541574C", Kind::file, false},
      {"pevra-session-0123456789abcdef0", Kind::file, false},  // 17 digits
      {"pevra-session-", Kind::file, false},
      {"pevra-session", Kind::file, false},
      {"notes.txt", Kind::file, false},
  };
  // Both runs create the same entries; with keeping true every one stays, with keeping false only
  // the entries marked copy go.
  for (const bool keeping : {true, false}) {
    SCOPED_TRACE(keeping ? "keeping" : "not keeping");
    bundle("abc");
    fs::remove_all(copies);
    fs::create_directories(copies);
    const fs::path outside = root / "outside";
    // The link entry points here; its contents must survive, so removal never writes through or
    // follows a link.
    put(outside, "linked", 0755);
    std::set<std::string> expected{"pevra-session-e71fa2190541574b"};
    for (const auto& entry : entries) {
      const fs::path path = copies / entry.name;
      if (entry.kind == Kind::file) put(path, "x", 0755);
      if (entry.kind == Kind::folder) {
        fs::create_directories(path);
        put(path / "inside", "x", 0644);
      }
      if (entry.kind == Kind::link) fs::create_symlink(outside, path);
      // The removed names carry 1, 14 or 16 lowercase hex digits; uppercase, 17 digits, an empty
      // suffix, other suffixes, folders and links all stay.
      if (keeping || !entry.copy) expected.insert(entry.name);
    }

    ASSERT_TRUE(SessionControl::helper(bundled, copies, keeping));

    EXPECT_EQ(namesIn(copies), expected);
    EXPECT_TRUE(fs::exists(copies / "pevra-session-data" / "inside"));
    EXPECT_EQ(contentsOf(outside), "linked");
  }
}

TEST_F(HelperInstallation, ALinkPlantedAtAnyTemporaryNameIsNeverWrittenThrough) {
  // The names a temporary file had before it was made per call: a link there pointed the write
  // at a file of the planter's choosing.
  bundle("abc");
  fs::create_directories(copies);
  const fs::path victim = root / "victim";
  put(victim, "precious", 0644);
  const std::string target = "pevra-session-e71fa2190541574b";
  // Links at two names built from this process's id and the copy's name, both pointing at the
  // victim file.
  for (const std::string& name : {target + "." + std::to_string(::getpid()) + ".new",
                                  "." + target + "." + std::to_string(::getpid()) + "-0-0-0"})
    fs::create_symlink(victim, copies / name);

  const auto installed = SessionControl::helper(bundled, copies, true);

  ASSERT_EQ(installed, copies / target);
  EXPECT_EQ(contentsOf(*installed), "abc");
  // Neither the victim's bytes nor its mode may change.
  EXPECT_EQ(contentsOf(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0644u);
}

// Two threads install the same new contents at the same moment, round after round: each call
// must answer with a complete copy of exactly those contents.
TEST_F(HelperInstallation, ThreadsInstallingAtOnceAllGetCorrectCopies) {
  // 200 rounds, each with 64 KiB of one letter behind the round number, so every round has
  // different contents and so a different copy name.
  constexpr int rounds = 200;
  std::vector<std::string> contents;
  for (int round = 0; round < rounds; ++round)
    contents.push_back(std::to_string(round) + std::string(64 * 1024, char('a' + round % 26)));
  const fs::path sources = root / "sources";
  fs::create_directories(sources);
  for (int round = 0; round < rounds; ++round) {
    const std::string& text = contents[static_cast<std::size_t>(round)];
    ASSERT_TRUE(platform::writeFile(sources / std::to_string(round), {text.begin(), text.end()}));
  }

  // Both threads wait here each round, so their two calls for the same contents start together.
  std::barrier together(2);
  std::atomic<int> wrong{0}, missing{0};
  const auto install = [&] {
    for (int round = 0; round < rounds; ++round) {
      together.arrive_and_wait();
      const auto installed = SessionControl::helper(sources / std::to_string(round), copies, true);
      if (!installed)
        ++missing;
      else if (contentsOf(*installed) != contents[static_cast<std::size_t>(round)])
        ++wrong;
    }
  };
  { std::jthread first(install), second(install); }
  EXPECT_EQ(missing.load(), 0) << "calls that installed nothing, of " << 2 * rounds;
  EXPECT_EQ(wrong.load(), 0) << "calls whose copy held other bytes, of " << 2 * rounds;
  // Every temporary file went: what is left is one copy per round.
  EXPECT_EQ(namesIn(copies).size(), static_cast<std::size_t>(rounds));
}

// Without a bundled file helper answers nullopt, creates no folder, and removes nothing even with
// keeping false.
TEST_F(HelperInstallation, AMissingBundledExecutableCreatesAndRemovesNothing) {
  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_FALSE(fs::exists(copies));

  fs::create_directories(copies);
  put(copies / "pevra-session-cbf29ce484222325", "", 0755);
  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_EQ(namesIn(copies), std::set<std::string>{"pevra-session-cbf29ce484222325"});
}

// A regular file stands where the copies folder would go; helper answers nullopt and leaves the
// file's bytes alone.
TEST_F(HelperInstallation, NoCopyWhereTheFolderCannotBe) {
  bundle("abc");
  put(copies, "a file where the folder should be", 0644);

  EXPECT_EQ(SessionControl::helper(bundled, copies, false), std::nullopt);
  EXPECT_EQ(contentsOf(copies), "a file where the folder should be");
}

}  // namespace

}  // namespace pevra
