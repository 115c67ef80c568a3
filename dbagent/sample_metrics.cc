#include "dbagent/sample_metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>

#include "api-client/event.h"
#include "chan/select.h"
#include "core/ts/ts.h"
#include "checkin/checkin.h"
#include "dbstatus/dbstatus.h"
#include "dbagent/text_memo.h"
#include "log/log.h"
#include "proto/utils/u64index.h"
#include "queryagent/filter/agent_tag.h"

namespace bw::dbagent {

namespace {


struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, stringHash, std::equal_to<>>;

// Raw texts repeat (a few databases, users, hosts, tags), so each is
// scrubbed, or turned into its family, once and memoised. A memo is emptied
// when it grows past this bound, so odd inputs cannot make it grow for ever.
constexpr size_t kMemoEntries = 1 << 16;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The host part of a client address: inside the brackets of "[::1]:3306",
// else before the first ':'.
std::string_view callerHost(std::string_view origin) {
  if (!origin.empty() && origin.front() == '[') {
    const size_t end = origin.find(']');
    return end == std::string_view::npos ? origin : origin.substr(1, end - 1);
  }
  return origin.substr(0, origin.find(':'));
}

int actionIndex(std::string_view action) {
  if (action.empty()) return -1;
  switch (action.front()) {
    case 'q': return 0;
    case 'e': return 1;
    case 'f': return 2;
    case 'p': return 3;
    case 'c': return 4;
    default: return -1;
  }
}

constexpr char kActionLetters[] = {'q', 'e', 'f', 'p', 'c'};

// The families of one action by query identifier: the identifiers in a
// flat index, the families in a deque, where they keep their addresses and
// a flush visits them in memory order. The identifier is looked up for
// every execution, so this is where a node map's division and scattered
// nodes cost most.
class queryMap {
 public:
  struct Entry {
    explicit Entry(uint64_t i) : id(i) {}
    uint64_t id;
    familyStats f;
  };

  familyStats& FindOrMake(uint64_t id) {
    const uint32_t pos = index_.FindOrInsert(id, static_cast<uint32_t>(entries_.size()));
    if (pos == entries_.size()) entries_.emplace_back(id);
    return entries_[pos].f;
  }

  // Forgets every family whose Count is 0; the last family fills each gap.
  void Sweep() {
    for (size_t i = 0; i < entries_.size();) {
      if (entries_[i].f.Count != 0) {
        ++i;
        continue;
      }
      index_.Erase(entries_[i].id);
      if (i + 1 != entries_.size()) {
        entries_[i] = std::move(entries_.back());
        index_.Set(entries_[i].id, static_cast<uint32_t>(i));
      }
      entries_.pop_back();
    }
  }

  std::deque<Entry>& Entries() { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  proto::utils::U64Index index_;
  std::deque<Entry> entries_;
};

// Asks for every cache line of f, to be written.
void prefetchFamily(const familyStats& f) {
  constexpr uintptr_t kLine = 64;
  const auto at = reinterpret_cast<uintptr_t>(&f);
  for (uintptr_t line = at & ~(kLine - 1); line < at + sizeof f; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
  }
}

familyStats& findOrMake(StringMap<familyStats>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.try_emplace(key).first;
  return it->second;
}

}  // namespace

struct QueryFamilies::Maps {
  queryMap perQuery[5];
  StringMap<familyStats> db, user, caller, verb;
  // Key: scrubbed name, '\0', scrubbed value (neither holds a '\0').
  StringMap<familyStats> tags;
  // The family of each raw text of one dimension (null: the text scrubs to
  // nothing), so an execution costs one lookup of its raw text instead of a
  // scrub and a second lookup. Entries point into the dimension's family
  // map, so these are emptied whenever families are removed (the minute tick).
  TextMemo<familyStats*> dbNames{kMemoEntries}, userNames{kMemoEntries}, callerNames{kMemoEntries},
      verbNames{kMemoEntries};
  // Scrubbed metric-name components of tag names and values.
  TextMemo<std::string> tagTexts{kMemoEntries};
  std::string tagKey;
};

QueryFamilies::QueryFamilies(MetricsSettings settings, const clock::Clock& clk, TagBlockFunc tagBlock,
                             api_client::EventsService* api)
    : settings_(std::move(settings)),
      clock_(&clk),
      tagBlock_(std::move(tagBlock)),
      api_(api),
      maps_(std::make_unique<Maps>()),
      totals_(newFamily(0.001)),
      taggedTotals_(newFamily()),
      histogram_(queryLatencyHistogram()),
      detectorClock_(static_cast<uint32_t>(core::ts::FromTime(clk.Now()).Seconds())) {
  if (!tagBlock_) {
    auto flag = settings_.disableTagging;
    tagBlock_ = [flag](const std::string& name) {
      log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
      flag->store(true);
    };
  }
  if (!settings_.disableTagging->load()) newTagDetector();
  scratch_.reserve(16);
}

QueryFamilies::~QueryFamilies() = default;

void QueryFamilies::newTagDetector() {
  auto d = queryagent::tagrate::NewDetector(settings_.maxSampleSlots, 60, settings_.maxAvgDigestRate, *clock_);
  if (!d) {
    // The options are checked at start-up; a detector that cannot be built
    // leaves the tag families unguarded rather than used broken.
    log::Warnf("tag rate detector unavailable: %v", d.error());
    detector_.reset();
    return;
  }
  detector_ = std::move(*d);
}

size_t QueryFamilies::Families() const {
  size_t n = maps_->db.size() + maps_->user.size() + maps_->caller.size() + maps_->verb.size() +
             maps_->tags.size();
  for (const auto& m : maps_->perQuery) n += m.size();
  return n;
}

void QueryFamilies::Add(const proto::query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const int action = actionIndex(e.Action());
  if (action < 0) return;
  Maps& m = *maps_;
  familyStats& query = m.perQuery[action].FindOrMake(e.QueryID());
  // Among thousands of families the query's own is seldom in cache: its
  // lines are fetched while the other families are found, and it is
  // updated last.
  prefetchFamily(query);

  const auto duration = e.Duration();
  const bool counted = action == 4 || (duration.count() > 0 && !e.IsCursorOp());
  if (e.DigestIsTruncated()) ++truncated_;

  std::vector<familyStats*>& families = scratch_;
  families.clear();
  families.push_back(totals_.get());
  auto familyOf = [](StringMap<familyStats>& map, std::string key) -> familyStats* {
    return key.empty() ? nullptr : &findOrMake(map, key);
  };
  auto add = [&families](familyStats* f) {
    if (f != nullptr) families.push_back(f);
  };
  if (!settings_.disableDBMetrics && !e.Database().empty()) {
    add(m.dbNames.Get(e.Database(), [&](std::string_view raw) {
      std::string k = core::telemetry::ScrubMetricNameComponent(trimBlanks(raw));
      return familyOf(m.db, settings_.digestMetrics ? core::telemetry::DigestNumbers(k) : k);
    }));
  }
  if (!settings_.disableUserMetrics && !e.User().empty()) {
    add(m.userNames.Get(e.User(), [&](std::string_view raw) {
      return familyOf(m.user, core::telemetry::ScrubMetricNameComponent(raw));
    }));
  }
  if (!settings_.disableCallerMetrics && !e.Origin().empty()) {
    // Keyed by the host part: the client ports would make every origin new.
    add(m.callerNames.Get(callerHost(e.Origin()), [&](std::string_view raw) {
      return familyOf(m.caller, core::telemetry::ScrubMetricNameComponent(raw));
    }));
  }
  if (!e.Verb().empty()) {
    add(m.verbNames.Get(e.Verb(), [&](std::string_view raw) {
      return familyOf(m.verb, core::telemetry::ScrubMetricNameComponent(raw));
    }));
  }
  const auto tags = e.Tags();
  const bool agentStatement = queryagent::filter::IsAgentStatement(tags);
  if (!tags.empty() && !agentStatement && !settings_.disableTagging->load(std::memory_order_relaxed)) {
    addTagFamilies(e, families);
  }

  query.Quantiles.PrefetchNext();
  families.push_back(&query);

  if (counted) histogram_.Inc(std::chrono::duration<double>(duration).count());

  std::string errorCode;
  if (!agentStatement && !e.Error().empty()) errorCode = core::telemetry::ScrubMetricNameComponent(e.Error());
  const double ns = static_cast<double>(duration.count());
  const auto lockTime = e.LockTime();
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows();
  const uint64_t warnings = agentStatement ? 0 : e.Warnings();
  const bool slow = !agentStatement && e.SlowQueryFlag();
  const bool badIndex = !agentStatement && e.BadIndexFlag();
  const bool noIndex = !agentStatement && e.NoIndexFlag();
  for (familyStats* f : families) {
    if (counted) {
      ++f->Count;
      f->Duration += duration;
      f->LockTime += lockTime;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->Warnings += warnings;
    f->SlowFlag += slow;
    f->NoGoodIndexFlag += badIndex;
    f->NoIndexFlag += noIndex;
    if (!errorCode.empty()) f->AddError(errorCode);
    f->Quantiles.Insert(ns);
  }
  ++processed_;
}

void QueryFamilies::addTagFamilies(const proto::query::QueryEvent& e, std::vector<familyStats*>& out) {
  Maps& m = *maps_;
  bool added = false;
  for (const auto& tag : e.Tags()) {
    // The cache hands out references that a later Get may invalidate (it
    // can be emptied), so the name is copied into the key before the value
    // is looked up.
    m.tagKey = m.tagTexts.Get(tag.Name, core::telemetry::ScrubMetricNameComponent);
    if (m.tagKey.empty()) continue;
    const size_t nameLen = m.tagKey.size();
    const std::string& value = m.tagTexts.Get(tag.Value, core::telemetry::ScrubMetricNameComponent);
    if (value.empty()) continue;
    m.tagKey += '\0';
    m.tagKey += value;
    out.push_back(&findOrMake(m.tags, m.tagKey));
    if (detector_) {
      detector_->AddTag(std::string_view(m.tagKey).substr(0, nameLen),
                        std::string_view(m.tagKey).substr(nameLen + 1), core::ts::Ts(detectorClock_));
    }
    added = true;
  }
  if (added) out.push_back(taggedTotals_.get());
}

void QueryFamilies::MinuteTick(clock::TimePoint t) {
  log::Debugln("minute ticker", core::ts::FromTime(t).Seconds());
  auto sweep = [](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      it = it->second.Count == 0 ? map.erase(it) : std::next(it);
    }
  };
  Maps& m = *maps_;
  m.dbNames.Clear();
  m.userNames.Clear();
  m.callerNames.Clear();
  m.verbNames.Clear();
  for (auto& pq : m.perQuery) pq.Sweep();
  sweep(m.verb);
  sweep(m.tags);
  sweep(m.db);
  sweep(m.user);
  sweep(m.caller);
}

namespace {

// "host.queries.<letter>.<identifier in 16 lower-case hexadecimal digits>".
class queryPrefix {
 public:
  explicit queryPrefix(char action) { text_[13] = action; }
  std::string_view For(uint64_t id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i, id >>= 4) text_[15 + i] = kDigits[id & 0xf];
    return {text_, sizeof text_};
  }

 private:
  char text_[31] = {'h', 'o', 's', 't', '.', 'q', 'u', 'e', 'r', 'i', 'e', 's', '.', '?', '.'};
};

// The entries of a map in key order. Keys are scrubbed texts (bytes above
// '.', the separator) or, for tags, two of them joined by '\0', so key
// order is also the order of the families' point names.
template <typename Map>
std::vector<typename Map::value_type*> inKeyOrder(Map& map) {
  std::vector<typename Map::value_type*> out;
  out.reserve(map.size());
  for (auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

std::optional<core::telemetry::Sample> QueryFamilies::Flush(clock::TimePoint t) {
  checkin::Update("SampleMetrics", checkin::kOK, "");
  const core::ts::Ts second = core::ts::FromTime(t);
  detectorClock_ = second.Seconds();
  Maps& m = *maps_;
  bool anyQuery = false;
  for (const auto& pq : m.perQuery) anyQuery = anyQuery || !pq.empty();
  if (!anyQuery && !settings_.dryRun) return std::nullopt;

  core::telemetry::Sample sample;
  sample.Host = settings_.hostID;
  sample.Timestamp = second;
  const std::string& hostType = settings_.dbType;
  const bool tagsDue = tagFamiliesDue(sample);
  PointBatch batch;
  batch.Reserve(8 * Families() + 64);
  // The sections go in the order of their names (host.callers., host.dbs.,
  // host.queries.c. e. f. p. q. and tagged., host.totals., host.users.,
  // host.verbs.), the families of a section in key order, and each family's
  // points come sorted: the batch is sorted as it is made, and a flush of
  // many families does not sort all their points.
  auto writeMap = [&](StringMap<familyStats>& map, std::string_view p) {
    std::string name;
    for (auto* entry : inKeyOrder(map)) {
      name.assign(p);
      name += entry->first;
      addSpecimens(name, false, entry->second, hostType, batch);
    }
  };
  writeMap(m.caller, "host.callers.");
  writeMap(m.db, "host.dbs.");
  for (const int a : {4, 1, 2, 3, 0}) {  // c, e, f, p, q
    auto& entries = m.perQuery[a].Entries();
    std::vector<queryMap::Entry*> order;
    order.reserve(entries.size());
    for (auto& e : entries) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const auto* x, const auto* y) { return x->id < y->id; });
    queryPrefix prefix(kActionLetters[a]);
    for (auto* e : order) addSpecimens(prefix.For(e->id), false, e->f, hostType, batch);
  }
  if (tagsDue) {
    std::string name;
    for (auto* entry : inKeyOrder(m.tags)) {
      const std::string& key = entry->first;
      const size_t sep = key.find('\0');
      name = "host.queries.tagged.";
      name.append(key, 0, sep);
      name += '.';
      name.append(key, sep + 1);
      addSpecimens(name, false, entry->second, hostType, batch);
    }
  }
  const size_t totalsFrom = batch.Size();
  if (totals_->Count > 0) addSpecimens("host.totals.queries", true, *totals_, hostType, batch);
  if (tagsDue) addSpecimens("host.totals.queries.tagged", false, *taggedTotals_, hostType, batch);
  histogram_.AddSpecimen(batch);
  histogram_.Reset();
  batch.SortFrom(totalsFrom);
  writeMap(m.user, "host.users.");
  writeMap(m.verb, "host.verbs.");
  batch.Into(sample);
  if (sample.GetNumMetrics() > 0 || settings_.dryRun) {
    sample.Add("agents." + settings_.agentLabel + ".queries.tput", static_cast<double>(processed_),
               core::telemetry::kTypeDerive);
    sample.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
               core::telemetry::kTypeDerive);
  }
  return sample;
}

bool QueryFamilies::tagFamiliesDue(core::telemetry::Sample& sample) {
  const uint64_t c = taggedTotals_->Count;
  bool write = false;
  if (c > 0 && !settings_.disableTagging->load()) {
    sample.Add("agents." + settings_.agentLabel + ".tags.avg_tput", detector_ ? detector_->RealRate() : 0,
               core::telemetry::kTypeGauge);
    if (detector_ && detector_->HighRate()) {
      handleHighTagRate();
      if (settings_.disableTagging->load()) {
        detector_.reset();
      } else {
        newTagDetector();
      }
    } else if (detector_ && detector_->Primed()) {
      write = true;
    } else {
      write = c < static_cast<uint64_t>(std::max(0.0, std::trunc(settings_.maxAvgDigestRate)));
    }
  }
  if (!write && c > 0) {
    if (!maps_->tags.empty()) maps_->tags = StringMap<familyStats>();
    taggedTotals_->Reset();
  }
  return write;
}

void QueryFamilies::handleHighTagRate() {
  std::vector<std::string_view> names;
  names.reserve(maps_->tags.size());
  for (const auto& [key, f] : maps_->tags) names.push_back(std::string_view(key).substr(0, key.find('\0')));
  dbagent::handleHighTagRate(names, tagBlock_, settings_, *clock_, api_);
}

void handleHighTagRate(const std::vector<std::string_view>& tagFamilyNames, const TagBlockFunc& tagBlock,
                       const MetricsSettings& settings, const clock::Clock& clk,
                       api_client::EventsService* api) {
  const auto n = static_cast<int64_t>(tagFamilyNames.size());
  const auto limit = static_cast<int64_t>(settings.maxAvgDigestRate * 10.0);
  if (n < limit) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, limit);
    return;
  }
  // Ties go to the name first in text order, so the choice does not depend
  // on the order of the families.
  std::map<std::string_view, int64_t> perName;
  for (auto name : tagFamilyNames) ++perName[name];
  std::string mode;
  int64_t m = 0;
  for (const auto& [name, count] : perName) {
    if (count > m) {
      m = count;
      mode = std::string(name);
    }
  }
  const auto k = static_cast<int64_t>(perName.size());
  if (m >= static_cast<int64_t>(std::sqrt(static_cast<double>(n)))) {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", mode, m, n, k);
    tagBlock(mode);
  } else {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics", k, n, m);
    settings.disableTagging->store(true);
  }
  if (api == nullptr) return;
  const bool allOff = settings.disableTagging->load();
  api_client::Event ev = api_client::NewEvent(
      core::ts::FromTime(clk.Now()).Seconds(), settings.hostID, "High Distinct Tag Rate", allOff ? "warn" : "info",
      allOff ? "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlewick for support."
             : log::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.",
                            mode));
  ev.Metric = "agents." + settings.agentLabel + ".tags.avg_tput";
  auto reply = api->Create(ev);
  if (!reply) log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.Message, reply.error());
}

void SampleMetrics(EventBatchQueue& events, MetricQueue& metrics, TimeQueue& flush, TimeQueue& minutes,
                   TagBlockFunc tagBlock, api_client::EventsService* api, MetricsSettings settings,
                   const clock::Clock& clk, const chan::Signal& stop) {
  const bool dryRun = settings.dryRun;
  QueryFamilies families(std::move(settings), clk, std::move(tagBlock), api);
  EventBatchQueue* in = &events;
  TimeQueue* ticks = &minutes;
  for (;;) {
    // Flushes and minute ticks first: a steady stream of events must not
    // hold back the once-a-second sample.
    const size_t which = chan::Select({&stop, &flush, ticks, in});
    if (which == 0) return;
    if (which == 1) {
      auto t = flush.TryReceive();
      if (!t) return;
      if (auto sample = families.Flush(*t)) {
        metrics.Send(std::move(*sample));
        dbstatus::SetCheckPoint();
      }
      if (dryRun && *t == clock::TimePoint{}) return;
    } else if (which == 2) {
      if (auto t = ticks->TryReceive()) {
        families.MinuteTick(*t);
      } else {
        ticks = nullptr;  // no more minute ticks
      }
    } else if (auto batch = in->TryReceive()) {
      for (const EventPtr& e : *batch) {
        if (e) families.Add(*e);
      }
    } else if (!dryRun) {
      return;  // the events ended
    } else {
      in = nullptr;  // in dry run only the flushes end the task
    }
  }
}

}  // namespace bw::dbagent
