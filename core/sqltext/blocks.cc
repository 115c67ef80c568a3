#include "core/sqltext/blocks.h"

#include <algorithm>
#include <vector>

namespace bw::core::sqltext {

namespace {

enum class Block { kBegin, kIf, kCaseStatement, kCaseExpression, kLoop, kRepeat, kWhile, kFor };

// The words END may be followed by for the kind of block it closes.
constexpr std::string_view kEndKinds[] = {"if", "case", "loop", "repeat", "while", "for"};

}  // namespace

Blocks ReadBlocks(std::string_view text, const RawReading& reading) {
  std::vector<RawToken> tokens;
  {
    RawTokenReader r(text, reading);
    RawToken t;
    while (r.Next(t)) tokens.push_back(t);
  }
  auto word = [&](size_t i, std::string_view w) { return i < tokens.size() && IsWord(text, tokens[i], w); };
  auto byte = [&](size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == RawToken::Kind::kOther && text[tokens[i].begin] == c;
  };
  std::vector<Block> open;
  bool atStart = true;
  bool opened = false;      // a block was opened
  bool closed = false;      // ... and every one closed again
  bool afterClose = false;  // a token stood after that close, other than END's words and ';'
  for (size_t i = 0; i < tokens.size(); ++i) {
    const RawToken& t = tokens[i];
    if (closed && !byte(i, ';')) afterClose = true;
    if (byte(i, ';')) {
      atStart = true;
      continue;
    }
    if (t.kind != RawToken::Kind::kWord) {
      atStart = false;
      continue;
    }
    const bool start = atStart;
    atStart = false;
    auto push = [&](Block b) {
      open.push_back(b);
      opened = true;
      closed = false;
    };
    if (word(i, "end")) {
      if (open.empty()) continue;
      open.pop_back();
      // END IF, END LOOP ...: the word names the block; a label may follow.
      if (std::any_of(std::begin(kEndKinds), std::end(kEndKinds), [&](std::string_view w) { return word(i + 1, w); })) {
        ++i;
      }
      if (i + 1 < tokens.size() && tokens[i + 1].kind != RawToken::Kind::kOther) ++i;  // a label
      if (open.empty() && opened) closed = true;
      continue;
    }
    if (word(i, "begin")) {
      push(Block::kBegin);
      if (word(i + 1, "not") && word(i + 2, "atomic")) i += 2;
      atStart = true;
    } else if (word(i, "case")) {
      push(start ? Block::kCaseStatement : Block::kCaseExpression);
    } else if (start && word(i, "if")) {
      push(Block::kIf);
    } else if (start && (word(i, "loop") || word(i, "repeat"))) {
      push(word(i, "loop") ? Block::kLoop : Block::kRepeat);
      atStart = true;
    } else if (start && (word(i, "while") || word(i, "for"))) {
      push(word(i, "while") ? Block::kWhile : Block::kFor);
    } else if (word(i, "then") || word(i, "else")) {
      atStart = !open.empty() && (open.back() == Block::kIf || open.back() == Block::kCaseStatement);
    } else if (word(i, "do")) {
      // A loop's body, or an event's (DO after its schedule); the DO
      // statement's expression starts none.
      atStart = !start || (!open.empty() && (open.back() == Block::kWhile || open.back() == Block::kFor));
    } else if (start && byte(i + 1, ':')) {
      // A label: the statement it names starts after the ':'.
      ++i;
      atStart = true;
    }
  }
  return Blocks{open.size(), closed && !afterClose};
}

}  // namespace bw::core::sqltext
