// ReferenceScanner: the token grammar of vt_token.h and vt_scanner.h written out plainly, one byte
// at a time, with no fast paths. Tests and the fuzzer compare VTScanner, which finds text with
// memchr, hands out views and takes string payloads in bulk, against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vt_token.h"

namespace pevra {

class ReferenceScanner {
 public:
  static constexpr std::size_t limit = 65536;

  std::vector<VTToken> feed(const std::uint8_t* bytes, std::size_t count) {
    std::vector<VTToken> tokens;
    std::vector<std::uint8_t> run;
    for (std::size_t index = 0; index < count; ++index) {
      handle(bytes[index], run, tokens);
      if (pending_.size() > limit) {
        run.insert(run.end(), pending_.begin(), pending_.end());
        pending_.clear();
        state_ = State::ground;
        sawEscape_ = false;
      }
    }
    if (!run.empty()) tokens.emplace_back(VTToken::Kind::text, run);
    return tokens;
  }

  bool isBetweenSequences() const { return state_ == State::ground; }
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  enum class State { ground, escape, escapeIntermediate, csi, osc, string };
  static constexpr std::uint8_t esc = 0x1B;

  void emit(VTToken::Kind kind, std::vector<VTToken>& tokens) {
    tokens.emplace_back(kind, pending_);
    pending_.clear();
    state_ = State::ground;
  }

  void handle(std::uint8_t byte, std::vector<std::uint8_t>& run, std::vector<VTToken>& tokens) {
    switch (state_) {
      case State::ground:
        if (byte == esc) {
          if (!run.empty()) tokens.emplace_back(VTToken::Kind::text, run);
          run.clear();
          pending_.assign(1, esc);
          state_ = State::escape;
        } else {
          run.push_back(byte);
        }
        return;
      case State::escape:
        pending_.push_back(byte);
        if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
          state_ = State::string;
          sawEscape_ = false;
        } else if (byte == '[') {
          state_ = State::csi;
        } else if (byte == ']') {
          state_ = State::osc;
          sawEscape_ = false;
        } else if (byte >= 0x20 && byte <= 0x2F) {
          state_ = State::escapeIntermediate;
        } else if (byte == esc) {
          pending_.assign(1, esc);
        } else {
          emit(VTToken::Kind::escape, tokens);
        }
        return;
      case State::escapeIntermediate:
        pending_.push_back(byte);
        if (byte == esc) {
          pending_.assign(1, esc);
          state_ = State::escape;
        } else if (byte < 0x20 || byte > 0x2F) {
          emit(VTToken::Kind::escape, tokens);
        }
        return;
      case State::csi:
        if (byte == 0x18 || byte == 0x1A) {
          pending_.clear();
          state_ = State::ground;
        } else if (byte == esc) {
          pending_.assign(1, esc);
          state_ = State::escape;
        } else {
          pending_.push_back(byte);
          if (byte >= 0x40 && byte <= 0x7E) emit(VTToken::Kind::csi, tokens);
        }
        return;
      case State::osc:
      case State::string: {
        VTToken::Kind kind = state_ == State::osc ? VTToken::Kind::osc : VTToken::Kind::string;
        if (sawEscape_) {
          sawEscape_ = false;
          if (byte == '\\') {
            pending_.push_back(byte);
            emit(kind, tokens);
          } else {
            pending_.pop_back();
            emit(kind, tokens);
            pending_.assign(1, esc);
            state_ = State::escape;
            handle(byte, run, tokens);
          }
          return;
        }
        pending_.push_back(byte);
        if (byte == 0x07 && kind == VTToken::Kind::osc) {
          emit(kind, tokens);
        } else if (byte == esc) {
          sawEscape_ = true;
        }
        return;
      }
    }
  }

  State state_ = State::ground;
  std::vector<std::uint8_t> pending_;
  bool sawEscape_ = false;
};

}  // namespace pevra
