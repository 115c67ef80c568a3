/*
 * Keeps the last snapshot of one server name/value listing and reports what each new read changed.
 * A read first tries the slot the previous read had at the same place and falls back to a hash
 * lookup only when that fails. A read runs Begin, Put (which falls to put) for every pair, then
 * Finish, which drops the slots the read did not list and hands back the pending ChangeSet; Update
 * does all three for a whole listing. StatusPoints maps status names to metric names and gauge or
 * derive types, learns which names are not numbers, and keeps its values sorted by metric name so
 * that Finish adds points in order. The remaining functions hide variable values that may hold
 * secrets, parse numbers and condense replica and Aurora result tables into listings and gauges.
 */
#include "bw-mysql-metrics/status/detectors/variables.h"

#include <algorithm>
#include <cmath>

#include "core/sqltext/secrets.h"
#include "log/log.h"
#include "text/number.h"
#include "text/strings.h"

namespace bw::bw_mysql_metrics::status::detectors {

// A linear scan that returns the first entry with that name; Set keeps one entry per name, but
// Append does not check for one.
const VariableChange* ChangeSet::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.Name == name) return &e.Change;
  }
  return nullptr;
}

// Replaces the first entry of name in place, keeping its position in the set, else appends; each
// call scans the whole set.
void ChangeSet::Set(std::string_view name, VariableChange change) {
  for (Entry& e : entries_) {
    if (e.Name == name) {
      e.Change = std::move(change);
      return;
    }
  }
  entries_.push_back(Entry{std::string(name), std::move(change)});
}

// Removes every entry of name, not only the first.
void ChangeSet::Erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.Name == name; });
}

// A period of 0 would divide by zero in CanUpdate, so it is raised to 1.
VariableManager::VariableManager(uint32_t period) : period_(period == 0 ? 1 : period) {}

bool VariableManager::CanUpdate(core::ts::Ts now) const {
  // A failed read is not retried within its period: lastTry moves on every
  // attempt.
  if (now.Seconds() / period_ == lastTry_.Seconds() / period_) return false;
  // Past the check above, e.g. with period 60, lastTry 120 and now 150 both give 2, so nothing
  // passes until 180; after that, only a now equal to what RandomlyWithin(period_) gives for it
  // passes.
  return now == now.RandomlyWithin(period_);
}

// Raising generation_ makes every slot's seen stale, and any slot that is not stamped again before
// Finish is dropped; place_ restarts so that Put compares against the previous read's order from
// its front.
void VariableManager::Begin(core::ts::Ts now) {
  ++generation_;
  now_ = now;
  place_ = 0;
  listed_ = 0;
  pending_ = ChangeSet();
  // About as many changes as last time: one allocation, not a growing list.
  pending_.Reserve(lastChanges_);
}

// An absent marker or kNoSlot at the place fails i < kAbsent and goes to the hash. E.g. the last
// read listed A, B, C; at place 1 this read asks for B and gets order_[1] without hashing.
uint32_t VariableManager::find(std::string_view name) const {
  if (place_ < order_.size()) {
    const uint32_t i = order_[place_];
    if (i < kAbsent && nameOf(slots_[i]) == name) return i;
  }
  auto it = index_.find(name);
  return it == index_.end() ? kNoSlot : it->second;
}

void VariableManager::remember(uint32_t i) {
  // order_ always holds at least the places this read has had, so its front
  // is this read's and the rest the last read's.
  if (place_ < order_.size()) {
    order_[place_] = i;
  } else {
    order_.push_back(i);
  }
  ++place_;
}

// The change copies the old value before assign overwrites it; PreviousTs is the time of the last
// finished read.
void VariableManager::changed(Slot& s, std::string_view value) {
  pending_.Append(nameOf(s), VariableChange{s.value, std::string(value), lastUpdate_, now_});
  s.value.assign(value);
}

uint32_t& VariableManager::put(std::string_view name, std::string_view value) {
  const uint32_t i = find(name);
  if (i == kNoSlot) {
    // A new name with an empty value is not a change (absent reads as empty).
    if (value.empty()) {
      // Bounded: reads whose order keeps changing start the list afresh.
      if (absent_.size() > 2 * order_.size() + 16) forgetAbsent();
      absent_.push_back(Absent{std::string(name)});
      // The place holds kAbsent plus the entry's index, so that Put tells it apart from a slot
      // index.
      remember(kAbsent + static_cast<uint32_t>(absent_.size() - 1));
      return absent_.back().tag;
    }
    // Put trusts an absent entry whose name matches at a place, so every one is cleared before a
    // slot that might carry such a name exists.
    forgetAbsent();
    remember(static_cast<uint32_t>(slots_.size()));
    // nameAt is the offset at which the name is appended just below; stamping the slot with this
    // generation keeps it through dropUnlisted.
    slots_.push_back(Slot{generation_, static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()),
                          std::string(value)});
    names_.append(name);
    index_.emplace(std::string(name), static_cast<uint32_t>(slots_.size() - 1));
    ++listed_;
    // Append suffices: the name had no slot, and absent names note no change, so nothing for it is
    // pending yet.
    pending_.Append(name, VariableChange{"", std::string(value), lastUpdate_, now_});
    return slots_.back().tag;
  }
  // The place is recorded even when the previous read had another slot there, so the next read in
  // this order takes Put's fast path.
  remember(i);
  Slot& s = slots_[i];
  if (s.seen == generation_) {
    // Listed twice in one read: the later value wins against the snapshot
    // as it was before this read.
    if (const VariableChange* c = pending_.Find(name)) {
      // E.g. the snapshot has x=1 and this read lists x=2 and then x=1: the first adds 1 to 2, the
      // second finds that change, its Current equals Previous, and it is erased.
      VariableChange updated = *c;
      updated.Current = std::string(value);
      if (updated.Current == updated.Previous) {
        pending_.Erase(name);  // back to the old value: no change after all
      } else {
        pending_.Set(name, std::move(updated));
      }
    } else if (s.value != value) {
      pending_.Set(name, VariableChange{s.value, std::string(value), lastUpdate_, now_});
    }
    s.value.assign(value);
    return s.tag;
  }
  // First listing of this slot in this read: the stamp keeps it, and listed_ feeds dropUnlisted's
  // shortcut.
  s.seen = generation_;
  ++listed_;
  if (s.value != value) changed(s, value);
  return s.tag;
}

// Places that pointed at absent entries become kNoSlot, so that neither Put nor find indexes into
// the cleared vector.
void VariableManager::forgetAbsent() {
  if (absent_.empty()) return;
  absent_.clear();
  for (uint32_t& i : order_) {
    if (i >= kAbsent) i = kNoSlot;
  }
}

void VariableManager::dropUnlisted() {
  // listed_ counts the slots stamped in this read; when it equals the slot count there is nothing
  // to drop. Otherwise slots_ and names_ are compacted together in their order, and moved maps old
  // indexes to new ones.
  if (listed_ == slots_.size()) return;
  std::vector<uint32_t> moved(slots_.size(), kNoSlot);
  // The names of the slots kept, without the dropped ones between them.
  std::string names;
  names.reserve(names_.size());
  uint32_t kept = 0;
  for (uint32_t j = 0; j < slots_.size(); ++j) {
    Slot& s = slots_[j];
    if (s.seen != generation_) {
      // The name view points into names_, which stays whole here because the new text is built in
      // a separate string.
      index_.erase(index_.find(nameOf(s)));
      // The dropped value is moved into the change; an empty Current marks the name as gone.
      pending_.Append(nameOf(s), VariableChange{std::move(s.value), "", lastUpdate_, now_});
      continue;
    }
    moved[j] = kept;
    const std::string_view name = nameOf(s);
    // nameOf(s) was taken above, before nameAt changes, since it reads the old names_ at the old
    // offset.
    s.nameAt = static_cast<uint32_t>(names.size());
    names.append(name);
    if (kept != j) slots_[kept] = std::move(s);
    ++kept;
  }
  slots_.resize(kept);
  names_ = std::move(names);
  // Entries of dropped slots were erased above, so every remaining entry maps to a kept slot and
  // never to kNoSlot.
  for (auto& entry : index_) entry.second = moved[entry.second];
  // The slots at the places of this read were all listed.
  for (uint32_t& i : order_) {
    // Absent markers and kNoSlot keep their values.
    if (i < kAbsent) i = moved[i];
  }
}

ChangeSet VariableManager::Finish() {
  // Cuts order_ to this read's places first, so places that only the previous read had are not
  // remapped through stale slot indexes.
  order_.resize(place_);
  dropUnlisted();
  lastUpdate_ = now_;
  // Gives the next Begin the size to reserve.
  lastChanges_ = pending_.size();
  return std::move(pending_);
}

ChangeSet VariableManager::Update(core::ts::Ts now, const Listing& listing) {
  Begin(now);
  // Put's tag and unchanged flag are of no use to a caller that has the whole listing.
  for (const auto& [name, value] : listing) Put(name, value);
  return Finish();
}

std::pair<std::string, bool> VariableManager::GetVariable(std::string_view name) const {
  auto it = index_.find(name);
  // The bool tells an absent name apart from an empty value.
  if (it == index_.end()) return {"", false};
  return {slots_[it->second].value, true};
}

// Requested names not in the snapshot map to empty text, and duplicate names collapse into one
// key.
std::map<std::string, std::string> VariableManager::GetVariables(const std::vector<std::string>& names) const {
  std::map<std::string, std::string> out;
  if (names.empty()) {
    for (const Slot& s : slots_) out.emplace(nameOf(s), s.value);
    return out;
  }
  for (const std::string& n : names) {
    auto it = index_.find(n);
    out[n] = it == index_.end() ? std::string() : slots_[it->second].value;
  }
  return out;
}

const std::set<std::string, std::less<>>& StatusMetricKinds() {
  // Allocated once and never freed, so the reference stays valid even during static destruction;
  // lookup makes a name in this set a gauge and any other a derive.
  static const auto* s = new std::set<std::string, std::less<>>{
      "mysql.status.delayed_insert_threads",
      "mysql.status.innodb_available_undo_logs",
      "mysql.status.innodb_buffer_pool_pages_data",
      "mysql.status.innodb_buffer_pool_pages_dirty",
      "mysql.status.innodb_buffer_pool_pages_free",
      "mysql.status.innodb_buffer_pool_pages_latched",
      "mysql.status.innodb_buffer_pool_pages_misc",
      "mysql.status.innodb_buffer_pool_pages_total",
      "mysql.status.innodb_checkpoint_age",
      "mysql.status.innodb_checkpoint_max_age",
      "mysql.status.innodb_checkpoint_target_age",
      "mysql.status.innodb_data_pending_fsyncs",
      "mysql.status.innodb_data_pending_reads",
      "mysql.status.innodb_data_pending_writes",
      "mysql.status.innodb_history_list_length",
      "mysql.status.innodb_lsn_current",
      "mysql.status.innodb_lsn_flushed",
      "mysql.status.innodb_lsn_last_checkpoint",
      "mysql.status.innodb_mem_adaptive_hash",
      "mysql.status.innodb_mem_dictionary",
      "mysql.status.innodb_mem_total",
      "mysql.status.innodb_num_open_files",
      "mysql.status.innodb_os_log_pending_fsyncs",
      "mysql.status.innodb_os_log_pending_writes",
      "mysql.status.innodb_page_size",
      "mysql.status.innodb_row_lock_current_waits",
      "mysql.status.innodb_row_lock_time_avg",
      "mysql.status.innodb_row_lock_time_max",
      "mysql.status.key_blocks_not_flushed",
      "mysql.status.key_blocks_unused",
      "mysql.status.key_blocks_used",
      "mysql.status.max_used_connections",
      "mysql.status.ndb_config_from_host",
      "mysql.status.ndb_config_from_port",
      "mysql.status.ndb_number_of_data_nodes",
      "mysql.status.not_flushed_delayed_rows",
      "mysql.status.open_files",
      "mysql.status.open_streams",
      "mysql.status.open_table_definitions",
      "mysql.status.open_tables",
      "mysql.status.prepared_stmt_count",
      "mysql.status.qcache_free_blocks",
      "mysql.status.qcache_free_memory",
      "mysql.status.qcache_queries_in_cache",
      "mysql.status.qcache_total_blocks",
      "mysql.status.slave_open_temp_tables",
      "mysql.status.ssl_used_session_cache_entries",
      "mysql.status.tc_log_max_pages_used",
      "mysql.status.tc_log_page_size",
      "mysql.status.threads_cached",
      "mysql.status.threads_connected",
      "mysql.status.threads_running",
      "mysql.status.uptime",
      "mysql.status.wsrep_local_recv_queue",
      "mysql.status.wsrep_local_send_queue",
      "mysql.status.wsrep_cluster_size",
      "mysql.status.wsrep_cert_deps_distance",
      "mysql.status.wsrep_apply_window",
      "mysql.status.wsrep_commit_window",
  };
  return *s;
}

const std::set<std::string, std::less<>>& NonNumericStatusNames() {
  // Compared as the server spells them, case and all; the StatusPoints constructor marks each of
  // them non-numeric.
  static const auto* s = new std::set<std::string, std::less<>>{
      "Binlog_snapshot_file",
      "Caching_sha2_password_rsa_public_key",
      "Compression",
      "Flashcache_enabled",
      "Innodb_buffer_pool_dump_status",
      "Innodb_buffer_pool_load_status",
      "Innodb_buffer_pool_resize_status",
      "Innodb_have_atomic_builtins",
      "Last_query_cost",
      "Last_query_partial_plans",
      "Max_used_connections_time",
      "Mysqlx_address",
      "Mysqlx_socket",
      "Mysqlx_ssl_active",
      "Mysqlx_ssl_cipher",
      "Mysqlx_ssl_cipher_list",
      "Mysqlx_ssl_server_not_after",
      "Mysqlx_ssl_server_not_before",
      "Mysqlx_ssl_verify_depth",
      "Mysqlx_ssl_verify_mode",
      "Mysqlx_ssl_version",
      "Rpl_status",
      "Rsa_public_key",
      "server_audit_active",
      "server_audit_last_error",
      "Slave_heartbeat_period",
      "Slave_last_heartbeat",
      "Slave_running",
      "Ssl_cipher",
      "Ssl_cipher_list",
      "Ssl_ctx_verify_depth",
      "Ssl_ctx_verify_mode",
      "Ssl_default_timeout",
      "Ssl_server_not_after",
      "Ssl_server_not_before",
      "Ssl_session_cache_mode",
      "Ssl_session_cache_size",
      "Ssl_verify_depth",
      "Ssl_verify_mode",
      "Ssl_version",
      "Tc_log_page_size",
      "Tokudb_CHECKPOINT_LAST_BEGAN",
      "Tokudb_CHECKPOINT_LAST_COMPLETE_BEGAN",
      "Tokudb_CHECKPOINT_LAST_COMPLETE_ENDED",
      "Tokudb_MEMORY_MALLOCATOR_VERSION",
      "Uptime_since_flush_status",
      "wsrep_cluster_state_uuid",
      "wsrep_cluster_status",
      "wsrep_connected",
      "wsrep_incoming_addresses",
      "wsrep_local_state_comment",
      "wsrep_local_state_uuid",
      "wsrep_provider_name",
      "wsrep_provider_vendor",
      "wsrep_provider_version",
      "wsrep_ready",
  };
  return *s;
}

const std::set<std::string, std::less<>>& BlacklistedVariables() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "timestamp",       "innodb_thread_sleep_delay", "gtid_executed",     "gtid_owned",
      "gtid_lost",       "gtid_purged",               "gtid_done",         "gtid_binlog_pos",
      "gtid_binlog_state", "gtid_current_pos",        "gtid_slave_pos",    "last_gtid",
  };
  return *s;
}

bool VariableValueCut(std::string_view value) {
  // Under 1,024 bytes a value cannot hold 1,024 characters. E.g. 1,024 ASCII bytes are cut; 1,030
  // bytes with 6 continuation bytes make 1,024 characters, also cut; 2,000 ASCII bytes are not.
  if (value.size() < kMySQLVariableChars) return false;
  // The server counts characters; a UTF-8 character has one byte that is
  // not 10xxxxxx.
  const auto chars = static_cast<size_t>(std::count_if(
      value.begin(), value.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  return chars >= kMariaDBVariableChars || chars == kMySQLVariableChars || value.size() == kMySQLVariableChars;
}

std::string VisibleVariableValue(std::string_view name, std::string_view value) {
  // Any value may be free text (init_connect, init_slave, the log files'
  // paths, wsrep_cluster_name, server_audit_syslog_info...), and its words
  // say nothing of where a secret in it stands: 'CREDENTIAL=c' has no
  // literal to hide. So a value with a word goes whole; so does one whose
  // end, never seen, may have held the word.
  if (value.empty()) return {};
  if (core::sqltext::NamesACredential(name) || core::sqltext::MayCarrySecrets(value) || VariableValueCut(value)) {
    return std::string(core::sqltext::kSecretPlaceholder);
  }
  return std::string(value);
}

std::optional<double> ParseFloat(std::string_view s) {
  // Only one leading '+' is dropped. '-42' fails the first digit parse and gives -42 through the
  // second; '1.5e3' goes to the full parse, which rejects infinities and NaN.
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  // Most values are counters, read without the full parse.
  double v = 0;
  if (internal::ParseDigits(s, v)) return v;
  if (!s.empty() && s.front() == '-' && internal::ParseDigits(s.substr(1), v)) return -v;
  std::optional<double> d = text::ParseNumber<double>(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // Only a leading '+' is removed here; empty text goes to ParseNumber as it is.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return text::ParseNumber<int64_t>(s);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return text::ParseNumber<uint64_t>(s);
}

StatusPoints::StatusPoints() {
  // Registering every non-numeric name calls lookup, which leaves ranked_ false, so the first
  // Finish sorts.
  for (const std::string& n : NonNumericStatusNames()) values_[rankOf_[lookup(n)]].nonNumeric = true;
}

uint32_t StatusPoints::lookup(std::string_view name) {
  // A new metric name is the prefix plus the name in lower-case ASCII: Threads_running becomes
  // mysql.status.threads_running, a gauge; two names that differ only in case share one metric.
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  std::string metric;
  metric.reserve(sizeof(kStatusPrefix) - 1 + name.size());
  metric = kStatusPrefix;
  for (char c : name) metric += text::LowerASCII(c);
  Value v;
  v.type = StatusMetricKinds().contains(metric) ? core::telemetry::kTypeGauge : core::telemetry::kTypeDerive;
  metas_.push_back(Meta{std::string(name), core::telemetry::Name::Lasting(metric)});
  const auto i = static_cast<uint32_t>(metas_.size() - 1);
  index_.emplace(std::string(name), i);
  // Last until Finish ranks it.
  rankOf_.push_back(static_cast<uint32_t>(values_.size()));
  byRank_.push_back(i);
  values_.push_back(v);
  // A new name breaks the metric-name order of values_, and Finish sorts again before walking it.
  ranked_ = false;
  return i;
}

bool StatusPoints::IsNonNumeric(std::string_view name) const {
  auto it = index_.find(name);
  return it != index_.end() && values_[rankOf_[it->second]].nonNumeric;
}

// Once a value fails to parse, the name is marked and later values are neither parsed nor logged,
// so each name is logged once.
std::optional<double> StatusPoints::number(uint32_t i, std::string_view value) {
  Value& v = values_[rankOf_[i]];
  if (v.nonNumeric) return std::nullopt;
  std::optional<double> d = ParseFloat(value);
  if (!d) {
    log::Printf("SHOW STATUS non-number [%s]=[%s]", metas_[i].name, value);
    v.nonNumeric = true;
  }
  return d;
}

// Writes straight to sample and does not touch the read bookkeeping that Put and Finish use.
bool StatusPoints::Add(std::string_view name, std::string_view value, core::telemetry::Sample& sample) {
  const uint32_t i = lookup(name);
  std::optional<double> d = number(i, value);
  if (!d) return false;
  sample.Add(metas_[i].metric, *d, values_[rankOf_[i]].type);
  return true;
}

// Finish skips values stamped with an older read, so nothing needs clearing.
void StatusPoints::Begin(uint64_t read) {
  place_ = 0;
  read_ = read;
}

bool StatusPoints::take(uint32_t i, std::string_view value) {
  std::optional<double> d = number(i, value);
  if (!d) return false;
  Value& v = values_[rankOf_[i]];
  v.read = read_;
  v.place = place_;
  v.value = *d;
  return true;
}

// The stable sort keeps equal metrics in creation order. E.g. Foo and FOO both become
// mysql.status.foo, end up next to each other, and the first is flagged sameMetricAsNext.
void StatusPoints::rank() {
  std::vector<uint32_t> order(metas_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](uint32_t a, uint32_t b) { return metas_[a].metric.View() < metas_[b].metric.View(); });
  std::vector<Value> values(order.size());
  for (uint32_t r = 0; r < order.size(); ++r) {
    // Read through the old rankOf_, which still maps into the old values_.
    values[r] = values_[rankOf_[order[r]]];
    values[r].sameMetricAsNext = r + 1 < order.size() && metas_[order[r]].metric == metas_[order[r + 1]].metric;
  }
  // rankOf_ is rebuilt as the inverse of the new order.
  for (uint32_t r = 0; r < order.size(); ++r) rankOf_[order[r]] = r;
  values_ = std::move(values);
  byRank_ = std::move(order);
  rankedNames_.clear();
  rankedNames_.reserve(byRank_.size());
  for (uint32_t i : byRank_) rankedNames_.push_back(metas_[i].metric);
  ranked_ = true;
}

void StatusPoints::Finish(core::telemetry::Sample& sample) {
  if (!ranked_) rank();
  // Locals, since the stores of the points may alias members.
  const Value* values = values_.data();
  const core::telemetry::Name* names = rankedNames_.data();
  const auto count = static_cast<uint32_t>(values_.size());
  const uint64_t read = read_;
  // At most one point per put of this read: room the reader made already.
  sample.AddSortedBy(std::min<size_t>(count, place_), [&](auto&& put) {
    for (uint32_t r = 0; r < count; ++r) {
      if (values[r].read != read) continue;
      // Of two names of one metric (next to each other in this order) the
      // one put later wins.
      uint32_t taken = r;
      // The last value of a run has its flag false, because the next name differs, so the inner
      // loop stops there and the outer ++r starts past the run; a stale first value is skipped and
      // the rest of the run is handled from the next r.
      while (values[r].sameMetricAsNext) {
        ++r;
        if (values[r].read == read && values[r].place > values[taken].place) taken = r;
      }
      put(names[taken], values[taken].value, values[taken].type);
    }
  });
}

std::optional<std::string> SlaveRunning(const std::map<std::string, std::string>& replica) {
  // The names and "Yes" are matched exactly, case included.
  auto io = replica.find("Slave_IO_Running");
  auto sql = replica.find("Slave_SQL_Running");
  if (io == replica.end() || sql == replica.end()) return std::nullopt;
  return (io->second == "Yes" && sql->second == "Yes") ? "ON" : "OFF";
}

Listing ReplicaListing(const ResultTable& t) {
  // Columns past the end of a short row are skipped, and the map puts the listing in column-name
  // order.
  std::map<std::string, std::string> last;
  for (const auto& row : t.rows) {
    for (size_t i = 0; i < t.columns.size() && i < row.size(); ++i) {
      last[t.columns[i]] = row[i].value_or("");
    }
  }
  return Listing(last.begin(), last.end());
}

AuroraReplicas ParseAuroraReplicas(const ResultTable& t) {
  AuroraReplicas a;
  std::string primary;
  // A missing or unparsable number counts as 0.
  auto num = [](const std::optional<std::string>& v) { return ParseFloat(v.value_or("")).value_or(0); };
  for (const auto& row : t.rows) {
    double cpu = 0;
    bool replica = false;
    std::string serverID;
    for (size_t i = 0; i < t.columns.size() && i < row.size(); ++i) {
      const std::string& col = t.columns[i];
      if (col == "Server_id") {
        serverID = row[i].value_or("");
      } else if (col == "Session_id") {
        // Only this session id marks the primary; a row with no Session_id column keeps replica
        // false and also counts as primary.
        replica = row[i].value_or("") != "MASTER_SESSION_ID";
      } else if (col == "Cpu") {
        cpu = num(row[i]);
      } else if (col == "Replica_lag_in_msec") {
        double lag = num(row[i]);
        // Lag and replay are summed over every row that has those columns; lagMax starts at 0, so
        // negative lags never raise it.
        a.lagSum += lag;
        if (lag > a.lagMax) a.lagMax = lag;
      } else if (col == "Current_replay_latency_in_usec") {
        a.replaySum += num(row[i]);
      }
    }
    if (replica) {
      a.replicaCount += 1;
      a.replicaCpuSum += cpu;
    } else {
      // With several primary rows, the last one's id and cpu are kept.
      primary = serverID;
      a.primaryCpu = cpu;
    }
  }
  a.listing = {{"current_primary", primary},
               {"num_replicas", std::to_string(static_cast<uint64_t>(a.replicaCount))}};
  return a;
}

void AuroraReplicas::AddPoints(core::telemetry::Sample& sample) const {
  using core::telemetry::kTypeGauge;
  using core::telemetry::Name;
  // Built on the first call and kept, in the order the Adds below index them.
  static const auto* names = new Name[5]{kAuroraPrimaryCpu, kAuroraMaxLag, kAuroraAvgCpu, kAuroraAvgLag,
                                         kAuroraAvgReplay};
  sample.Add(names[0], primaryCpu, kTypeGauge);
  sample.Add(names[1], lagMax, kTypeGauge);
  // No replica: nothing to average, and no NaN may leave the agent.
  if (replicaCount > 0) {
    sample.Add(names[2], replicaCpuSum / replicaCount, kTypeGauge);
    sample.Add(names[3], lagSum / replicaCount, kTypeGauge);
    sample.Add(names[4], replaySum / replicaCount, kTypeGauge);
  }
}

}  // namespace bw::bw_mysql_metrics::status::detectors
