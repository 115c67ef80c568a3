/*
 * Builds MySQL client configurations from credential maps and option text, opens and proves
 * connection pools, and walks credential variations until one connects. connectionConfig merges
 * the credentials, the custom DSN attributes and the caller's session settings into an
 * sqldb::Config. getDB opens that config through dbConnect, which runs a first query and sets the
 * driver's atomic version flags, then through showGrants, retrying with weaker TLS where allowed.
 * TryConnectingWith runs getDB over endpoint, TLS-upgrade and database-name variations. SetupUser
 * creates the monitoring account once under userMux_ and caches its credentials for every later
 * call.
 */
#include "bw-mysql-metrics/connector/connector.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "bw-mysql-metrics/privileges.h"
#include "common/fatal.h"
#include "common/variations_internal.h"
#include "core/version/version.h"
#include "log/log.h"
#include "metricagent/password.h"
#include "sqldb/errors.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::connector {

namespace {

using common::Get;

// Version from which dbConnect enables EXPLAIN of subqueries and DML on a server classed as MySQL;
// the static local is built once, on first call.
const core::version::Version& mysqlThreshold() {
  static const auto v = core::version::Must("5.6.3");
  return v;
}
// The same threshold for a server classed as MariaDB.
const core::version::Version& mariadbThreshold() {
  static const auto v = core::version::Must("10.0.5");
  return v;
}
// MySQL 5.6.5 brought START TRANSACTION READ ONLY; MariaDB 5.5, which is
// classed as MySQL, refuses it, and every MariaDB from 10.0 has it.
const core::version::Version& readOnlyTransactionsFloor() {
  static const auto v = core::version::Must("5.6.5");
  return v;
}
// A version below this is classed as MySQL, so a server reporting 5.5.x counts as MySQL and
// anything from 10.0.0 on counts as MariaDB.
const core::version::Version& mariadbFloor() {
  static const auto v = core::version::Must("10.0.0");
  return v;
}

// True only for a non-empty name made of ASCII letters, digits and underscores: "sql_mode" passes,
// while "sql-mode" and "" fail.
bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A value is either a single-quoted text with no quote or backslash inside, or a bare word of
// letters, digits, '_', '.', '+' and '-'. For example "'a b'" passes, while "'it''s'" and "a b"
// fail. An empty bare value passes because the loop finds nothing to refuse.
bool plainValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    for (char c : v.substr(1, v.size() - 2)) {
      if (c == '\'' || c == '\\') return false;
    }
    return true;
  }
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '+' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Strips whitespace from both ends; the cast to unsigned char keeps isspace defined for bytes
// above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The CA file, client certificate and key of a verifying attempt: problems
// are logged here; the attempt goes on and the TLS handshake fails, which
// leads to the downgrades.
void checkTLSFiles(const Creds& creds) {
  const std::string ca(Get(creds, "sslCA"));
  // An unreadable CA file is logged with the errno text. A readable one is scanned for PEM
  // certificates, and finding none logs the append failure.
  if (FILE* f = std::fopen(ca.c_str(), "r"); f == nullptr) {
    log::Printf("Failed to read root cert %s : %s", ca, std::strerror(errno));
  } else {
    int certs = 0;
    // PEM_read_X509 returns null at the end of the file or at the first block it cannot parse, so
    // certs counts the leading certificates only.
    while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      ++certs;
      X509_free(x);
    }
    std::fclose(f);
    if (certs == 0) log::Print("Failed to append PEM.");
  }
  const std::string cert(Get(creds, "sslCert")), key(Get(creds, "sslKey"));
  // Without both a client certificate and a key there is no pair to check; connectionConfig
  // likewise sets neither unless both are given.
  if (cert.empty() || key.empty()) return;
  bool ok = false;
  X509* x = nullptr;
  EVP_PKEY* k = nullptr;
  if (FILE* f = std::fopen(cert.c_str(), "r")) {
    x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(key.c_str(), "r")) {
    k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // The pair is good only if both files parsed and the key belongs to the certificate; a file that
  // could not be opened counts as a mismatch.
  ok = x != nullptr && k != nullptr && X509_check_private_key(x, k) == 1;
  if (x != nullptr) X509_free(x);
  if (k != nullptr) EVP_PKEY_free(k);
  if (!ok) log::Printf("Failed to load client cert & key %s %s : not a matching PEM certificate and key", cert, key);
}

}  // namespace

namespace internal {

// Each search resumes just after the inserted "****", so a secret is not found again inside its
// own mask. An empty secret returns the text unchanged, because it would match at every position.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
    text.replace(at, secret.size(), "****");
  }
  return text;
}

// Masks the quoted text after PASSWORD, USING or AS, in any case, keeping the keyword and its
// spacing; the pattern accepts backslash escapes and doubled quotes inside the quotes. For example
// "BY PASSWORD '*AB12'" becomes "BY PASSWORD '<secret>'".
std::string redactGrant(std::string_view grant) {
  static const re2::RE2 secret(R"((?i)\b(PASSWORD|USING|AS)(\s+)'(?:[^'\\]|\\.|'')*')");
  std::string out(grant);
  re2::RE2::GlobalReplace(&out, secret, R"(\1\2'<secret>')");
  return out;
}

// Fills an empty user or host side with '' so a logged account is never blank: "bob@" gives
// "bob@''", "@h" gives "''@h", and "" becomes "@" and then "''@''".
std::string markAccount(std::string a) {
  if (a.empty()) a = "@";
  if (a.front() == '@') a = "''" + a;
  if (a.back() == '@') a += "''";
  return a;
}

// A version text that cannot be parsed counts as supporting read-only transactions, as does any
// version at or above 5.6.5.
bool readOnlyTransactions(std::string_view version) {
  auto v = core::version::NewGeneric(version);
  return !v || !v->LessThan(readOnlyTransactionsFloor());
}

}  // namespace internal

// A text that cannot be parsed gives the default ServerRelease. Otherwise the first three parts
// become the version number; for example "5.7.44" is below 10.0.0 and so gives kMySQL 5.7.44.
ServerRelease ReleaseOf(std::string_view version) {
  auto v = core::version::NewGeneric(version);
  if (!v) return {};
  const auto& p = v->Parts();
  return {v->LessThan(mariadbFloor()) ? ServerKind::kMySQL : ServerKind::kMariaDB, VersionNumber(p[0], p[1], p[2])};
}

// Splits on '|' and skips empty pieces, so "a=1||b=2|" gives two attributes. A piece fails if it
// has space at its ends, has no '=', has space around the '=', or has an invalid name or value.
// The first bad piece is returned whole as the error text.
Result<std::vector<DSNAttr>> ParseCustomDSNAttributes(std::string_view text) {
  std::vector<DSNAttr> out;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string_view piece = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      bool ok = piece == trim(piece) && eq != std::string_view::npos;
      if (ok) {
        std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
        ok = name == trim(name) && value == trim(value) && plainName(name) && plainValue(value);
        if (ok) out.push_back({std::string(name), std::string(value)});
      }
      if (!ok) return Fail(std::string(piece));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

namespace {

Result<sqldb::Config> connectionConfig(const Creds& creds, const ConnectorOptions& options,
                                       const SessionSettings& extra) {
  sqldb::Config cfg;
  cfg.user = Get(creds, "user");
  cfg.password = Get(creds, "pass");
  cfg.database = Get(creds, "db");
  cfg.connect_timeout = options.connect_timeout;
  cfg.read_timeout = options.read_write_timeout;
  cfg.write_timeout = options.read_write_timeout;
  // A local socket path wins: host and port are then not set at all.
  if (!Get(creds, "unix").empty()) {
    cfg.unix_socket = Get(creds, "unix");
  } else {
    cfg.host = Get(creds, "host");
    std::string_view port = Get(creds, "port");
    if (!port.empty()) {
      // The port must parse as an unsigned number up to 65535, so "3306" passes while "70000" or
      // "abc" returns an error before anything is opened.
      const std::optional<unsigned> p = text::ParseNumber<unsigned>(port);
      if (!p || *p > 65535) return Fail("invalid port \"" + std::string(port) + "\"");
      cfg.port = *p;
    }
  }
  // Only the exact text "true" turns TLS on. Without a CA the connection is encrypted but not
  // verified, and a client certificate and key are used only together with a CA, and only as a
  // pair.
  if (Get(creds, "sslEnabled") == "true") {
    cfg.tls.enabled = true;
    cfg.tls.ca = Get(creds, "sslCA");
    if (!cfg.tls.ca.empty()) {
      // A CA the user gave is a CA to verify against.
      cfg.tls.verify = true;
      if (!Get(creds, "sslCert").empty() && !Get(creds, "sslKey").empty()) {
        cfg.tls.cert = Get(creds, "sslCert");
        cfg.tls.key = Get(creds, "sslKey");
      }
    }
  }
  // The fixed variables every connection sets. A custom attribute of the same name replaces one of
  // them in place, so their order is kept.
  cfg.session_vars = {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};
  cfg.session_tag = options.query_comment_prefix;

  std::optional<bool> cleartextAsked;
  auto attrs = ParseCustomDSNAttributes(options.custom_dsn_attributes);
  // Invalid attribute text ends the process instead of returning an error, so the loop below only
  // sees parsed pieces.
  if (!attrs) common::Fatalf(2, "invalid custom DSN attr [%s]", attrs.error().Text());
  for (const auto& a : *attrs) {
    std::string value = a.value;
    // Unwraps a quoted value; plainValue already made sure such a value both starts and ends with
    // a quote.
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    if (a.name == "tls") {
      if (value == "false") {
        // tls=false clears every TLS field, including the CA and the client files.
        cfg.tls = {};
      } else if (value == "true" || value == "bwssl") {
        cfg.tls.enabled = true;
        cfg.tls.verify = true;
      } else if (value == "skip-verify" || value == "preferred") {
        cfg.tls.enabled = true;
        cfg.tls.verify = false;
      } else {
        common::Fatalf(2, "invalid custom DSN attr [%s]", a.name + "=" + a.value);
      }
    } else if (a.name == "allowCleartextPasswords") {
      // Only remembered here: the clear-text decision below also depends on the TLS state after
      // every attribute has been applied.
      cleartextAsked = value == "true";
    } else if (a.name == "interpolateParams" || a.name == "allowOldPasswords" || a.name == "allowNativePasswords" ||
               a.name == "parseTime") {
      // The access layer always interpolates on the client, accepts native
      // and old passwords and reads dates as times.
    } else {
      bool replaced = false;
      // Replaces every entry of that name. A new name is appended after the defaults, so
      // "sql_mode='ANSI'" adds sql_mode with the value ANSI.
      for (auto& [n, v] : cfg.session_vars) {
        if (n == a.name) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) cfg.session_vars.emplace_back(a.name, value);
    }
  }
  // The caller's own variables win over the user's attributes.
  for (const auto& [name, value] : extra.vars) {
    // Erasing before appending moves the variable to the end, so extra's variables are set last
    // and in their own order, and a name repeated in extra keeps only its last value.
    std::erase_if(cfg.session_vars, [&](const auto& v) { return v.first == name; });
    cfg.session_vars.emplace_back(name, value);
  }
  cfg.statement_time_limit = extra.statementTimeLimit;
  // Decided after every attribute: a later "tls=false" or "tls=skip-verify"
  // must take back a permission that verified TLS gave. The password goes
  // in clear text only where it cannot be read on the way.
  const bool local = !cfg.unix_socket.empty() || common::internal::isLoopbackHostName(cfg.host);
  const bool verified = cfg.tls.enabled && cfg.tls.verify;
  // An explicit allowCleartextPasswords=true counts only when the connection is local or verified.
  // Without that attribute, clear text is allowed locally, or over verified TLS with a CA file.
  // For example, a remote host with sslEnabled, an sslCA and tls=skip-verify gives verified false,
  // so allow_cleartext is false.
  cfg.allow_cleartext =
      cleartextAsked ? *cleartextAsked && (local || verified) : local || (verified && !cfg.tls.ca.empty());
  return cfg;
}

}  // namespace

Result<sqldb::Config> ConnectionConfig(const Creds& creds, const ConnectorOptions& options,
                                       const SessionSettings& extra) {
  return connectionConfig(creds, options, extra);
}

driver::driver(ConnectorOptions options) : options_(std::move(options)) {}

// The first query proves the connection; if it fails, the pool is closed and its error returned.
// On success the read-only, release and EXPLAIN flags are stored in the driver's atomics, which
// describe only the server connected to last.
Result<std::shared_ptr<sqldb::DB>> driver::dbConnect(const sqldb::Config& cfg, const chan::Signal& stop) {
  auto opened = sqldb::DB::Open(cfg);
  if (!opened) {
    log::Debugf("can't open: %s", opened.error().Text());
    return Fail(opened.error());
  }
  std::shared_ptr<sqldb::DB> db = std::move(*opened);
  std::string version, current, nominal;
  auto row = db->QueryRow(stop, options_.query_comment_prefix + "SELECT @@version, current_user(), user()")
                 .Scan(version, current, nominal);
  if (!row) {
    log::Debugf("can't connect: %s %s", sqldb::ToString(sqldb::Classify(row.error())), row.error().Text());
    db->Close();
    return Fail(row.error());
  }
  current = internal::markAccount(current);
  nominal = internal::markAccount(nominal);
  if (current == nominal) {
    log::Printf("connected to MySQL server version '%s' as %s", version, current);
  } else {
    log::Printf("connected to MySQL server version '%s' as %s [nominal: %s]", version, current, nominal);
  }
  // Stored before the parse result is checked; readOnlyTransactions itself gives true for a
  // version it cannot parse.
  readOnlyTransactions_.store(internal::readOnlyTransactions(version));
  auto v = core::version::NewGeneric(version);
  if (!v) {
    log::Warnf("Error parsing version string (%s): %s", version, v.error().Text());
    // An unparsable version resets the release but leaves explainSubqueriesAndDML_ at whatever
    // value it had.
    release_.store(ServerRelease{});
    return db;
  }
  const bool mysql = v->LessThan(mariadbFloor());
  release_.store(ReleaseOf(version));
  const auto& threshold = mysql ? mysqlThreshold() : mariadbThreshold();
  const char* product = mysql ? "MySQL" : "MariaDB";
  // For example, MySQL 5.6.2 is below 5.6.3 and disables EXPLAIN of DML, while MariaDB 10.0.5 is
  // not below its threshold and enables it.
  if (v->LessThan(threshold)) {
    log::Printf("detected %s version %s; disabling EXPLAIN of subqueries and DELETE/INSERT/UPDATE", product,
                v->String());
    explainSubqueriesAndDML_.store(false);
  } else {
    log::Printf("detected %s version %s; enabling EXPLAIN of subqueries and DELETE/INSERT/UPDATE", product,
                v->String());
    explainSubqueriesAndDML_.store(true);
  }
  return db;
}

// The grants are only logged, with secrets masked. A refusal because of a server option is treated
// as success and the pool is kept; any other failure closes the pool.
Result<std::shared_ptr<sqldb::DB>> driver::showGrants(std::shared_ptr<sqldb::DB> db, const chan::Signal& stop) {
  auto rows = db->Query(stop, options_.query_comment_prefix + "SHOW GRANTS");
  if (!rows) {
    if (rows.error().Code() == sqldb::kErOptionPreventsStatement) {
      log::Print("--skip-grant-tables enabled, Grants are overridden.");
      return db;
    }
    log::Debugf("can't SHOW GRANTS: %s", rows.error().Text());
    db->Close();
    return Fail(rows.error());
  }
  while (rows->Next()) {
    std::string grant;
    if (auto s = rows->Scan(grant); !s) {
      log::Debugf("can't scan grants: %s", s.error().Text());
      rows->Close();
      db->Close();
      return Fail(s.error());
    }
    log::Printf("Grants: %s", internal::redactGrant(grant));
  }
  rows->Close();
  return db;
}

// Each downgrade removes one credential key before recursing, so the recursion ends. A certificate
// error drops sslCA first, keeping TLS unverified, and drops sslEnabled on a later error; a no-TLS
// error drops sslEnabled at once. creds is changed in place so the caller sees the settings that
// worked.
Result<std::shared_ptr<sqldb::DB>> driver::getDB(Creds& creds, bool allowSslDowngrade, const chan::Signal& stop,
                                                 const SessionSettings& extra) {
  log::Debugf("trying credentials: %s allowSslDowngrade=%t", common::MaskedText(creds), allowSslDowngrade);
  auto cfg = connectionConfig(creds, options_, extra);
  if (!cfg) return Fail(cfg.error());
  const bool tls = Get(creds, "sslEnabled") == "true";
  // The files are checked only for a verifying attempt with a CA, so their problems are logged
  // before the handshake fails on them.
  if (tls && cfg->tls.verify && !Get(creds, "sslCA").empty()) checkTLSFiles(creds);
  auto db = dbConnect(*cfg, stop);
  if (!db) {
    // No downgrade is tried when TLS was not asked for, when the caller forbids it, or when stop
    // has fired.
    if (!tls || !allowSslDowngrade || stop.Fired()) return Fail(db.error());
    switch (sqldb::Classify(db.error())) {
      case sqldb::ErrorKind::kNoTLS:
        log::Warnf("SSL error: %s, will retry without SSL", db.error().Text());
        creds.erase("sslEnabled");
        return getDB(creds, allowSslDowngrade, stop, extra);
      case sqldb::ErrorKind::kCertificate:
        if (!Get(creds, "sslCA").empty()) {
          log::Warnf("SSL error: %s, will retry without cert validation", db.error().Text());
          creds.erase("sslCA");
        } else {
          log::Warnf("SSL error: %s, will retry without SSL", db.error().Text());
          creds.erase("sslEnabled");
        }
        return getDB(creds, allowSslDowngrade, stop, extra);
      default:
        return Fail(db.error());
    }
  }
  return showGrants(std::move(*db), stop);
}

metricagent::Connector::Attempt driver::TryConnecting(const Creds& creds, std::string_view binding,
                                                      const chan::Signal& stop) {
  return TryConnectingWith(creds, binding, stop, {});
}

metricagent::Connector::Attempt driver::TryConnectingWith(const Creds& creds, std::string_view binding,
                                                          const chan::Signal& stop, const SessionSettings& extra) {
  // Holds the error of the first variation, or nothing if that variation connected. kEOF is
  // returned as it is when no variation is tried, as with an empty list or stop fired before the
  // first one.
  std::optional<Error> first = Error(errors::kEOF);
  std::vector<std::optional<Creds>> list;
  // With a socket path there is exactly one attempt. Otherwise the variations come in priority
  // order, and entries reset to nullopt later are skipped.
  if (!Get(creds, "unix").empty()) {
    list.emplace_back(creds);
  } else {
    for (auto& c : common::PrioritizedEndpointVariations(creds, binding, {""}, {""})) list.emplace_back(std::move(c));
  }
  const std::string asked_db(Get(creds, "db"));
  auto cancelled = [&] { return Attempt{nullptr, first, std::nullopt}; };
  auto connected = [&](std::shared_ptr<sqldb::DB> db, Creds c) {
    return Attempt{std::static_pointer_cast<void>(std::move(db)), first, std::move(c)};
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    if (stop.Fired()) return cancelled();
    Creds entry = *list[i];
    const bool tls = Get(entry, "sslEnabled") == "true";
    // A variation that asks for TLS may downgrade; one without TLS has nothing to downgrade.
    auto db = getDB(entry, tls, stop, extra);
    if (i == 0) first = db ? std::nullopt : std::optional<Error>(db.error());
    if (db) {
      common::LogConnSuccess(entry, i, asked_db, "");
      return connected(std::move(*db), std::move(entry));
    }
    const Error err = db.error();
    // Cancellation ends the whole walk; any other failure moves on to the next variation.
    if (err.Is(sqldb::kCanceled)) return cancelled();
    auto logFailure = [&] {
      if (i == 0) {
        common::LogConnFailure(
            "connection failed for ",
            log::Sprintf("; will try up to %d variations to find usable connection parameters", list.size() - 1),
            *list[i], err);
      } else {
        common::LogConnFailure(log::Sprintf("(variation %d) failed for ", i), "", *list[i], err);
      }
    };
    // A failure that is not a server error lets PruneEndpoints drop the later variations it rules
    // out, and then the next one is tried.
    if (!sqldb::IsServerError(err)) {
      common::PruneEndpoints(list, i, err);
      logFailure();
      continue;
    }
    int code = err.Code();
    std::string suffix;
    // Only access denied in plaintext triggers the upgrade. The empty sslCA makes the retry
    // encrypted but not verified, and getDB is given no downgrade.
    if (code == sqldb::kErAccessDenied && !tls) {
      // Accounts that REQUIRE SSL are refused in plaintext with the same
      // answer as a wrong password: try once over TLS.
      entry["sslEnabled"] = "true";
      entry["sslCA"] = "";
      auto up = getDB(entry, false, stop, extra);
      if (up) {
        common::LogConnSuccess(entry, i, asked_db, " (upgraded to TLS)");
        return connected(std::move(*up), std::move(entry));
      }
      if (up.error().Is(sqldb::kCanceled)) return cancelled();
      suffix = " (upgraded to TLS)";
      // A database-name error keeps TLS and goes on to the database variations. Any other failure
      // goes back to plaintext and is handled as access denied.
      if (up.error().Code() == sqldb::kErDBAccessDenied || up.error().Code() == sqldb::kErBadDB) {
        code = up.error().Code();
      } else {
        entry.erase("sslEnabled");
        code = sqldb::kErAccessDenied;
      }
    }
    switch (code) {
      case sqldb::kErTooManyConnections:
        // Too many connections rules out every later variation with the same host and port, since
        // those reach the same server.
        for (size_t j = i + 1; j < list.size(); ++j) {
          if (list[j] && Get(*list[j], "host") == Get(entry, "host") && Get(*list[j], "port") == Get(entry, "port")) {
            list[j].reset();
          }
        }
        logFailure();
        break;
      // Wrong credentials or a per-user connection limit: another database name would not help, so
      // the failure is only logged.
      case sqldb::kErAccessDenied:
      case sqldb::kErTooManyUserConnections:
        logFailure();
        break;
      // Any other server error retries the same entry with each name of kDatabaseVariations in
      // order, starting with the empty name, without TLS downgrades; the first that connects is
      // returned.
      default: {
        for (auto& dv : common::DatabaseVariations(entry, kDatabaseVariations)) {
          auto r = getDB(dv, false, stop, extra);
          if (r) {
            common::LogConnSuccess(dv, i, asked_db, suffix);
            return connected(std::move(*r), std::move(dv));
          }
          if (r.error().Is(sqldb::kCanceled)) return cancelled();
        }
        logFailure();
      }
    }
  }
  // Every variation failed: no connection, carrying the first variation's error.
  return Attempt{nullptr, first, std::nullopt};
}

// Serialised by userMux_. Once a user has been made, its cached credentials are returned for any
// later root credentials, without contacting the server.
Result<Creds> driver::SetupUser(const Creds& root, std::string_view /*binding*/, const chan::Signal& stop) {
  std::lock_guard lock(userMux_);
  if (!userCreds_.empty()) {
    log::Debug("SetupUser: Returning cached credentials.");
    return userCreds_;
  }
  log::Print("received root credentials, setting up a monitoring user.");
  log::Debug("SetupUser: connecting with root credentials");
  Creds r = root;
  auto db = getDB(r, true, stop);
  if (!db) {
    // The root password is masked in the error text in case the client library's message repeats
    // it.
    return Fail(
        Error("error connecting to DB as root in SetupUser: " + internal::scrub(db.error().Text(), Get(root, "pass")),
              db.error().Code()));
  }
  // Closes the root pool on every return below.
  struct CloseDB {
    sqldb::DB& db;
    ~CloseDB() { db.Close(); }
  } close_db{**db};

  log::Debug("SetupUser: generating password for monitoring user");
  auto pw = metricagent::password::Generate(kMonitoringPasswordLength);
  if (!pw) return Fail("error generating user password in SetupUser: " + pw.error().Text());

  const std::string account = std::string(kMonitoringUser) + "@'%'";
  // The password is sent as a bound parameter, not placed into the statement text.
  auto created = (*db)->Exec(stop, "CREATE USER " + account + " IDENTIFIED BY ?", *pw);
  if (!created) {
    return Fail(Error("error creating user in SetupUser: " + internal::scrub(created.error().Text(), *pw),
                      created.error().Code()));
  }

  std::string privileges = "SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT";
  std::string version;
  // SLAVE MONITOR is added only when the version query succeeds and SlaveMonitorNeeded accepts the
  // version; a failed query just leaves it out.
  if ((*db)->QueryRow(stop, "SELECT @@version").Scan(version) && SlaveMonitorNeeded(version)) {
    privileges += ", SLAVE MONITOR";
  }
  const std::string grant = "GRANT " + privileges + " ON *.* TO " + account;
  log::Debugf("SetupUser: %s", grant);
  if (auto granted = (*db)->Exec(stop, grant); !granted) {
    // Leave nothing behind that a later attempt would trip over.
    if (auto dropped = (*db)->Exec(stop, "DROP USER " + account); !dropped) {
      log::Warnf("SetupUser: cannot drop the user it created: %s", dropped.error().Text());
    }
    return Fail(Error("error granting privileges to monitoring user in SetupUser: " +
                          internal::scrub(granted.error().Text(), *pw),
                      granted.error().Code()));
  }
  // Cached only after the grant succeeded, so a failure lets a later call try again. The new user
  // is given root's host and port, even where root connected over a socket.
  userCreds_ = {{"user", std::string(kMonitoringUser)},
                {"pass", *pw},
                {"host", std::string(Get(root, "host"))},
                {"port", std::string(Get(root, "port"))}};
  log::Debug("SetupUser: user creation complete, returning credentials.");
  return userCreds_;
}

namespace {

// Forwards every call to the shared driver and differs only in passing kExplainSession to each
// connection attempt. It holds a reference, so the driver must outlive it.
class explainConnector final : public metricagent::Connector {
 public:
  explicit explainConnector(driver& d) : d_(d) {}
  std::string HostType() const override { return d_.HostType(); }
  Result<Creds> SetupUser(const Creds& root, std::string_view binding, const chan::Signal& stop) override {
    return d_.SetupUser(root, binding, stop);
  }
  Attempt TryConnecting(const Creds& creds, std::string_view binding, const chan::Signal& stop) override {
    return d_.TryConnectingWith(creds, binding, stop, kExplainSession);
  }

 private:
  driver& d_;
};

}  // namespace

std::unique_ptr<metricagent::Connector> NewExplainConnector(driver& d) {
  return std::make_unique<explainConnector>(d);
}

std::optional<DBConnection> connectToDB(metricagent::Connector& d, const chan::Signal& stop,
                                        const metricagent::ConnectLoopEnv& env) {
  // The loop hands back an untyped pointer, which is cast back to the pool type that connected()
  // stored in it.
  auto c = metricagent::ConnectToDB(d, std::nullopt, stop, env);
  if (!c) return std::nullopt;
  return DBConnection{std::static_pointer_cast<sqldb::DB>(c->conn), std::move(c->creds)};
}

}  // namespace bw::bw_mysql_metrics::connector
