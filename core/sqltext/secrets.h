#pragma once
// Words that mark a statement's text as one that may carry a secret, and
// what such a text, or a server message that quotes one, becomes before it
// leaves the agent or reaches its log. The query samples, the MySQL digests
// (which take no chance on the session's reading of quotes and comments),
// the events and log lines that quote statements all key on the same rule,
// so that what one treats as a secret the others do too.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bw::core::sqltext {

// Whether the text may carry a secret: it holds, anywhere (in literals and
// comments too) and in any case, a word containing one of PASSWORD, PASSWD,
// PWD, SECRET, IDENTIFIED, AUTHENTICATION_STRING, ENCRYPT, DECRYPT, ENCODE,
// DECODE or KDF (the last five: the functions that take a key or a
// password), TOKEN, CREDENTIAL, API_KEY, ACCESS_KEY, PRIVATE_KEY,
// PASSPHRASE or BEARER (an HTTP header's token), or a URL with a password
// ("scheme://user:pw@host"); or it assigns a value to a name that names a
// credential (NamesACredential), or compares one with it: the name, after
// a scope or '@', quoted or not, then '=' or ':=' over white space and
// comments (SET GLOBAL wsrep_sst_auth = '...', SET
// @@global.`wsrep_sst_auth` := ..., SET @sstAuth = ..., SET STATEMENT ...
// FOR, SELECT @sstAuth := ..., WHERE sst_auth = ...). The compound words,
// PASSWORD and PASSPHRASE among them, match with any run of '_', '-', '.',
// white space, '?' or bytes from 0x80 up (no-break spaces and typographic
// dashes in any character set) between the halves, or none: api_key,
// API-KEY, apiKey, apikey, "private key", "api<LF>key", access.key,
// authentication-string, pass-word, passPhrase. The agent's own
// placeholders for what it hid (kSecretPlaceholder, kURLSecretPlaceholder)
// are not the text's words.
bool MayCarrySecrets(std::string_view text);

// Whether a name (a server variable's, or a user's variable or column)
// names a credential itself, so that its value is one whatever it reads:
// it ends in one of the words of MayCarrySecrets that name a credential
// (all but IDENTIFIED, BEARER and the functions' words), in any of their
// spellings, or in their plural (credentials, api-keys); in FILEKEY
// (file_key_management_filekey); or in AUTH as a word of its own, after a
// byte that may join a word's halves or at a camel-case boundary
// (wsrep_sst_auth, sstAuth; not oauth). The server's settings about
// passwords whose names end so do not (secure_auth, old_passwords,
// disconnect_on_expired_password, log_builtin_as_identified_by_password),
// and a few credentials named otherwise do (s3_secret_key,
// handlersocket_plain_secret_wr, keyring_hashicorp_secret_id). A scope or
// key cache before a '.' (global.wsrep_sst_auth) changes nothing. Any case.
bool NamesACredential(std::string_view name);

// Byte offsets [Begin, End) into a text.
struct TextSpan {
  std::size_t Begin = 0;
  std::size_t End = 0;

  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The passwords of the URLs in the text, in order: after "://", in the run
// of bytes up to white space, what lies between the first ':' and the last
// '@' (a password may hold '@' or '/' where the server's own parser allows
// it). Never empty spans.
std::vector<TextSpan> URLPasswords(std::string_view text);

// What a literal becomes; the same whatever its length.
inline constexpr std::string_view kSecretPlaceholder = "'<secret>'";
// What the password of a URL outside any literal becomes.
inline constexpr std::string_view kURLSecretPlaceholder = "<secret>";

// The text with every literal replaced by kSecretPlaceholder: '...' and
// "..." (after a character-set introducer or X, B or N the prefix stays),
// numbers (12, 1.5, .5, 1e5, 0x..., 0b...; a sign stays, and digits in a
// name such as t1 are no number), and the whole body of every comment the
// server skips, its markers and the white space inside them kept (the
// body of an executable comment is statement text: its literals go as
// literals). A number becomes the same placeholder as a string: the text
// still reads as SQL, and digests as the text that ran (bar a negative
// number's sign, which stays). The placeholder is itself a literal, so
// hiding a hidden text again, also after a cut through a placeholder,
// leaves it hidden. The session's sql_mode, character set and server are
// unknown here, so the literals and comments of every reading of the text
// (RawReadings) are replaced, and where a byte may stand for others (a '?'
// that performance_schema put for one, a byte that may lead a two-byte
// character) each place is read both ways, whatever the others are;
// literals that overlap become one placeholder, and a text with too many
// comment versions to list becomes one. The text is read once for all its
// readings at the same time: time and memory grow linearly with the text,
// whatever readings it has. A literal cut by truncation is replaced up to
// the end of the text. The password of a URL outside the literals becomes
// kURLSecretPlaceholder.
std::string HideLiterals(std::string_view text);

// HideLiterals for a server's own text that quotes a statement among lines
// of its own (InnoDB's status): only quoted parts ('...', "...", also in
// what reads as a comment) and 0x... and 0b... numbers are literals; its
// figures, and what follows a '#' or "--" outside quotes, stay.
std::string HideQuotedLiterals(std::string_view text);

// HideLiterals(text) when MayCarrySecrets(text); otherwise the text exactly
// as it is.
std::string HideSecrets(std::string_view text);

// For a reader that cannot tell a text's literals from its words, where a
// password may stand as a bare word: the text, whose literals are hidden
// already (HideLiterals' output, or a digest, whose literals are '?'),
// with the value after each secret word replaced by placeholder. A secret
// word is a word (or a backquoted name) that holds one of MayCarrySecrets'
// words, also over a joint (api-key, "api key"), or that NamesACredential
// (wsrep_sst_auth).
// Between it and its value may stand white space, comments, '=', ':=',
// ':', '=>', '<=>', '<>', '!=', '==', '(' and the words BY, AS, TO, FOR,
// WITH, USING, VIA, IS and LIKE. The value is a backquoted name or a
// quoted part, or else the run of bytes up to white space or one of
// , ; ( ) ' " `; a placeholder already there (kSecretPlaceholder,
// kURLSecretPlaceholder, '?', placeholder), a word that plainly is no
// value (FROM, NULL, AND...) or the text's end stays as it is. A value
// that holds a secret word itself (IDENTIFIED WITH caching_sha2_password
// BY ...), or is followed by BY, AS or USING (IDENTIFIED VIA ed25519 USING
// ...), has its own value replaced too. A text for which MayCarrySecrets
// is false comes back as it is. Time grows linearly with the text.
std::string HideValuesAfterSecretWords(std::string_view text, std::string_view placeholder);

// A server's message with everything from its first quote (' or ") to its
// last replaced by kSecretPlaceholder (to the end when it has one quote):
// messages quote the statement's text without escaping it ("near 'BY
// 'pw'' at line 1"), so only the outermost quotes are sure.
std::string HideQuoted(std::string_view message);

// What the server prints of a statement's expressions without escaping
// their quotes (an EXPLAIN plan's conditions): HideQuoted, and every number
// outside that span (as in HideLiterals) replaced by kSecretPlaceholder.
// Backquoted names stay.
std::string HidePrinted(std::string_view text);

}  // namespace bw::core::sqltext
