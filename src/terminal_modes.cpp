#include "terminal_modes.h"

namespace {

constexpr std::uint8_t esc = 0x1B;

std::int64_t valueOr(const VTParameters::Entry& entry, std::int64_t fallback) {
  return entry ? *entry : fallback;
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

void TerminalModes::note(const VTTokenView& token) {
  if (token.kind == VTToken::Kind::csi) {
    noteControl(token);
  } else if (token.kind == VTToken::Kind::escape) {
    noteEscape(token.raw);
  }
}

void TerminalModes::noteControl(const VTTokenView& token) {
  if (token.raw.empty()) return;
  std::uint8_t finalByte = token.raw.back();
  if (std::optional<std::uint8_t> marker = token.marker()) {
    noteMarked(*marker, finalByte, token);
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
    case 'm':
      if (token.intermediates().empty()) noteRendition(token);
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

void TerminalModes::noteRendition(const VTTokenView& token) {
  VTParameters parameters = token.parameters();
  VTParameters::Iterator first = parameters.begin();
  if (first == parameters.end()) {
    styles.clear();
    return;
  }
  VTParameters::Entry head = *first;
  bool resets = !head || *head == 0;
  if (resets && ++first == parameters.end()) {
    // ESC [ m, ESC [ 0 m and the like: nothing to keep.
    styles.clear();
    return;
  }
  if (head == 0) styles.clear();
  Bytes& slot = styles.emplaceSlot();
  slot.assign(token.raw.begin(), token.raw.end());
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
