#include "bw-mysql-metrics/innodbstatus/events.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/digest/mysql/mysql.h"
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
  api_client::Event e =
      api_client::NewEvent(start, host, kDeadlockEventType, kEventLevel, log::Sprintf(kDeadlockMessage, d.victim, d.other));
  e.Metric = proto::query::QueryTimeMetric(d.victim);
  e.Digest = d.victim;
  return e;
}

std::optional<ForeignKeyEvent> foreignKeyEvent(const Parsed& p, uint32_t start, uint64_t host) {
  ForeignKeyEvent fk{api_client::NewEvent(start, host, kForeignKeyEventType, kEventLevel, ""), std::nullopt, ""};
  api_client::Event& e = fk.event;
  if (!p.fkQuery.empty()) {
    core::digest::DigestResult d = core::digest::mysql::Digest(p.fkQuery);
    if (fkQueryVerb(d.Verb)) {
      const uint64_t id = core::ident::IDFromBytes(d.Digest);
      e.Digest = id;
      e.Metric = proto::query::QueryTimeMetric(id);
      e.Message = p.fkShort.empty() ? log::Sprintf(kForeignKeyMessage, id, id)
                                    : log::Sprintf(kForeignKeyMessageWithShort, id, id, p.fkShort);
      fk.digest = QueryDigest{id, std::move(d.Digest)};
    } else {
      fk.info = log::Sprintf("SEIS: invalid verb [%s]; short=[%s]\nquery=[%d][%s]\nfull=[%s]", d.Verb, p.fkShort,
                  p.fkQuery.size(), p.fkQuery, p.fkError);
      e.Message = p.fkShort;
    }
  } else {
    if (!p.fkReport) return std::nullopt;
    fk.info = log::Sprintf("SEIS: empty query; short=[%s]\nfull=[%s]", p.fkShort, p.fkError);
    e.Message = p.fkShort;
  }
  // Invalid UTF-8 in the server's text is replaced, so the record always
  // encodes.
  e.Meta = nlohmann::json{{"foreignKeyError", p.fkError}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace);
  if (e.Message.empty()) e.Message = kForeignKeyChanged;
  return fk;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
