#pragma once
// The secret rule's pieces that its scan (literal_scan_internal.h) shares,
// and the rule's former form, kept to test the scan against.

#include <cstddef>
#include <string>
#include <string_view>

namespace bw::core::sqltext::internal {

// The end of the number that starts at i (12, 1.5, .5, 1e5, 2.5E-3, 0x1F,
// 0b01), or i when none does: digits that run on into a word make a name
// (t1, 2nd, 0xZZ; but 1e5x is 1e5 and x, as the server reads it), and a
// '.' right after a name qualifies it (t.5). A byte from 0x80 up that some
// character set reads as white space (IsBlankInSomeSet) ends a number and
// may stand before one.
std::size_t NumberEnd(std::string_view text, std::size_t i);

// Where the body of a comment the token reader starts at begin starts
// once the comment's opening is kept whole, as every reading keeps it
// (CommentOpeningEnd): its marker and every digit some server reads as its
// version.
std::size_t AfterCommentOpening(std::string_view text, std::size_t begin);

// The passwords of the URLs of a text in order (URLPasswords), one at a
// time: nothing is kept but where the last one ended.
class URLPasswordCursor {
 public:
  explicit URLPasswordCursor(std::string_view text) : text_(text) {}
  // Calls add(begin, end) for each password that starts before floor and
  // was not given yet.
  template <typename F>
  void AddBefore(std::size_t floor, F add) {
    for (;;) {
      if (!have_ && !next()) return;
      if (begin_ >= floor) return;
      add(begin_, end_);
      have_ = false;
    }
  }
  // Where the next password not given yet starts; npos when none does.
  std::size_t NextBegin() { return have_ || next() ? begin_ : std::string_view::npos; }

 private:
  bool next();
  std::string_view text_;
  std::size_t at_ = 0;
  bool have_ = false;
  bool done_ = false;  // no URL is left: the text is not searched again
  std::size_t begin_ = 0, end_ = 0;
};

// HideLiterals (statement) or HideQuotedLiterals by reading the text once
// under each of its readings (RawReadings) and merging what each found.
std::string HideByReadings(std::string_view text, bool statement);

}  // namespace bw::core::sqltext::internal
