/*
 * Checks VTScanner, which cuts a byte stream fed in calls into text, CSI, OSC, other control
 * string and escape tokens, holding an unfinished sequence between calls. Table cases fix the
 * token rules, including cancels, cut-off strings and the 65536-byte bound on a held sequence. The
 * same cases are then fed split at every boundary, and random streams are compared with a
 * byte-by-byte reference scanner through both feed and feedSequences, along with pendingSize and
 * isBetweenSequences after every call. VTToken's reading of final byte, marker, parameters and
 * intermediates from its raw bytes is checked last.
 */
#include "vt_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/reference_scanner.h"
#include "support/terminal_text.h"

namespace pevra {

namespace {

using Kind = VTToken::Kind;
using Entry = std::optional<std::int64_t>;

// `calls` are fed in order to one scanner, and `expected` lists every token delivered across all
// of them.
struct ScanCase {
  const char* name;
  std::vector<std::string> calls;
  std::vector<VTToken> expected;
};

// Builders for the expected token of each kind from its raw bytes.
VTToken text(std::string_view raw) {
  return tokenOf(Kind::text, raw);
}
VTToken csi(std::string_view raw) {
  return tokenOf(Kind::csi, raw);
}
VTToken osc(std::string_view raw) {
  return tokenOf(Kind::osc, raw);
}
VTToken controlString(std::string_view raw) {
  return tokenOf(Kind::string, raw);
}
VTToken escape(std::string_view raw) {
  return tokenOf(Kind::escape, raw);
}

std::string repeated(char byte, std::size_t count) {
  return std::string(count, byte);
}

// The 7 introducer bytes plus 65600 payload bytes pass the 65536-byte bound long before the BEL,
// so all of it, BEL and z included, comes out as text.
const std::string overlongOsc = "\033]52;c;" + repeated('A', 65600) + "\az";
// 2 + 65534 + 1 = 65537 bytes: the BEL is the 65537th byte, and it is taken only because it ends
// the sequence.
const std::string fullOsc = "\033]" + repeated('A', 65534) + "\a";

std::vector<ScanCase> scanCases() {
  // C0 controls in ground stay text; CAN and SUB drop a CSI along with themselves, while an OSC
  // keeps them; ESC inside a CSI drops it and starts anew, but inside an OSC or control string it
  // delivers the string unterminated; BEL ends only an OSC; 8-bit introducers and ST are plain
  // bytes.
  return {
      {"controls in ground are text", {"hi\r\n"}, {text("hi\r\n")}},
      {"text around a sequence", {"a\033[1;31mb"}, {text("a"), csi("\033[1;31m"), text("b")}},
      {"sequence completes in a later call",
       {"a\033", "[2J", "b"},
       {text("a"), csi("\033[2J"), text("b")}},
      {"one text token per call", {"ab", "cd"}, {text("ab"), text("cd")}},
      {"private marker", {"\033[?1049h"}, {csi("\033[?1049h")}},
      {"CR inside a control sequence", {"\033[1\r2A"}, {csi("\033[1\r2A")}},
      {"CAN drops the sequence and itself", {"\033[12\030x"}, {text("x")}},
      {"SUB drops the sequence and itself", {"a\033[12\032x"}, {text("a"), text("x")}},
      {"ESC drops a control sequence", {"\033[12\033[3m"}, {csi("\033[3m")}},
      {"designation", {"\033(B"}, {escape("\033(B")}},
      {"ESC drops an escape with intermediates", {"\033(\033(0"}, {escape("\033(0")}},
      {"two-byte escape", {"\0337"}, {escape("\0337")}},
      {"ESC ESC drops the first", {"\033\033c"}, {escape("\033c")}},
      {"ESC CR", {"\033\r"}, {escape("\033\r")}},
      {"lone string terminator", {"\033\\"}, {escape("\033\\")}},
      {"ESC CAN is an escape", {"\033\030"}, {escape("\033\030")}},
      {"CAN ends an escape with intermediates", {"\033 \030"}, {escape("\033 \030")}},
      {"osc ended by BEL", {"\033]0;title\a"}, {osc("\033]0;title\a")}},
      {"osc ended by ESC \\", {"\033]0;title\033\\"}, {osc("\033]0;title\033\\")}},
      {"osc cut off by an escape", {"\033]0;t\033c"}, {osc("\033]0;t"), escape("\033c")}},
      {"osc cut off by an osc", {"\033]8;;x\033]8;;\a"}, {osc("\033]8;;x"), osc("\033]8;;\a")}},
      {"osc cut off, then ESC ESC", {"\033]0;t\033\033[m"}, {osc("\033]0;t"), csi("\033[m")}},
      {"osc keeps CAN and SUB", {"\033]x\030\032\a"}, {osc("\033]x\030\032\a")}},
      {"BEL does not end a control string",
       {"\033Pq#0\ax\033\\"},
       {controlString("\033Pq#0\ax\033\\")}},
      {"terminator split over two calls", {"\033_ab\033", "\\"}, {controlString("\033_ab\033\\")}},
      {"cut off across calls",
       {"\033]0;t\033", "[1mz"},
       {osc("\033]0;t"), csi("\033[1m"), text("z")}},
      {"string cut off by ESC ESC across calls",
       {"\033Xa\033", "\033", "7"},
       {controlString("\033Xa"), escape("\0337")}},
      {"8-bit introducers are text",
       {"\x9b"
        "1m\x9d"
        "0;t\a"},
       {text("\x9b"
             "1m\x9d"
             "0;t\a")}},
      {"8-bit string terminator is payload",
       {"\033]0;t\x9c"
        "x\a"},
       {osc("\033]0;t\x9c"
            "x\a")}},
      {"unfinished sequence waits", {"ab\033[1"}, {text("ab")}},
      {"overlong osc is given up as text", {overlongOsc}, {text(overlongOsc)}},
      {"osc completed by its 65537th byte", {fullOsc}, {osc(fullOsc)}},
      {"control sequence completed by its 65537th byte",
       {"\033[" + repeated('1', 65534) + "m"},
       {csi("\033[" + repeated('1', 65534) + "m")}},
      {"overlong control sequence is given up",
       {"\033[" + repeated('1', 65535) + "2m"},
       {text("\033[" + repeated('1', 65535) + "2m")}},
      {"ESC as the 65537th byte of a string is given up with it",
       {"\033P" + repeated('x', 65534) + "\033\\"},
       {text("\033P" + repeated('x', 65534) + "\033\\")}},
      {"given-up string, then a terminator",
       {"\033P" + repeated('x', 65535) + "\033\\"},
       {text("\033P" + repeated('x', 65535)), escape("\033\\")}},
      {"overlong escape intermediates are given up",
       {"\033" + repeated(' ', 65536) + "x"},
       {text("\033" + repeated(' ', 65536) + "x")}},
  };
}

// Adjacent text tokens joined: where calls split the stream is the only thing that changes them.
std::vector<VTToken> joinText(const std::vector<VTToken>& tokens) {
  std::vector<VTToken> joined;
  for (const VTToken& token : tokens) {
    // Only text merges; two adjacent sequences stay separate tokens.
    if (token.kind == Kind::text && !joined.empty() && joined.back().kind == Kind::text) {
      joined.back().raw.insert(joined.back().raw.end(), token.raw.begin(), token.raw.end());
    } else {
      joined.push_back(token);
    }
  }
  return joined;
}

std::string joinCalls(const std::vector<std::string>& calls) {
  std::string all;
  for (const std::string& call : calls) all += call;
  return all;
}

TEST(VTScanner, DeliversTheTokensOfEachCase) {
  for (const ScanCase& test : scanCases()) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(scanCalls(test.calls), test.expected);
  }
}

// Every case again, with the stream cut into two calls at every byte boundary (a sample of them
// for the long cases), and once byte by byte.
TEST(VTScanner, GivesTheSameTokensWhereverTheStreamIsSplit) {
  for (const ScanCase& test : scanCases()) {
    SCOPED_TRACE(test.name);
    const std::string all = joinCalls(test.calls);
    const std::vector<VTToken> expected = joinText(test.expected);
    std::vector<std::size_t> cuts;
    // Short streams are cut at every position; long ones only near the start, around the
    // 65536-byte bound and at the end, with cuts past the end dropped.
    if (all.size() <= 64) {
      for (std::size_t cut = 0; cut <= all.size(); ++cut) cuts.push_back(cut);
    } else {
      for (std::size_t cut :
           {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
            std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{65538},
            all.size() - 2, all.size() - 1, all.size()}) {
        if (cut <= all.size()) cuts.push_back(cut);
      }
    }
    for (std::size_t cut : cuts) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      // A cut inside text yields two text tokens, so both sides are compared joined.
      EXPECT_EQ(joinText(scanCalls({all.substr(0, cut), all.substr(cut)})), expected);
    }
    // Byte-by-byte feeding is only run for short streams, where it holds every sequence across the
    // most calls.
    if (all.size() <= 64) {
      std::vector<std::string> single;
      for (char byte : all) single.emplace_back(1, byte);
      SCOPED_TRACE("byte by byte");
      EXPECT_EQ(joinText(scanCalls(single)), expected);
    }
  }
}

TEST(VTScanner, ReportsWhetherASequenceIsPartlyCollected) {
  VTScanner scanner;
  EXPECT_TRUE(scanner.isBetweenSequences());
  EXPECT_TRUE(scanCalls(scanner, {""}).empty());
  EXPECT_TRUE(scanner.isBetweenSequences());

  // The trailing ESC is held: one pending byte, and the scanner is no longer between sequences.
  EXPECT_EQ(scanCalls(scanner, {"ab\033"}), std::vector<VTToken>{text("ab")});
  EXPECT_FALSE(scanner.isBetweenSequences());
  EXPECT_EQ(scanner.pendingSize(), 1u);
  // An empty call delivers nothing and changes no state.
  EXPECT_TRUE(scanCalls(scanner, {"]0;t", ""}).empty());
  EXPECT_FALSE(scanner.isBetweenSequences());
  // The BEL completes the OSC from bytes held over several calls and leaves nothing pending.
  EXPECT_EQ(scanCalls(scanner, {"\a"}), std::vector<VTToken>{osc("\033]0;t\a")});
  EXPECT_TRUE(scanner.isBetweenSequences());
  EXPECT_EQ(scanner.pendingSize(), 0u);

  scanCalls(scanner, {"\033[1"});
  EXPECT_FALSE(scanner.isBetweenSequences());
  // CAN cancels the held CSI without delivering anything, returning the scanner to ground.
  scanCalls(scanner, {"\030"});
  EXPECT_TRUE(scanner.isBetweenSequences());
}

TEST(VTScanner, HoldsNoMoreThanTheLimit) {
  VTScanner scanner;
  scanCalls(scanner, {"\033]" + repeated('A', 65534)});
  // 2 + 65534 = 65536 bytes, the most it holds; the next byte, A, neither ends the sequence nor
  // fits, so everything held plus A and the B after it comes out as one text token.
  EXPECT_EQ(scanner.pendingSize(), 65536u);
  // The 65537th byte, unless it terminates, gives the whole sequence up.
  EXPECT_EQ(scanCalls(scanner, {"AB"}),
            std::vector<VTToken>{text("\033]" + repeated('A', 65535) + "B")});
  EXPECT_EQ(scanner.pendingSize(), 0u);
  EXPECT_TRUE(scanner.isBetweenSequences());
}

TEST(VTScanner, CopiesAreIndependent) {
  VTScanner first;
  scanCalls(first, {"\033[3"});
  // The copy takes the held bytes; completing each one differently shows neither sees the other's
  // bytes.
  VTScanner second = first;
  EXPECT_EQ(scanCalls(first, {"1m"}), std::vector<VTToken>{csi("\033[31m")});
  EXPECT_EQ(scanCalls(second, {"2m"}), std::vector<VTToken>{csi("\033[32m")});
}

// Random streams dense in introducers and terminators, cut into random calls, against a plain
// byte-by-byte scanner (support/reference_scanner.h); now and then a payload long enough to reach
// the limit.
TEST(VTScanner, AgreesWithAPlainByteByByteScanner) {
  static const std::string mixed =
      std::string("\033\033\033[]PX^_\\\a\030\032 $!(?>;:019mhHq\r\n\x9b\x9c") + "Aa";
  // Long runs of parameter and intermediate bytes, and of text, between introducers.
  static const std::string parameters = "\033[\033[0123456789;:<=>? !$0123456789;;;mmmabcdef\r";
  // A fixed seed makes every round, and the round number in a failure, reproducible.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    // Even rounds draw from `mixed`, odd ones from `parameters`.
    const std::string& alphabet = round % 2 == 0 ? mixed : parameters;
    std::string stream;
    std::size_t length = random() % 200;
    for (std::size_t index = 0; index < length; ++index) {
      stream += alphabet[random() % alphabet.size()];
      // Every hundredth round puts a run of 65530 to 65541 A's or spaces in the middle, so held
      // sequences reach, or pass, the 65536-byte bound.
      if (round % 100 == 0 && index == length / 2) {
        stream += std::string(65530 + random() % 12, random() % 2 ? 'A' : ' ');
      }
    }
    VTScanner scanner;
    VTScanner sequencesOnly;
    ReferenceScanner reference;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Calls run up to 80000 bytes, and one in three is cut to 1 to 4, so sequences often
      // straddle calls.
      std::size_t count = std::min<std::size_t>(stream.size() - at, 1 + random() % 80000);
      if (random() % 3 == 0) count = std::min<std::size_t>(count, 1 + random() % 4);
      const std::vector<std::uint8_t> call = bytesOf(std::string_view(stream).substr(at, count));
      std::vector<VTToken> tokens;
      scanner.feed(call, [&tokens](const VTTokenView& token) { tokens.emplace_back(token); });
      const std::vector<VTToken> expected = reference.feed(call.data(), call.size());
      ASSERT_EQ(tokens, expected) << "round " << round << " at " << at << ": "
                                  << readable(stream.substr(0, 400));
      std::vector<VTToken> sequences;
      // A second scanner fed only through feedSequences must deliver the same sequence tokens,
      // with text left out, and hold the same pending bytes.
      sequencesOnly.feedSequences(call.data(), call.size(), [&sequences](const VTTokenView& token) {
        sequences.emplace_back(token);
      });
      std::erase_if(tokens, [](const VTToken& token) { return token.kind == Kind::text; });
      ASSERT_EQ(sequences, tokens);
      ASSERT_EQ(sequencesOnly.pendingSize(), reference.pendingSize());
      // State is compared after every call rather than at the end, so a failure names the call
      // where the scanners first differ.
      ASSERT_EQ(scanner.isBetweenSequences(), reference.isBetweenSequences());
      ASSERT_EQ(scanner.pendingSize(), reference.pendingSize());
      at += count;
    }
  }
}

// What VTToken should derive from its raw bytes: the final byte, the private marker, parameters
// with an empty entry for each empty one, and the intermediate bytes.
struct DerivedCase {
  VTToken token;
  std::optional<std::uint8_t> final;
  std::optional<std::uint8_t> marker;
  std::vector<Entry> parameters;
  std::string intermediates;
};

TEST(VTToken, DerivesItsFieldsFromTheRawBytes) {
  // An empty optional, standing for a parameter with no digits.
  const Entry absent;
  // Colon subparameters are dropped and a leading colon leaves the first parameter empty; leading
  // zeros are read away and values stop at 1000000; a marker counts only right after the
  // introducer; digits after an intermediate or a CR are not parameters; the last byte is the
  // final even when it is '[' or '?'; OSC, control strings and text derive nothing.
  const std::vector<DerivedCase> cases = {
      {csi("\033[1;31m"), 'm', {}, {1, 31}, ""},
      {csi("\033[?1049h"), 'h', '?', {1049}, ""},
      {csi("\033[>4;1m"), 'm', '>', {4, 1}, ""},
      {csi("\033[<0;1;2M"), 'M', '<', {0, 1, 2}, ""},
      {csi("\033[=5u"), 'u', '=', {5}, ""},
      {csi("\033[;5H"), 'H', {}, {absent, 5}, ""},
      {csi("\033[;H"), 'H', {}, {absent, absent}, ""},
      {csi("\033[H"), 'H', {}, {}, ""},
      {csi("\033[m"), 'm', {}, {}, ""},
      {csi("\033[?m"), 'm', '?', {}, ""},
      {csi("\033[?"), '?', '?', {}, ""},
      {csi("\033[38:2::255:0:0m"), 'm', {}, {38}, ""},
      {csi("\033[1:2;;3m"), 'm', {}, {1, absent, 3}, ""},
      {csi("\033[:5;6m"), 'm', {}, {absent, 6}, ""},
      {csi("\033[0001m"), 'm', {}, {1}, ""},
      {csi("\033[99999999999q"), 'q', {}, {1000000}, ""},
      {csi("\033[" + repeated('9', 1000) + "q"), 'q', {}, {1000000}, ""},
      {csi("\033[ q"), 'q', {}, {}, " "},
      {csi("\033[1 2m"), 'm', {}, {1}, " "},
      {csi("\033[?1;2$y"), 'y', '?', {1, 2}, "$"},
      {csi("\033[1\r2A"), 'A', {}, {1}, ""},
      {csi("\033[1?h"), 'h', {}, {1}, ""},
      {csi("\033[!p"), 'p', {}, {}, "!"},
      {csi("\033[1!\"p"), 'p', {}, {1}, "!\""},
      {csi("\033["), '[', {}, {}, ""},
      {csi(""), {}, {}, {}, ""},
      {escape("\033(B"), 'B', {}, {}, "("},
      {escape("\033 #8"), '8', {}, {}, " #"},
      {escape("\0337"), '7', {}, {}, ""},
      {osc("\033]0;title\a"), {}, {}, {}, ""},
      {osc("\033]1;2m"), {}, {}, {}, ""},
      {controlString("\033P1;2$q"), {}, {}, {}, ""},
      {text("a;1 m"), {}, {}, {}, ""},
  };
  for (const DerivedCase& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.token));
    EXPECT_EQ(test.token.final(), test.final);
    EXPECT_EQ(test.token.marker(), test.marker);
    EXPECT_EQ(test.token.parameters(), test.parameters);
    // The view's parameter count must agree with the owned token's.
    EXPECT_EQ(test.token.view().parameters().size(), test.parameters.size());
    EXPECT_EQ(textOf(test.token.intermediates()), test.intermediates);
  }
}

TEST(VTToken, ComparesKindAndBytes) {
  EXPECT_EQ(csi("\033[m"), csi("\033[m"));
  EXPECT_NE(csi("\033[m"), text("\033[m"));
  EXPECT_NE(csi("\033[m"), csi("\033[0m"));
  // A token rebuilt from its view compares equal, keeping both kind and bytes.
  EXPECT_EQ(VTToken(csi("\033[1m").view()), csi("\033[1m"));
}

}  // namespace

}  // namespace pevra
