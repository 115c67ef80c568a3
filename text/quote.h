#pragma once
// Double-quoted text with backslash escapes (the "%q" form of messages).

#include <string>
#include <string_view>

namespace bw::text {

// Quotes s in double quotes. Backslash and double quote are escaped; \a \b \f
// \n \r \t \v use their short escapes; other control bytes and bytes that are
// not valid UTF-8 are written as \xHH; non-printable code points beyond ASCII
// as \uHHHH (or \UHHHHHHHH); printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Like Quote, but every code point outside printable ASCII is escaped.
std::string QuoteASCII(std::string_view s);

// Appends the quoted form of s to out.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only = false);

}  // namespace bw::text
