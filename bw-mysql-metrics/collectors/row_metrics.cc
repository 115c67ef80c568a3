/*
 * Reads per-table row counters, folds table names into families and turns the sums into gauge
 * points for the periodic runner. Collect runs one grouped query, adds each row into a RowsByName
 * map under its folded name, and hands the map to FinishRowRead, which sets the points and the
 * ticks to skip, or ends the task. rowMetricsGate weighs the option against a one-row probe, and
 * RowPointNames keeps its name caches from read to read.
 */
#include "bw-mysql-metrics/collectors/row_metrics.h"

#include "bw-mysql-metrics/events.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics::collectors {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

size_t skipHex(std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (isHex(b[i])) continue;
    return isLower(b[i]) || isUpper(b[i]) ? 0 : i;
  }
  return b.size();
}

std::string scrubObjectName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Set after any byte that is not a letter: a following byte may then extend a mark run or start
  // a hex suffix.
  bool separator = false;
  auto lastIs = [&out](char c) { return !out.empty() && out.back() == c; };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool alnum = isLower(c) || isUpper(c) || isDigit(c);
    // Inside a run each byte maps to '_' or '?' and is added only when the last output byte
    // differs, so "a__x" keeps one '_'; separator stays set.
    if (separator && !alnum) {
      const char d = c == '_' ? '_' : '?';
      if (!lastIs(d)) out += d;
      ++i;
      continue;
    }
    if (separator) {
      // A hex run after a separator becomes one '?', as "2017" in log_2017_01 does; separator
      // stays set unless the run ended the name, so the byte after it, never a letter, joins the
      // mark run.
      if (const size_t h = skipHex(s.substr(i)); h > 0) {
        if (!lastIs('?')) out += '?';
        i += h;
        separator = i < s.size();
        continue;
      }
    }
    if (isLower(c)) {
      out += c;
      separator = false;
    } else if (isUpper(c)) {
      out += static_cast<char>(c - 'A' + 'a');
      separator = false;
    } else {
      if (out.empty() || (!lastIs('?') && !lastIs('_'))) out += c == '_' ? '_' : '?';
      separator = true;
    }
    ++i;
  }
  return out;
}

void AddTableRows(RowsByName& byName, std::string_view tableName, const RowsImpacted& sums) {
  // operator[] starts a new folded name at zero sums, so orders_2019 {10,2,4} and orders_2020
  // {5,1,3} total 15, 3 and 7.
  RowsImpacted& r = byName[scrubObjectName(tableName)];
  r.read += sums.read;
  r.changed += sums.changed;
  r.changedXIdx += sums.changedXIdx;
}

void RowPointNames::Add(core::telemetry::Sample& s, const std::string& name, const RowsImpacted& r) {
  auto named = [&name](const char* metric) {
    return [&name, metric](std::string_view) { return "host.tables." + name + "." + metric; };
  };
  s.Add(read_.Get(name, named("rows_read")), static_cast<double>(r.read), core::telemetry::kTypeGauge);
  s.Add(changed_.Get(name, named("rows_changed")), static_cast<double>(r.changed), core::telemetry::kTypeGauge);
  s.Add(changedXIdx_.Get(name, named("rows_changed_x_idx")), static_cast<double>(r.changedXIdx),
        core::telemetry::kTypeGauge);
}

void AddRowPoints(core::telemetry::Sample& s, const RowsByName& byName, RowPointNames& names) {
  s.Reserve(3 * byName.size());
  for (const auto& [name, r] : byName) names.Add(s, name, r);
}

bool rowMetricsAvailable(Context& ctx) {
  // True only when the query runs and yields a row, so an empty TABLE_STATISTICS counts as
  // unavailable.
  Statement probe(ctx, "", {kRowProbeSQL});
  auto rows = ctx.Query(probe);
  return rows && rows->Next();
}

bool rowMetricsGate(Context& ctx) {
  const std::string& choice = ctx.Options().rowMetrics.Choice();
  // With "false" the && stops before the probe, so no statement is sent; every other choice
  // probes.
  if (choice != "false" && rowMetricsAvailable(ctx)) return true;
  if (choice == "true") {
    log::Warnln(kRowMetricsUnavailable);
    ctx.SendEvent(NewEvent(ctx.Clock(), ctx.HostID(), kRowMetricsUnavailableType, "info", kRowMetricsUnavailable));
  }
  return false;
}

RowMetrics::RowMetrics(Context& ctx)
    : PeriodicCollector({.repeatLast = true}), ctx_(ctx), read_(ctx, kRowMetricsTimer, {kRowReadSQL}) {}

// The ticks in between send the last read's values, but none after a
// failed or empty read: such a pass keeps its empty sample.
Next RowMetrics::Collect(Pass& pass) {
  auto rows = ctx_.Query(read_);
  if (!rows) {
    // Keep on the still-empty sample clears the kept one, so the paused ticks after a failure
    // repeat nothing; Pause(59) puts the next read 60 ticks on.
    pass.Keep();
    return Next::Failed(rows.error()).Pause(59);
  }
  RowsByName byName;
  byName.reserve(previousNames_ + 1);
  std::optional<std::string> name;
  RowsImpacted sums;
  while (rows->Next()) {
    if (auto s = rows->Scan(name, sums.read, sums.changed, sums.changedXIdx); !s) {
      pass.Keep();
      return Next::Failed(s.error()).Pause(59);
    }
    // A NULL TABLE_NAME is folded as the empty name.
    AddTableRows(byName, name.value_or(""), sums);
  }
  previousNames_ = byName.size();
  uint32_t skip = 0;
  Next next = FinishRowRead(byName, pass.Sample(), skip, names_);
  // Keeps the points for the paused ticks; after an empty or capped read the sample is empty and
  // nothing is repeated.
  pass.Keep();
  return next.Pause(skip);
}

Next FinishRowRead(const RowsByName& byName, core::telemetry::Sample& s, uint32_t& skip, RowPointNames& names) {
  const size_t points = 3 * byName.size();
  if (points == 0) {
    skip = 299;
    return Next::Failed(bw::Error(kNoRowStats));
  }
  if (points > kRowMetricsMaxPoints) {
    log::Warnf(kRowMetricsTooMany, points, kRowMetricsMaxPoints);
    // skip keeps its value here, and nothing goes into s.
    return Next::Ok().End();
  }
  AddRowPoints(s, byName, names);
  skip = 59;
  return Next::Ok();
}

}  // namespace bw::bw_mysql_metrics::collectors
