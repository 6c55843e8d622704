#include "terminal_modes.h"

namespace pevra {

namespace {

constexpr std::uint8_t esc = 0x1B;

std::int64_t valueOr(const VTParameters::Entry& entry, std::int64_t fallback) {
  return entry ? *entry : fallback;
}

// Stores a window label, or forgets it when it is too long to keep.
void storeLabel(std::vector<std::uint8_t>& field, std::span<const std::uint8_t> label) {
  if (label.size() > TerminalModes::labelLimit) {
    field.clear();
  } else {
    field.assign(label.begin(), label.end());
  }
}

// Stores `raw` in `field`, reusing the storage it already holds.
void store(std::optional<std::vector<std::uint8_t>>& field, std::span<const std::uint8_t> raw) {
  if (field) {
    field->assign(raw.begin(), raw.end());
  } else {
    field.emplace(raw.begin(), raw.end());
  }
}

}  // namespace

void TerminalModes::noteControl(const VTTokenView& token) {
  if (token.raw.empty()) return;
  std::uint8_t finalByte = token.raw.back();
  if (std::optional<std::uint8_t> marker = token.marker()) {
    noteMarked(*marker, finalByte, token);
    return;
  }
  if (finalByte == 'm') {
    // The most frequent sequence by far, so it is told apart first.
    noteRendition(token);
    return;
  }
  switch (finalByte) {
    case 'h':
    case 'l':
      if (!token.intermediates().empty()) return;
      for (VTParameters::Entry entry : token.parameters()) {
        if (entry == 4) {
          inserting = finalByte == 'h';
          return;
        }
      }
      return;
    case 'r': {
      if (!token.intermediates().empty()) return;
      VTParameters parameters = token.parameters();
      bool named = false;
      for (VTParameters::Entry entry : parameters) named = named || entry.has_value();
      if (named) {
        store(region, token.raw);
      } else {
        region.reset();
      }
      return;
    }
    case 'p':
      if (token.intermediates().isOnly('!')) reset();
      return;
    case 't':
      noteTitleStack(token);
      return;
    default:
      return;
  }
}

void TerminalModes::noteMarked(std::uint8_t marker, std::uint8_t finalByte,
                               const VTTokenView& token) {
  VTParameters parameters = token.parameters();
  if (marker == '<' && finalByte == 'u') {
    popKeyboard(valueOr(parameters.at(0), 1));
  } else if (marker == '=' && finalByte == 'u') {
    setKeyboard(valueOr(parameters.at(0), 0), valueOr(parameters.at(1), 1));
  } else if (marker == '>' && finalByte == 'u') {
    pushKeyboard(valueOr(parameters.at(0), 0));
  } else if (marker == '>' && finalByte == 'm') {
    if (parameters.at(0) != 4) return;
    VTParameters::Entry level = parameters.at(1);
    if (level && *level != 0) {
      modifyOtherKeys = level;
    } else {
      modifyOtherKeys.reset();
    }
  } else if (marker == '?' && (finalByte == 'h' || finalByte == 'l')) {
    if (!token.intermediates().empty()) return;
    for (VTParameters::Entry entry : parameters) {
      if (entry) notePrivateMode(*entry, finalByte == 'h');
    }
  }
}

void TerminalModes::notePrivateMode(std::int64_t mode, bool set) {
  switch (mode) {
    case 5:
      reversed = set;
      return;
    case 6:
      origin = set;
      return;
    case 7:
      wrapOff = !set;
      return;
    case 25:
      cursorHidden = !set;
      return;
    default:
      if (set) {
        on.insert(mode);
      } else {
        on.erase(mode);
      }
  }
}

// ESC [ Pm m. Colour-heavy output carries one every few bytes, so the usual form, nothing but
// parameter bytes between ESC [ and m, is read in one walk; anything else takes the general way.
void TerminalModes::noteRendition(const VTTokenView& token) {
  const std::span<const std::uint8_t> raw = token.raw;
  bool firstPresent = false;
  bool firstZero = true;
  bool more = false;
  bool plain = false;
  if (raw.size() >= 3) {
    // Without branches inside, so that only the end of the walk can be mispredicted.
    bool outside = false;
    bool inFirst = true;
    for (std::size_t index = 2; index + 1 < raw.size(); ++index) {
      const std::uint8_t byte = raw[index];
      outside |= static_cast<std::uint8_t>(byte - '0') > 0x0B;
      inFirst &= byte >= '0' && byte <= '9';
      firstPresent |= inFirst;
      firstZero &= !inFirst || byte == '0';
      more |= byte == ';';
    }
    plain = !outside;
  }
  if (!plain) {
    if (!token.intermediates().empty()) return;
    VTParameters parameters = token.parameters();
    VTParameters::Iterator first = parameters.begin();
    VTParameters::Entry head = first == parameters.end() ? std::nullopt : *first;
    firstPresent = head.has_value();
    firstZero = head == 0;
    more = first != parameters.end() && ++first != parameters.end();
  }
  if (!more && (!firstPresent || firstZero)) {
    // ESC [ m, ESC [ 0 m and the like: a reset, with nothing to keep.
    styles.clear();
    return;
  }
  if (firstPresent && firstZero) styles.clear();
  Bytes& slot = styles.emplaceSlot();
  slot.assign(raw.begin(), raw.end());
}

void TerminalModes::noteEscape(std::span<const std::uint8_t> raw) {
  if (raw.size() == 3 && raw[1] == '(') {
    if (raw[2] == 'B') {
      characterSet.reset();
    } else {
      store(characterSet, raw);
    }
    return;
  }
  if (raw.size() != 2 || raw[0] != esc) return;
  switch (raw[1]) {
    case '=':
      keypadApplication = true;
      return;
    case '>':
      keypadApplication = false;
      return;
    case 'c':
      reset();
      return;
    default:
      return;
  }
}

void TerminalModes::noteCommand(const VTTokenView& token) {
  const std::optional<std::int64_t> number = token.command();
  if (number == 0 || number == 2) {
    storeLabel(title, token.commandText());
    titleWritten.assign(title.begin(), title.end());
    ++titleWrites;
  } else if (number == 7 && !isQuestion(token)) {
    // OSC 7 ; ? asks rather than tells (and a replay leaves it out): it names no directory.
    storeLabel(directory, token.commandText());
  }
}

// XTWINOPS 22 saves the title and 23 restores it (vim does both around its own); the second
// parameter picks the icon name (1), the title (2) or both (0 or none).
void TerminalModes::noteTitleStack(const VTTokenView& token) {
  if (!token.intermediates().empty()) return;
  const VTParameters parameters = token.parameters();
  const VTParameters::Entry operation = parameters.at(0);
  const std::int64_t which = valueOr(parameters.at(1), 0);
  if (which != 0 && which != 2) return;
  if (operation == 22) {
    savedTitles.emplaceSlot().assign(title.begin(), title.end());
  } else if (operation == 23 && !savedTitles.empty()) {
    title.assign(savedTitles.back().begin(), savedTitles.back().end());
    savedTitles.popBack();
  }
}

// Clears every field but keeps the storage of the bounded lists for the output that follows.
void TerminalModes::reset() {
  on.clear();
  cursorHidden = false;
  keypadApplication = false;
  modifyOtherKeys.reset();
  keyboardMain.clear();
  keyboardOther.clear();
  wrapOff = false;
  origin = false;
  reversed = false;
  inserting = false;
  region.reset();
  characterSet.reset();
  styles.clear();
  // The title and the directory stay: they label the window, and a program that resets the
  // screen has not left it.
}

void TerminalModes::pushKeyboard(std::int64_t flags) {
  currentKeyboard().push(flags);
}

void TerminalModes::popKeyboard(std::int64_t count) {
  currentKeyboard().popBack(count < 1 ? 1 : static_cast<std::size_t>(count));
}

void TerminalModes::setKeyboard(std::int64_t flags, std::int64_t how) {
  BoundedList<std::int64_t, keyboardDepth>& stack = currentKeyboard();
  if (stack.empty()) {
    stack.push(how == 3 ? 0 : flags);
    return;
  }
  std::int64_t& top = stack.back();
  if (how == 3) {
    top &= ~flags;
  } else if (how == 2) {
    top |= flags;
  } else {
    top = flags;
  }
}

}  // namespace pevra
