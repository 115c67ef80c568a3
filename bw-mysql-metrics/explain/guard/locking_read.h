#pragma once
// Whether a statement's text asks for row locks (FOR UPDATE, FOR SHARE,
// LOCK IN SHARE MODE), read as the server reads it: the digest drops
// executable comments ("/*! FOR UPDATE */", "/*M!100000 FOR UPDATE */"),
// which the server executes, so the check runs on the raw text.
//
// Threads: pure; any thread.

#include <string_view>

namespace bw::bw_mysql_metrics::explain::guard {

// True when the text holds a locking clause outside literals, quoted names
// and ordinary comments, in any case and with any white space or comments
// between its words. The text is read under every reading it can have
// (core::sqltext::RawReadings: the server's sql_mode, character set and
// version are not known), and any reading finding one is enough; so is a
// text with too many readings to list.
bool HasLockingRead(std::string_view text);

}  // namespace bw::bw_mysql_metrics::explain::guard
