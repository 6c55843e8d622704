/*
 * Tests TerminalModes on byte streams written as strings: the sequence that restores the modes a
 * stream left set, the rule that tells terminal questions from other tokens, and the replay filter
 * that drops questions, sequences acting outside the screen, and ENQ and BEL in text. The filter
 * is checked on hand-written cases and against filteredTokenByToken, a reference built from
 * scanCalls, isQuestion and isSideEffect, on random streams, both whole and handed out in pieces
 * across the filter's stretch borders. Helpers from terminal_text convert between strings, bytes
 * and readable forms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/terminal_text.h"
#include "terminal_modes.h"

namespace pevra {

namespace {

using Kind = VTToken::Kind;

// Feeds the stream to modesAfter and renders its restoring sequence as text.
std::string restoringAfter(const std::string& stream) {
  return textOf(modesAfter(stream).restoring());
}

// The whole-stream form of the filter, rendered as text.
std::string replayableOf(const std::string& stream) {
  return textOf(TerminalModes::replayable(bytesOf(stream)));
}

struct TextCase {
  std::string input;
  std::string expected;
};

// The order comes from the restorer, not the stream: "2004h 1049h 1h = 25l" comes back as "1049h
// 1h 2004h = 25l". A combined "1006;1000h" comes back as two sequences, 1000 first; modes written
// back to their defaults leave nothing; parameters with leading zeros or empty fields come back as
// written.
TEST(ModeRestoration, RestoresModesInAFixedOrder) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"\033[?2004h\033[?1049h\033[?1h\033=\033[?25l",
       "\033[?1049h\033[?1h\033[?2004h\033=\033[?25l"},
      {"\033[>1u\033[?1049h\033[>5u\033[?1006;1000h\033[>4;2m",
       "\033[>1u\033[?1049h\033[?1000h\033[?1006h\033[>5u\033[>4;2m"},
      {"\033[?47h\033[?1049h\033[?1h", "\033[?47h\033[?1049h\033[?1h"},
      {"\033[?1h\033[?2004h\033[?1047h\033[?47h", "\033[?47h\033[?1047h\033[?1h\033[?2004h"},
      {"\033[?7l\033[?6h\033[?5h\033[4h\033[2;20r\033(0\033[1m\033[38;5;196m",
       "\033[?7l\033[?6h\033[?5h\033[4h\033[2;20r\033(0\033[1m\033[38;5;196m"},
      {"\033[38;5;196m\033(0\033[2;20r\033[4h\033[?5h\033[?6h\033[?7l\033[?25l\033=\033[>4;1m",
       "\033[>4;1m\033=\033[?25l\033[?7l\033[?6h\033[?5h\033[4h\033[2;20r\033(0\033[38;5;196m"},
      {"\033[?66h\033=", "\033[?66h\033="},
      {"\033[>1u\033[?1049h\033[>5u\033[?1049l\033[<u", "\033[>5u"},
      {"\033[?25h\033[?7h\033[>4;0m\033(B\033[r\033[0m", ""},
      {"\033[0002;0020r\033[01;;31m", "\033[0002;0020r\033[01;;31m"},
  };
  for (const TextCase& test : cases) {
    SCOPED_TRACE(readable(test.input));
    EXPECT_EQ(readable(restoringAfter(test.input)), readable(test.expected));
  }
}

// Sixteen pushes before the screen switch and sixteen after it: the restoring sequence gives the
// main screen's pushes before "1049h" and the other screen's after all the modes, and splits
// "2004;1049;1h" into three sequences.
TEST(ModeRestoration, PushesEachScreensKeyboardFlagsAroundTheModes) {
  std::string stream;
  std::string mainPushes;
  std::string otherPushes;
  for (int flags = 1; flags <= 16; ++flags) {
    stream += "\033[>" + std::to_string(flags) + "u";
    mainPushes += "\033[>" + std::to_string(flags) + "u";
  }
  stream += "\033[?2004;1049;1h";
  for (int flags = 17; flags <= 32; ++flags) {
    stream += "\033[>" + std::to_string(flags) + "u";
    otherPushes += "\033[>" + std::to_string(flags) + "u";
  }
  EXPECT_EQ(readable(restoringAfter(stream)),
            readable(mainPushes + "\033[?1049h\033[?1h\033[?2004h" + otherPushes));
}

struct QuestionCase {
  VTToken token;
  bool question;
};

TEST(ModeRestoration, TellsQuestionsFromOtherTokens) {
  // Text is never a question, whatever it holds. An operating-system command asks when a field
  // after its number is exactly "?", but not for the titles 0 and 2; a control string asks through
  // "$q" or "+q", while sixel does not; the other string introducers listed all count; in CSI the
  // final byte and intermediates decide, so "6n" asks and "6m" does not.
  const std::vector<QuestionCase> cases = {
      {tokenOf(Kind::text, "?\033[6n"), false},
      {tokenOf(Kind::escape, "\033Z"), true},  // DECID
      {tokenOf(Kind::escape, "\033Zx"), false},
      {tokenOf(Kind::escape, "\033c"), false},
      // Control strings: requests by their intermediates and final byte.
      {tokenOf(Kind::string, "\033P$qm\033\\"), true},
      {tokenOf(Kind::string, "\033P+q544e\033\\"), true},
      {tokenOf(Kind::string, "\033P1$q\"q\033\\"), true},
      {tokenOf(Kind::string, "\033Pq#0;2;0;0;0#0~~-\033\\"), false},  // sixel
      {tokenOf(Kind::string, "\033P0;1;8q\"1;1#0~\033\\"), false},    // sixel, parameters
      {tokenOf(Kind::string, "\033Pq"), false},                       // sixel, cut off
      {tokenOf(Kind::string, "\033P1$r0m\033\\"), false},
      {tokenOf(Kind::string, "\033P"), false},
      {tokenOf(Kind::string, "\033_Ga=q,i=1;AAAA\033\\"), true},
      {tokenOf(Kind::string, "\033_x\033\\"), true},
      {tokenOf(Kind::string, "\033X"), true},
      {tokenOf(Kind::string, "\033^pm\033\\"), true},
      // Operating-system commands: a field that is exactly `?`.
      {tokenOf(Kind::osc, "\033]11;?\a"), true},
      {tokenOf(Kind::osc, "\033]10;?\033\\"), true},
      {tokenOf(Kind::osc, "\033]4;1;?\a"), true},
      {tokenOf(Kind::osc, "\033]4;1;?;2;?\a"), true},
      {tokenOf(Kind::osc, "\033]52;c;?\a"), true},
      {tokenOf(Kind::osc, "\033]11;?"), true},  // cut off
      {tokenOf(Kind::osc, "\033]8;;a?b\a"), false},
      {tokenOf(Kind::osc, "\033]8;;https://x/a?q=1\033\\"), false},
      {tokenOf(Kind::osc, "\033]0;title\a"), false},
      {tokenOf(Kind::osc, "\033]0;?\a"), false},
      {tokenOf(Kind::osc, "\033]2;why?\a"), false},
      {tokenOf(Kind::osc, "\033]11;??\a"), false},
      {tokenOf(Kind::osc, "\033]11;rgb:0/0/0\a"), false},
      {tokenOf(Kind::osc, "\033]?\a"), false},
      {tokenOf(Kind::osc, "\033]"), false},
      {tokenOf(Kind::csi, "\033[c"), true},
      {tokenOf(Kind::csi, "\033[>c"), true},
      {tokenOf(Kind::csi, "\033[=c"), true},
      {tokenOf(Kind::csi, "\033[6n"), true},
      {tokenOf(Kind::csi, "\033[?6n"), true},
      {tokenOf(Kind::csi, "\033[18t"), true},
      {tokenOf(Kind::csi, "\033[22;0t"), true},
      {tokenOf(Kind::csi, "\033[?2004$p"), true},
      {tokenOf(Kind::csi, "\033[2004$p"), true},
      {tokenOf(Kind::csi, "\033[!p"), false},
      {tokenOf(Kind::csi, "\033[>q"), true},
      {tokenOf(Kind::csi, "\033[>0q"), true},
      {tokenOf(Kind::csi, "\033[ q"), false},
      {tokenOf(Kind::csi, "\033[2 q"), false},
      {tokenOf(Kind::csi, "\033[?1;1S"), true},
      {tokenOf(Kind::csi, "\033[2S"), false},
      {tokenOf(Kind::csi, "\033[?u"), true},
      {tokenOf(Kind::csi, "\033[>1u"), false},
      {tokenOf(Kind::csi, "\033[u"), false},
      {tokenOf(Kind::csi, "\033[?1049h"), false},
      {tokenOf(Kind::csi, "\033[6m"), false},
      {tokenOf(Kind::csi, "\033[?4m"), true},  // XTQMODKEYS
      {tokenOf(Kind::csi, "\033[>4;2m"), false},
      {tokenOf(Kind::csi, "\033[x"), true},  // DECREQTPARM
      {tokenOf(Kind::csi, "\033[1*x"), false},
      {tokenOf(Kind::csi, "\033[1$w"), true},
      {tokenOf(Kind::csi, "\033[1$u"), true},
      {tokenOf(Kind::csi, "\033[1;1;1;1;1;1*y"), true},
      {tokenOf(Kind::csi, "\033[1'|"), true},
      {tokenOf(Kind::csi, "\033[#R"), true},
      {tokenOf(Kind::csi, "\033[R"), false},
      {tokenOf(Kind::csi, ""), false},
  };
  // A failure prints the token itself.
  for (const QuestionCase& test : cases) {
    EXPECT_EQ(TerminalModes::isQuestion(test.token), test.question)
        << ::testing::PrintToString(test.token);
  }
}

// What acts outside the screen, and would act again on every attach, stays out of the replay;
// so do questions, told by their form; all else is replayed as written.
TEST(ModeRestoration, ReplaysNoSideEffectAndNoQuestionButEverythingHarmless) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"clipboard write", "a\033]52;c;aGVsbG8=\ab", "ab"},
      {"clipboard write ended by ST", "a\033]52;;aGVsbG8=\033\\b", "ab"},
      {"kitty clipboard", "a\033]5522;type=write\033\\b", "ab"},
      {"notification, iTerm2", "a\033]9;done\ab", "ab"},
      {"notification, rxvt", "a\033]777;notify;build;done\ab", "ab"},
      {"notification, kitty", "a\033]99;i=1;done\033\\b", "ab"},
      {"bells in text", "\aa\a\ab\a", "ab"},
      {"bells and ENQ between sequences", "x\a\033[1my\005\033[0m\a", "x\033[1my\033[0m"},
      {"a bell ends a title and stays", "\033]0;t\a\a", "\033]0;t\a"},
      // The scanner cuts tmux's doubled ESC apart: the wrapped write is judged, and left out, on
      // its own, and only the wrapper's lone ST remains.
      {"tmux passthrough", "a\033Ptmux;\033\033]52;c;eA==\a\033\\b", "a\033\\b"},
      {"link with ? in its address", "\033]8;;https://x/a?q=1\033\\link\033]8;;\033\\",
       "\033]8;;https://x/a?q=1\033\\link\033]8;;\033\\"},
      {"titles with ?", "\033]0;what?\a\033]2;?\a", "\033]0;what?\a\033]2;?\a"},
      {"sixel image", "\033P0;1;0q\"1;1;2;2#0;2;100;0;0#0~~\033\\",
       "\033P0;1;0q\"1;1;2;2#0;2;100;0;0#0~~\033\\"},
      {"colour set, not asked", "\033]11;rgb:00/00/00\a\033]4;1;#ff0000\a",
       "\033]11;rgb:00/00/00\a\033]4;1;#ff0000\a"},
      {"colour queries", "a\033]11;?\a\033]10;?\033\\\033]4;1;?\ab", "ab"},
      {"clipboard query", "a\033]52;c;?\ab", "ab"},
      {"capability and setting requests", "a\033P+q544e\033\\\033P$qm\033\\b", "ab"},
      {"APC graphics", "a\033_Ga=T,f=100;AAAA\033\\b", "ab"},
      {"DECID and the modifier-key query", "a\033Z\033[?4mb", "ab"},
      {"window moves and title saves", "a\033[3;0;0t\033[22;0tb", "ab"},
      {"screen settings", "\033[?1049h\033[2J\033[H\033]133;A\a$ \033[4 q",
       "\033[?1049h\033[2J\033[H\033]133;A\a$ \033[4 q"},
      // A kept image cut off by the next sequence gets an end of its own, like a command.
      {"sixel cut off by a question", "\033Pq#0~\033[6nz", "\033Pq#0~\033\\z"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(readable(replayableOf(test.input)), readable(test.expected));
  }
}

// ENQ disappears from text; a CSI cut off at the end of the stream is dropped; CAN ends the
// sequence it interrupts, so "\033[1\0305" leaves only "5"; the mode query "\033[?25$p" goes while
// the mode set after it stays.
TEST(ModeRestoration, ReplaysOutputWithoutQuestions) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"a\005b\005", "ab"},
      {"\005\005\005", ""},
      {"\033[6n\033[c\033[>c\033[18t\033[?u\033[>q\033[?2004$p\033[2004$p\033[?1;1S", ""},
      {"\033]11;?\a\033]0;title\a\033]8;;a?b\a", "\033]0;title\a\033]8;;a?b\a"},
      {"\033Pq#0\033\\\033_x\033\\", "\033Pq#0\033\\"},
      {"ok\033[1mA\033[0m\r\n\033[", "ok\033[1mA\033[0m\r\n"},
      {"\033[?25$p\033[?25h", "\033[?25h"},
      // A command cut off by the next sequence gets an end of its own, or it would run on into
      // what follows once that sequence is left out; here it would become a colour query.
      {"x\033]0;t\033[6nz", "x\033]0;t\033\\z"},
      {"\033]11;\033[6n?\a", "\033]11;\033\\?"},
      {"\033]11;\033[2\030?\a", "\033]11;\033\\?"},
      {"\033]0;t\033[1mz", "\033]0;t\033\\\033[1mz"},
      {"\033[1\0305\033(\033(0\033\033c", "5\033(0\033c"},
      {"a\033[?1049h\033(0q\033(B\033[2;5r\033]0;x\a\033[K\033M\0337\r\n",
       "a\033[?1049h\033(0q\033(B\033[2;5r\033]0;x\a\033[K\033M\0337\r\n"},
  };
  for (const TextCase& test : cases) {
    SCOPED_TRACE(readable(test.input));
    EXPECT_EQ(readable(replayableOf(test.input)), readable(test.expected));
  }
}

// The replay is appended: bytes already in the vector stay in front.
TEST(ModeRestoration, AppendsTheReplayAfterWhatIsThere) {
  std::vector<std::uint8_t> into = bytesOf("\033[?1049h");
  TerminalModes::replayable(bytesOf("a\033[c\005b"), into);
  EXPECT_EQ(textOf(into), "\033[?1049hab");
}

// The filter written out token by token: the reference for the random tests below.
std::string filteredTokenByToken(const std::string& stream) {
  std::string expected;
  for (const VTToken& token : scanCalls({stream})) {
    if (token.kind == Kind::text) {
      for (std::uint8_t byte : token.raw) {
        if (byte != 0x05 && byte != 0x07) expected += static_cast<char>(byte);
      }
    } else if (!TerminalModes::isQuestion(token) && !TerminalModes::isSideEffect(token)) {
      const std::string raw = textOf(token.raw);
      expected += raw;
      const bool ended = (token.kind == Kind::osc && raw.back() == '\a') ||
                         (raw.size() >= 2 && raw.substr(raw.size() - 2) == "\033\\");
      if ((token.kind == Kind::osc || token.kind == Kind::string) && !ended) expected += "\033\\";
    }
  }
  return expected;
}

// Pieces that open sequences without ending them, end or cancel them (ST, BEL, CAN), or form
// questions, so random joins often give cut-off, interrupted and nested cases.
const std::vector<std::string> densePieces = {
    "ab",          "\005",       "\r\n",   "\033[6n",   "\033[1m", "\033[?2004$p",
    "\033]11;?\a", "\033]0;t\a", "\033P",  "\033\\",    "\033",    "\033[",
    "\030",        "\033(0",     "\033c",  "\033]8;;x", "q",       "\a",
    "\033]52;c;",  "\033P+q",    "\033Pq", "?",         ";"};

// Joins up to most - 1 random pieces; a draw of 0 gives an empty stream.
std::string randomOutput(std::mt19937& random, std::size_t most) {
  std::string stream;
  for (std::size_t count = random() % most; count > 0; --count) {
    stream += densePieces[random() % densePieces.size()];
  }
  return stream;
}

// Against random output dense in questions, dropped sequences and ENQ bytes.
TEST(ModeRestoration, ReplayMatchesATokenByTokenFilter) {
  // A fixed seed makes every stream, and so any failure, the same on each run.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    const std::string stream = randomOutput(random, 30);
    ASSERT_EQ(readable(replayableOf(stream)), readable(filteredTokenByToken(stream)))
        << readable(stream);
  }
}

// The filter hands its result over a stretch at a time; every kind of token must come out whole
// and once when it lies across the border of two stretches, and no piece may hold back more than
// about a stretch.
TEST(ModeRestoration, AReplayInPiecesIsTheSameAcrossTheBordersOfItsStretches) {
  // before runs from 0 to 47, so the first random run starts 48 different distances short of the
  // first border; the run of y then carries the second random run across a later border.
  std::mt19937 random(12);
  const std::size_t stretch = TerminalModes::replayStretch;
  for (std::size_t before = 0; before < 48; ++before) {
    std::string stream(stretch - before, 'x');
    stream += randomOutput(random, 20);
    stream += std::string(stretch, 'y') + randomOutput(random, 20);
    std::string joined;
    std::size_t largest = 0;
    // The callback receives each piece in turn; joined, they must equal the whole-stream
    // reference.
    TerminalModes::replayable(bytesOf(stream), [&](std::span<const std::uint8_t> piece) {
      joined.append(piece.begin(), piece.end());
      largest = std::max(largest, piece.size());
    });
    ASSERT_EQ(readable(joined), readable(filteredTokenByToken(stream)))
        << "border after " << stretch - before << " bytes";
    // A piece may run past the stretch by at most 64 bytes, and no more.
    ASSERT_LE(largest, stretch + 64);
  }
}

}  // namespace

}  // namespace pevra
