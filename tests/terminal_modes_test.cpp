/*
 * Checks that TerminalModes, built by modesAfter from a byte stream, follows the state a program
 * leaves in a terminal: private and ANSI modes, keyboard flag stacks for each screen, kept
 * renditions, the scroll region, the character set, the keypad, the title and the directory. Each
 * case builds its expected value by hand from a default Modes, so every field the case does not
 * name must still equal its default after the stream. Resets, the bounds on the kept lists, the
 * fixed list of kept modes and the bytes restoring() replays are checked in tests of their own.
 */
#include "terminal_modes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/terminal_text.h"

namespace pevra {

namespace {

using Modes = TerminalModes;

// Replaces a list's contents with `entries`, pushed in order, so the expected value is built
// through the same push path the bounded lists use.
template <class List>
void fill(List& list, std::initializer_list<typename List::Iterator::value_type> entries) {
  list.clear();
  for (const auto& entry : entries) list.push(entry);
}

// One stream and the change it should make to a default Modes; an empty lambda means the stream
// leaves every field at its default.
struct NoteCase {
  const char* stream;
  std::function<void(Modes&)> expect;
};

TEST(TerminalModes, FollowsTheModesAProgramSets) {
  const std::vector<NoteCase> cases = {
      {"\033[?1049h\033[?2004;1000;1006h",
       [](Modes& m) {
         // All four private modes are followed, from both sequences; the cases below show that
         // modes outside the kept list (9, 12, 20, private 4) and sequences with an intermediate
         // or a `$` are ignored.
         m.on = {1000, 1006, 1049, 2004};
       }},
      {"\033[?1049;9;12h", [](Modes& m) { m.on = {1049}; }},
      {"\033[?2004h\033[?2004l", [](Modes&) {}},
      {"\033[?25;7l\033[?25h", [](Modes& m) { m.wrapOff = true; }},
      {"\033[?25l", [](Modes& m) { m.cursorHidden = true; }},
      {"\033[?5;6h", [](Modes& m) { m.reversed = m.origin = true; }},
      {"\033[?5;6h\033[?6;5l", [](Modes&) {}},
      {"\033[?;1h", [](Modes& m) { m.on = {1}; }},
      {"\033[?1049 h", [](Modes&) {}},
      {"\033[?1049$p", [](Modes&) {}},
      {"\033[20;4h", [](Modes& m) { m.inserting = true; }},
      {"\033[4h\033[;4l", [](Modes&) {}},
      {"\033[4 h", [](Modes&) {}},
      {"\033[?4h", [](Modes&) {}},
      {"\033[>4;2m", [](Modes& m) { m.modifyOtherKeys = 2; }},
      {"\033[>4;2m\033[>4m", [](Modes&) {}},
      {"\033[>4;2m\033[>4;0m", [](Modes&) {}},
      {"\033[>4;2m\033[>4;m", [](Modes&) {}},
      {"\033[>4;2m\033[>m", [](Modes& m) { m.modifyOtherKeys = 2; }},
      {"\033[>4;2m\033[>1;3m", [](Modes& m) { m.modifyOtherKeys = 2; }},
      {"\033[>4;2;9m", [](Modes& m) { m.modifyOtherKeys = 2; }},
      {"\033[>1u\033[>3u",
       [](Modes& m) {
         // CSI > u pushes its flags on the main screen's stack, with no parameter pushing 0; CSI =
         // u sets the top, a second parameter of 2 OR-ing and 3 clearing bits (7 & ~2 = 5), any
         // other mode replacing it, and an empty stack taken as 0.
         fill(m.keyboardMain, {1, 3});
       }},
      {"\033[>u", [](Modes& m) { fill(m.keyboardMain, {0}); }},
      {"\033[>1u\033[?1049h\033[>5u",
       [](Modes& m) {
         // Once mode 1049 is on, pushes go to the other screen's stack while the main one keeps
         // {1}.
         m.on = {1049};
         fill(m.keyboardMain, {1});
         fill(m.keyboardOther, {5});
       }},
      {"\033[>1u\033[?1049h\033[>5u\033[?1049l\033[<u",
       [](Modes& m) { fill(m.keyboardOther, {5}); }},
      {"\033[?47h\033[>2u\033[=8;2u\033[<9u\033[>6u",
       [](Modes& m) {
         // Mode 47 also selects the other stack: 2 is set with OR 8 to 10, popping 9 empties it,
         // then 6 is pushed. In the cases below, a pop with 0 or no parameter removes one entry,
         // popping more than the stack holds empties it, and a pop on an empty stack does nothing.
         m.on = {47};
         fill(m.keyboardOther, {6});
       }},
      {"\033[>1u\033[>3u\033[<0u", [](Modes& m) { fill(m.keyboardMain, {1}); }},
      {"\033[>1u\033[>3u\033[<u", [](Modes& m) { fill(m.keyboardMain, {1}); }},
      {"\033[>1u\033[>3u\033[<2u", [](Modes&) {}},
      {"\033[>1u\033[>3u\033[<9u", [](Modes&) {}},
      {"\033[<u", [](Modes&) {}},
      {"\033[=5u", [](Modes& m) { fill(m.keyboardMain, {5}); }},
      {"\033[>1u\033[=4;2u", [](Modes& m) { fill(m.keyboardMain, {5}); }},
      {"\033[>7u\033[=2;3u", [](Modes& m) { fill(m.keyboardMain, {5}); }},
      {"\033[>7u\033[=2u", [](Modes& m) { fill(m.keyboardMain, {2}); }},
      {"\033[>7u\033[=2;9u", [](Modes& m) { fill(m.keyboardMain, {2}); }},
      {"\033[=2;3u", [](Modes& m) { fill(m.keyboardMain, {0}); }},
      {"\033[=2;2u", [](Modes& m) { fill(m.keyboardMain, {2}); }},
      {"\033[1m\033[31m",
       [](Modes& m) {
         // Renditions are kept as their raw sequences; one whose first parameter is 0 drops
         // everything before it and is kept itself, while CSI m, CSI 0 m and CSI 00 m leave
         // nothing, and an empty first parameter, as in CSI ; 32 m, is no reset.
         fill(m.styles, {bytesOf("\033[1m"), bytesOf("\033[31m")});
       }},
      {"\033[1m\033[0;32m", [](Modes& m) { fill(m.styles, {bytesOf("\033[0;32m")}); }},
      {"\033[1m\033[;32m",
       [](Modes& m) {
         fill(m.styles, {bytesOf("\033[1m"), bytesOf("\033[;32m")});
       }},
      {"\033[1m\033[m", [](Modes&) {}},
      {"\033[1m\033[:4m", [](Modes&) {}},
      {"\033[1m\033[0:4;3m", [](Modes& m) { fill(m.styles, {bytesOf("\033[0:4;3m")}); }},
      {"\033[1m\033[4:0m",
       [](Modes& m) {
         fill(m.styles, {bytesOf("\033[1m"), bytesOf("\033[4:0m")});
       }},
      {"\033[1m\033[0\r1m", [](Modes&) {}},
      {"\033[1m\033[2\r;0m",
       [](Modes& m) {
         // Digits after the CR are not read as parameters: 0 CR 1 reads as a lone 0 and clears the
         // list, while 2 CR ; 0 has 2 as its first parameter and is kept.
         fill(m.styles, {bytesOf("\033[1m"), bytesOf("\033[2\r;0m")});
       }},
      {"\033[1m\033[0m", [](Modes&) {}},
      {"\033[1m\033[00m", [](Modes&) {}},
      {"\033[1m\033[;m",
       [](Modes& m) {
         // CSI ; m is kept as a rendition, and sequences with an intermediate or a marker are
         // ignored. Below, the scroll region keeps the last CSI r with parameters, is cleared by
         // CSI r or CSI ; r, and ignores CSI ? r and CSI 1 space r.
         fill(m.styles, {bytesOf("\033[1m"), bytesOf("\033[;m")});
       }},
      {"\033[1m\033[4 m\033[?0m", [](Modes& m) { fill(m.styles, {bytesOf("\033[1m")}); }},
      {"\033[5;20r", [](Modes& m) { m.region = bytesOf("\033[5;20r"); }},
      {"\033[5r", [](Modes& m) { m.region = bytesOf("\033[5r"); }},
      {"\033[5;20r\033[;r", [](Modes&) {}},
      {"\033[5;20r\033[r", [](Modes&) {}},
      {"\033[5;20r\033[?r\033[1 r", [](Modes& m) { m.region = bytesOf("\033[5;20r"); }},
      {"\033(0", [](Modes& m) { m.characterSet = bytesOf("\033(0"); }},
      {"\033(0\033(B", [](Modes&) {}},
      {"\033)0\033*0", [](Modes&) {}},
      {"\033=", [](Modes& m) { m.keypadApplication = true; }},
      {"\033=\033>", [](Modes&) {}},
      {"\033[?1049h\033[1m\033=\033c", [](Modes&) {}},
      {"\033[?1049h\033[!\"p", [](Modes& m) { m.on = {1049}; }},
      {"\033]0;t?\a\033P$q\033\\hi\033[6n\033[?1u",
       [](Modes& m) {
         // An OSC 0 title fills both title and titleWritten and counts one write; the DCS, the
         // cursor report request and CSI ? 1 u after it change nothing.
         m.title = m.titleWritten = bytesOf("t?");
         m.titleWrites = 1;
       }},
      {"\033]52;c;eA==\a\033]11;?\a\033]8;;x\a\033Pq~\033\\", [](Modes&) {}},
  };
  for (const NoteCase& test : cases) {
    SCOPED_TRACE(readable(std::string_view(test.stream)));
    Modes expected;
    test.expect(expected);
    EXPECT_EQ(modesAfter(test.stream), expected);
  }
}

TEST(TerminalModes, AResetClearsEveryField) {
  // The stream sets a field of each kind, so a reset that missed any one of them would fail the
  // comparison with a default Modes.
  const std::string everything =
      "\033[>1u\033[?1049;2004h\033[>5u\033[>4;2m\033=\033[?25;7l\033[?6;5h\033[4h\033[2;9r"
      "\033(0\033[1m";
  for (const char* reset : {"\033c", "\033[!p", "\033[3!p"}) {
    SCOPED_TRACE(readable(std::string_view(reset)));
    // Checked first so that a reset that does nothing cannot pass by comparing two defaults.
    EXPECT_NE(modesAfter(everything), Modes());
    EXPECT_EQ(modesAfter(everything + reset), Modes());
  }
}

TEST(TerminalModes, BoundedListsKeepTheNewestEntries) {
  std::string pushes;
  // Nineteen pushes of flags 1 to 19 against a stack that keeps sixteen: the oldest three, 1 to 3,
  // are dropped.
  for (int flags = 1; flags <= 19; ++flags) pushes += "\033[>" + std::to_string(flags) + "u";
  Modes expected;
  fill(expected.keyboardMain, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  EXPECT_EQ(modesAfter(pushes), expected);

  // A stack still takes pops and sets correctly after its storage has wrapped around.
  expected.keyboardMain.popBack(15);
  // Popping 15 of the 16 leaves {4}; CSI = 32 ; 2 u then ORs 32 in, giving 36, which the stream
  // must reproduce after its storage has wrapped.
  expected.keyboardMain.back() |= 32;
  EXPECT_EQ(modesAfter(pushes + "\033[<15u\033[=32;2u"), expected);

  std::string renditions;
  Modes styled;
  // Thirty renditions into a list that keeps 24: colours 0 to 5 are dropped and 6 to 29 remain.
  for (int colour = 0; colour < 30; ++colour) {
    std::string sequence = "\033[38;5;" + std::to_string(colour) + "m";
    renditions += sequence;
    if (colour >= 6) styled.styles.push(bytesOf(sequence));
  }
  ASSERT_EQ(styled.styles.size(), 24u);
  EXPECT_EQ(modesAfter(renditions), styled);
  // A reset rendition clears a full, wrapped list just as it clears a short one.
  EXPECT_EQ(modesAfter(renditions + "\033[0;1m"), modesAfter("\033[0;1m"));
}

// The window title and the working directory are followed like the modes, so that a view that
// attaches after their bytes were trimmed still gets its tab label; `restoring` gives them back.
TEST(TerminalModes, FollowsTheTitleAndTheDirectory) {
  // One byte over labelLimit; the "too long to keep" case expects it to clear the title, dropping
  // the earlier "one" too.
  const std::string longTitle(TerminalModes::labelLimit + 1, 't');
  // Besides OSC 0 and 2: OSC 1, other numbers and malformed numbers set no title; OSC 7 ? sets no
  // directory; ESC c and CSI ! p keep both; CSI 22 t saves the title on a stack that CSI 23 t
  // pops, while a second parameter of 1 neither saves nor restores it.
  const struct {
    const char* name;
    std::string stream;
    std::string title;
    std::string directory;
  } cases[] = {
      {"OSC 0", "\033]0;vim: a?b.c\a", "vim: a?b.c", ""},
      {"OSC 2 ended by ST", "\033]2;make; ok\033\\", "make; ok", ""},
      {"OSC 2 cut off by a sequence", "\033]2;half\033[1m", "half", ""},
      {"the last one wins", "\033]0;one\a\033]2;two\a", "two", ""},
      {"an empty title clears it", "\033]0;one\a\033]2;\a", "", ""},
      {"the icon name is not the title", "\033]0;one\a\033]1;icon\a", "one", ""},
      {"not a title", "\033]20;x\a\033]02x;y\a\033]l;z\a", "", ""},
      {"too long to keep", "\033]0;one\a\033]2;" + longTitle + "\a", "", ""},
      {"directory", "\033]7;file://host/home/me\a", "", "file://host/home/me"},
      {"a question is no directory", "\033]7;file:///a\a\033]7;?\a", "", "file:///a"},
      {"both, through a reset", "\033]7;file:///tmp\a\033]2;t\a\033c\033[!p", "t", "file:///tmp"},
      // vim saves the title, sets its own and restores the saved one when it ends.
      {"saved and restored", "\033]2;shell\a\033[22;0t\033]2;vim\a\033[23;0t", "shell", ""},
      {"saved twice", "\033]2;a\a\033[22t\033]2;b\a\033[22;2t\033]2;c\a\033[23t", "b", ""},
      {"the icon name alone is not saved", "\033]2;a\a\033[22;1t\033]2;b\a\033[23;1t", "b", ""},
      {"restored with nothing saved", "\033]2;a\a\033[23;0t", "a", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Modes modes = modesAfter(test.stream);
    EXPECT_EQ(readable(textOf(modes.title)), readable(test.title));
    EXPECT_EQ(readable(textOf(modes.directory)), readable(test.directory));
  }

  // restoring() replays the modes and renditions first, then the title as OSC 2 and the directory
  // as OSC 7, each ended by ST whatever terminator it arrived with.
  const Modes labelled = modesAfter("\033[?1049h\033[1m\033]0;a?b\a\033]7;file:///tmp\033\\");
  EXPECT_EQ(readable(labelled.restoring()),
            readable("\033[?1049h\033[1m\033]2;a?b\033\\\033]7;file:///tmp\033\\"));
}

TEST(TerminalModes, KnowsWhichModesItKeeps) {
  // The kept modes are fixed: seventeen, listed in ascending order, of which 47, 1047 and 1049
  // select the other screen.
  EXPECT_EQ(TerminalModes::kept.size(), 17u);
  EXPECT_EQ(TerminalModes::kept.list(),
            (std::vector<std::int64_t>{1, 47, 66, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1016,
                                       1047, 1049, 2004, 2027, 2031, 2048}));
  EXPECT_EQ(TerminalModes::otherScreen.list(), (std::vector<std::int64_t>{47, 1047, 1049}));
  // Any one of the other-screen modes is enough, even set alongside another; turning it off or ESC
  // c returns to the main screen, and modes such as 1 or 2004 do not count.
  for (const char* stream : {"\033[?47h", "\033[?1047h", "\033[?1049h", "\033[?1;1047h"}) {
    EXPECT_TRUE(modesAfter(stream).onOtherScreen()) << readable(std::string_view(stream));
  }
  for (const char* stream : {"", "\033[?1;2004h", "\033[?1049h\033[?1049l", "\033[?1049h\033c"}) {
    EXPECT_FALSE(modesAfter(stream).onOtherScreen()) << readable(std::string_view(stream));
  }
}

}  // namespace

}  // namespace pevra
