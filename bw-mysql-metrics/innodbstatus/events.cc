#include "bw-mysql-metrics/innodbstatus/events.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bw-mysql-metrics/innodbstatus/row_dumps.h"
#include "core/digest/mysql/mysql.h"
#include "core/sqltext/secrets.h"
#include "api-client/event.h"
#include "core/ident/ident.h"
#include "log/format.h"
#include "proto/query/names.h"

namespace bw::bw_mysql_metrics::innodbstatus {

bool fkQueryVerb(std::string_view verb) {
  static constexpr std::string_view kVerbs[] = {"alter", "call",    "create", "delete", "insert",
                                                "load",  "replace", "update", "with"};
  return std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs);
}

api_client::Event DeadlockEvent(const Deadlock& d, uint32_t start, uint64_t host) {
  api_client::Event e = api_client::NewEvent(start, host, kDeadlockEventType, kEventLevel,
                                              log::Sprintf(kDeadlockMessage, d.victim, d.other));
  e.Metric = proto::query::QueryTimeMetric(d.victim);
  e.Digest = d.victim;
  return e;
}

namespace {

// The section, its short message and its statement as they may leave the
// agent. InnoDB dumps the failing row and the parent's closest record byte
// for byte, a password column's too, whatever the statement says: the
// dumps always lose their bytes. It also writes the failing statement into
// the section as it ran, literals and all: in a section that may carry a
// secret, the statement's own literals are found in it alone, so that a
// stray quote elsewhere in the section (a user's name, a row's bytes)
// cannot shift what reads as a literal, and the rest loses its row bytes
// first (whose quotes and ';' are data) and then its quoted parts.
struct shownError {
  std::string error;
  std::string fkShort;
  std::string fkQuery;
};

shownError shown(const Parsed& p) {
  // A statement the server cut may have held its word in the end left out.
  const bool secret = p.fkQueryUnsure || core::sqltext::MayCarrySecrets(p.fkError);
  // InnoDB's own lines, around the statement.
  auto outside = [secret](std::string_view text) { return HideSectionText(text, secret); };
  shownError out{"", outside(p.fkShort), secret ? core::sqltext::HideLiterals(p.fkQuery) : p.fkQuery};
  const size_t at = p.fkQuery.empty() ? std::string::npos : p.fkError.find(p.fkQuery);
  if (at == std::string::npos) {
    out.error = outside(p.fkError);
    return out;
  }
  // The line breaks around the statement stay, whatever a quote before or
  // after it runs to.
  const std::string_view full = p.fkError;
  std::string_view before = full.substr(0, at), after = full.substr(at + p.fkQuery.size());
  const bool breakBefore = before.ends_with('\n'), breakAfter = after.starts_with('\n');
  if (breakBefore) before.remove_suffix(1);
  if (breakAfter) after.remove_prefix(1);
  out.error = outside(before);
  if (breakBefore) out.error += '\n';
  out.error += out.fkQuery;
  if (breakAfter) out.error += '\n';
  out.error += outside(after);
  return out;
}

}  // namespace

std::optional<ForeignKeyEvent> foreignKeyEvent(const Parsed& p, uint32_t start, uint64_t host) {
  const shownError s = shown(p);
  ForeignKeyEvent fk{api_client::NewEvent(start, host, kForeignKeyEventType, kEventLevel, ""), std::nullopt, ""};
  api_client::Event& e = fk.event;
  if (!p.fkQuery.empty()) {
    core::digest::DigestResult d = p.fkQueryUnsure
                                       ? core::digest::mysql::DigestOfCut(p.fkQuery.substr(0, p.fkQueryUnsureAt))
                                       : core::digest::mysql::Digest(p.fkQuery);
    if (fkQueryVerb(d.Verb)) {
      const uint64_t id = core::ident::IDFromBytes(d.Digest);
      e.Digest = id;
      e.Metric = proto::query::QueryTimeMetric(id);
      e.Message = s.fkShort.empty() ? log::Sprintf(kForeignKeyMessage, id, id)
                                    : log::Sprintf(kForeignKeyMessageWithShort, id, id, s.fkShort);
      fk.digest = QueryDigest{id, std::move(d.Digest)};
    } else {
      fk.info = log::Sprintf("SEIS: invalid verb [%s]; short=[%s]\nquery=[%d][%s]\nfull=[%s]", d.Verb, s.fkShort,
                  p.fkQuery.size(), s.fkQuery, s.error);
      e.Message = s.fkShort;
    }
  } else {
    if (!p.fkReport) return std::nullopt;
    fk.info = log::Sprintf("SEIS: empty query; short=[%s]\nfull=[%s]", s.fkShort, s.error);
    e.Message = s.fkShort;
  }
  // Invalid UTF-8 in the server's text is replaced, so the record always
  // encodes.
  e.Meta = nlohmann::json{{"foreignKeyError", s.error}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace);
  if (e.Message.empty()) e.Message = kForeignKeyChanged;
  return fk;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
