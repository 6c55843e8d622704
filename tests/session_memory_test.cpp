/*
 * Checks SessionMemory, which keeps the latest output up to a byte limit and tracks terminal
 * modes, against hand-worked cases and a plain reference trim. Appends grow `recent()`; once it
 * passes twice the limit, it is cut back to about the limit at a line start, never inside a
 * sequence. `start()` holds the modes of everything cut and `now()` the modes after all output, so
 * with limit zero or no cut yet the two agree. `showing()` replays the start modes, a kept title
 * and directory, then the recent bytes, leaving out bytes that only ask the terminal to answer.
 */
#include "session_memory.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/terminal_text.h"

namespace pevra {

namespace {

// Goes through bytesOf so the tests can write chunks as strings, escape bytes included.
void append(SessionMemory& memory, const std::string& chunk) {
  memory.append(bytesOf(chunk));
}

std::string recentOf(const SessionMemory& memory) {
  return textOf(memory.recent());
}

// `count` letters from 'a'; the cases stay under 26, so each byte is a letter and its place shows
// where a cut fell.
std::string alphabet(std::size_t count) {
  std::string letters;
  for (std::size_t index = 0; index < count; ++index) letters += static_cast<char>('a' + index);
  return letters;
}

struct TrimCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string recent;
};

// Worked with limit 10: 18 bytes stay, since 18 ≤ 20; adding "line4\n" makes 24, the cut starts at
// 24 − 10 = 14, the line feed at 17 moves it to 18, and only "line4\n" is left.
TEST(SessionMemory, CutsBackToTheLimitAtALineStart) {
  const std::vector<TrimCase> cases = {
      {"nothing cut up to twice the limit", {"line1\nline2\nline3\n"}, "line1\nline2\nline3\n"},
      {"cut after the first line feed of the last ten bytes",
       {"line1\nline2\nline3\n", "line4\n"},
       "line4\n"},
      {"no line feed: exactly the last ten bytes", {alphabet(21)}, "lmnopqrstu"},
      {"a line feed as the final byte empties it", {alphabet(20) + "\n"}, ""},
      {"a line feed first of the last ten leaves nine",
       {alphabet(11) + "\n" + alphabet(9)},
       alphabet(9)},
      {"exactly twice the limit cuts nothing",
       {alphabet(12), alphabet(8)},
       alphabet(12) + alphabet(8)},
      {"one byte more cuts", {alphabet(20), "!"}, "lmnopqrst!"},
      {"a sequence straddling the cut goes whole",
       {"\033[?1049h\033[1mhello\n", "\033[?25lworld"},
       "world"},
      {"a line feed inside a command counts, the command goes whole",
       {alphabet(12), "\033]0;t\nu\avw\n"},
       "vw\n"},
      {"an unfinished sequence at the end empties it",
       {alphabet(12), "\033]0;" + alphabet(10)},
       ""},
  };
  for (const TrimCase& test : cases) {
    SCOPED_TRACE(test.name);
    // With limit 10, a cut happens only past 20 bytes, so each case is sized just below or above
    // that.
    SessionMemory memory(10);
    for (const std::string& chunk : test.chunks) append(memory, chunk);
    EXPECT_EQ(readable(recentOf(memory)), readable(test.recent));
  }
}

TEST(SessionMemory, StartsFromTheModesOfWhatWasCut) {
  SessionMemory memory(10);
  append(memory, "\033[?1049h\033[1mhello\n");
  EXPECT_EQ(memory.now(), modesAfter("\033[?1049h\033[1m"));
  EXPECT_EQ(memory.start(), TerminalModes());
  append(memory, "\033[?25lworld");
  EXPECT_EQ(recentOf(memory), "world");
  EXPECT_EQ(memory.start(), modesAfter("\033[?1049h\033[1m\033[?25l"));
  append(memory, "\033[6n!!\n");
  // The 6n query asks the terminal for an answer, so the replay leaves it out and rebuilds the
  // modes in its own order instead of the order they came in.
  EXPECT_EQ(readable(textOf(memory.showing())), readable("\033[?1049h\033[?25l\033[1mworld!!\n"));
  EXPECT_EQ(memory.now(), memory.start());
}

TEST(SessionMemory, ShowsEverythingBeforeTheFirstTrim) {
  SessionMemory memory(100);
  EXPECT_TRUE(memory.showing().empty());
  // The \005 and the \033[c both ask the terminal to reply and are missing from the expected
  // replay below.
  append(memory, "$ ls\r\n\033[1;34mdir\033[0m\r\n\005\033[c\033[?2004h$ ");
  EXPECT_EQ(readable(textOf(memory.showing())),
            readable("$ ls\r\n\033[1;34mdir\033[0m\r\n\033[?2004h$ "));
  EXPECT_EQ(memory.limit(), 100);
}

TEST(SessionMemory, FollowsASequenceSplitOverAppends) {
  SessionMemory memory(100);
  // The sequence ends only with the second append, so the scanner must carry its state between
  // calls.
  append(memory, "\033[?10");
  EXPECT_FALSE(memory.now().onOtherScreen());
  append(memory, "49h");
  EXPECT_TRUE(memory.now().onOtherScreen());
  EXPECT_EQ(recentOf(memory), "\033[?1049h");
}

TEST(SessionMemory, GivesBackTheTitleAndDirectoryAfterTheirBytesWereCut) {
  SessionMemory memory(64);
  append(memory, "\033]7;file://host/srv/app\a\033]0;build: 2?\a");
  for (int line = 0; line < 40; ++line) append(memory, "line " + std::to_string(line) + "\r\n");
  ASSERT_EQ(recentOf(memory).find("\033]"), std::string::npos);
  // The title set with a bell and the directory both come back ended with ESC backslash, title
  // first, even though their bytes were cut.
  EXPECT_EQ(readable(memory.showing()),
            readable("\033]2;build: 2?\033\\\033]7;file://host/srv/app\033\\" + recentOf(memory)));

  // vim saves the title and sets its own; the replay repeats no window operation, so when it
  // restores the saved title within what is replayed, the replay ends by setting it again.
  append(memory, "\033[22;0t\033]2;vim\a");
  for (int line = 0; line < 40; ++line) append(memory, "line " + std::to_string(line) + "\r\n");
  append(memory, "\033]2;vim 2\a\033[23;0t$ ");
  const std::string shown = textOf(memory.showing());
  EXPECT_EQ(shown.rfind("\033]2;vim\033\\\033]7;", 0), 0u) << readable(shown);
  const std::string retitled = "\033]2;vim 2\a$ \033]2;build: 2?\033\\";
  EXPECT_EQ(readable(shown.substr(shown.size() - retitled.size())), readable(retitled));

  // Once a title is written after the restore, nothing more is needed.
  append(memory, "\033]2;shell\a");
  const std::string again = textOf(memory.showing());
  const std::string plain = "\033]2;vim 2\a$ \033]2;shell\a";
  EXPECT_EQ(readable(again.substr(again.size() - plain.size())), readable(plain));
}

TEST(SessionMemory, KeepsTheScreenModeAfterItIsCut) {
  SessionMemory memory(16);
  append(memory, "\033[?1049h\033[?1000h");
  for (int line = 0; line < 10; ++line) append(memory, "line " + std::to_string(line) + "\r\n");
  EXPECT_EQ(recentOf(memory).find("\033["), std::string::npos);
  const std::string shown = textOf(memory.showing());
  EXPECT_EQ(readable(shown), readable("\033[?1049h\033[?1000h" + recentOf(memory)));
  EXPECT_TRUE(memory.start().onOtherScreen());
}

TEST(SessionMemory, LeavesAStraddlingSequenceUnfinishedUntilItEnds) {
  // Limit 4: nine bytes pass 8, so the cut starts at 5, inside the unfinished OSC, which has no
  // end yet and so takes everything.
  SessionMemory memory(4);
  append(memory, "ab\033]0;xyz");
  EXPECT_EQ(recentOf(memory), "");
  // Three bytes stay under 8, so nothing is cut and the bell that ends the command stays first in
  // recent.
  append(memory, "\aqr");
  EXPECT_EQ(recentOf(memory), "\aqr");
  // Until the cut reaches them, the rest of the command is replayed as text (less its bell).
  EXPECT_EQ(readable(textOf(memory.showing())), readable("qr"));
  // Ten bytes pass 8; the cut at 6 lands inside \033[?1h and runs on to its end at 8, leaving
  // "kl".
  append(memory, "\033[?1hkl");
  EXPECT_EQ(recentOf(memory), "kl");
  EXPECT_EQ(readable(textOf(memory.showing())), readable("\033[?1h\033]2;xyz\033\\kl"));
}

TEST(SessionMemory, WithLimitZeroKeepsOnlyTheModes) {
  SessionMemory memory(0);
  // With limit zero any appended byte passes twice the limit, so every byte is cut and only modes
  // survive, even across the split \033[4 h.
  append(memory, "abc\033[?2004h\033[4");
  EXPECT_EQ(recentOf(memory), "");
  append(memory, "hdef\n");
  EXPECT_EQ(recentOf(memory), "");
  EXPECT_EQ(readable(textOf(memory.showing())), readable("\033[?2004h\033[4h"));
  EXPECT_EQ(memory.now(), memory.start());
}

TEST(SessionMemory, NeverHoldsMoreThanTwiceTheLimit) {
  SessionMemory memory(1000);
  std::string chunk;
  // 97 short lines that change colour, and the chunks below take longer and longer prefixes of
  // them.
  for (int index = 0; index < 97; ++index) chunk += "\033[3" + std::to_string(index % 8) + "mab\n";
  std::size_t appended = 0;
  for (int round = 0; round < 200; ++round) {
    append(memory, chunk.substr(0, static_cast<std::size_t>(round) % chunk.size() + 1));
    appended += static_cast<std::size_t>(round) % chunk.size() + 1;
    // Twice the limit holds after every append, because a cut only goes further forward, to a line
    // start or past a sequence.
    ASSERT_LE(memory.recent().size(), 2000u);
  }
  EXPECT_GT(appended, 4000u);
  EXPECT_GT(memory.recent().size(), 0u);
}

// The trim written out plainly: every cut byte is fed to a scanner of its own, from the first.
class PlainMemory {
 public:
  explicit PlainMemory(std::size_t limit) : limit_(limit) {}

  // now_ follows every byte as it comes; once recent_ passes twice the limit the cut starts limit_
  // bytes before its end, moves past the first line feed from there, then runs on byte by byte
  // while the start scanner is inside a sequence. Each cut byte is fed to start_, from the first
  // cut on, so start_ gives the modes at the new first byte.
  void append(const std::vector<std::uint8_t>& bytes) {
    nowScanner_.feed(bytes, [this](const VTTokenView& token) { now_.note(token); });
    recent_.insert(recent_.end(), bytes.begin(), bytes.end());
    if (recent_.size() <= 2 * limit_) return;
    std::size_t cut = recent_.size() - limit_;
    // With limit zero the search is skipped, so the cut takes everything and no line feed can keep
    // a byte.
    for (std::size_t at = cut; limit_ > 0 && at < recent_.size(); ++at) {
      if (recent_[at] == '\n') {
        cut = at + 1;
        break;
      }
    }
    auto noteStart = [this](const VTTokenView& token) { start_.note(token); };
    startScanner_.feed(std::span(recent_).first(cut), noteStart);
    while (!startScanner_.isBetweenSequences() && cut < recent_.size()) {
      startScanner_.feed(recent_[cut++], noteStart);
    }
    recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(cut));
  }

  std::size_t limit_;
  std::vector<std::uint8_t> recent_;
  TerminalModes start_;
  VTScanner startScanner_;
  TerminalModes now_;
  VTScanner nowScanner_;
};

// A fixed seed makes the same stream each run; limits 0 and 1 cover the edge cases, 333 the longer
// lines.
TEST(SessionMemory, MatchesAPlainTrimOnRandomOutput) {
  const std::vector<std::string> pieces = {
      "text ",     "\r\n",         "\n",      "\033[?1049h", "\033[?1049l",
      "\033[?25l", "\033[?25h",    "\033[1m", "\033[0m",     "\033[38;5;",
      "196m",      "\033[>1u",     "\033[<u", "\033[2;9r",   "\033(0",
      "\033(B",    "\033]0;title", "\a",      "\033\\",      "\033P",
      "\033[6n",   "\033",         "\033c",   "\005",        "\033[?2004;1000h"};
  std::mt19937 random(7);
  for (std::size_t limit : {0, 1, 7, 40, 333}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string stream;
    while (stream.size() < 40000) stream += pieces[random() % pieces.size()];
    SessionMemory memory(static_cast<std::int64_t>(limit));
    PlainMemory plain(limit);
    // Chunks cut the stream anywhere, sequences included, as reads from a terminal do.
    for (std::size_t at = 0; at < stream.size();) {
      // Chunk sizes run from 1 to limit + 149, so appends can land on either side of twice the
      // limit.
      const std::size_t count =
          std::min<std::size_t>(1 + random() % (limit + 150), stream.size() - at);
      const std::vector<std::uint8_t> chunk = bytesOf(std::string_view(stream).substr(at, count));
      at += count;
      memory.append(chunk);
      plain.append(chunk);
      ASSERT_EQ(readable(memory.recent()), readable(plain.recent_)) << "at " << at;
      ASSERT_EQ(memory.start(), plain.start_) << "at " << at;
      ASSERT_EQ(memory.now(), plain.now_) << "at " << at;
    }
  }
}

}  // namespace

}  // namespace pevra
