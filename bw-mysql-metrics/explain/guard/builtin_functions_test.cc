#include "bw-mysql-metrics/explain/guard/builtin_functions.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text/strings.h"

namespace bw::bw_mysql_metrics::explain::guard {
namespace {

// Each name is trusted from the version it arrived in and not one below,
// up to the version it left in and not from there; one the server's reader
// takes for a built-in only with the parenthesis right after it, only then.
TEST(BuiltinFunctions, EachNameFromTheVersionThatHasIt) {
  for (connector::ServerKind product : {connector::ServerKind::kMariaDB, connector::ServerKind::kMySQL}) {
    for (const KnownName& n : KnownNames(product)) {
      const std::string what =
          std::string(n.name) + (product == connector::ServerKind::kMariaDB ? " on MariaDB " : " on MySQL ");
      if (n.since == kNeverVersion) {
        for (std::uint32_t v : {0u, 50744u, 80036u, 100611u, 101106u, 9999999u}) {
          EXPECT_FALSE(IsSafeBeforeParenthesis(n.name, {product, v}, true)) << what << v;
        }
        continue;
      }
      ASSERT_LT(n.since, n.until) << what;
      if (n.since > 0) {
        EXPECT_TRUE(IsSafeBeforeParenthesis(n.name, {product, n.since}, true)) << what << n.since;
        EXPECT_FALSE(IsSafeBeforeParenthesis(n.name, {product, n.since - 1}, true)) << what << n.since - 1;
      }
      const std::uint32_t last = n.until == kNeverVersion ? std::max(n.since, 9999999u) : n.until - 1;
      EXPECT_TRUE(IsSafeBeforeParenthesis(n.name, {product, last}, true)) << what << last;
      if (n.until != kNeverVersion) {
        EXPECT_FALSE(IsSafeBeforeParenthesis(n.name, {product, n.until}, true)) << what << n.until;
      }
      EXPECT_EQ(IsSafeBeforeParenthesis(n.name, {product, last}, false), !n.atOnce) << what << "with white space";
    }
  }
}

// A server whose version is not known gets the names of the oldest version
// the agent tells apart; one whose product is not known the names both
// have there.
TEST(BuiltinFunctions, UnknownVersionsAndProducts) {
  const connector::ServerRelease oldestMariaDB{connector::ServerKind::kMariaDB, connector::VersionNumber(10, 0, 0)};
  const connector::ServerRelease oldestMySQL{connector::ServerKind::kMySQL, connector::VersionNumber(5, 1, 0)};
  std::set<std::string_view> names;
  for (connector::ServerKind product : {connector::ServerKind::kMariaDB, connector::ServerKind::kMySQL}) {
    for (const KnownName& n : KnownNames(product)) names.insert(n.name);
  }
  for (std::string_view name : names) {
    const bool mariaDB = IsSafeBeforeParenthesis(name, oldestMariaDB, true);
    const bool mySQL = IsSafeBeforeParenthesis(name, oldestMySQL, true);
    EXPECT_EQ(IsSafeBeforeParenthesis(name, {connector::ServerKind::kMariaDB, 0}, true), mariaDB) << name;
    EXPECT_EQ(IsSafeBeforeParenthesis(name, {connector::ServerKind::kMySQL, 0}, true), mySQL) << name;
    EXPECT_EQ(IsSafeBeforeParenthesis(name, connector::ServerRelease{}, true), mariaDB && mySQL) << name;
  }
  EXPECT_TRUE(IsSafeBeforeParenthesis("abs", connector::ServerRelease{}, true));
  EXPECT_FALSE(IsSafeBeforeParenthesis("json_value", connector::ServerRelease{}, true));
  EXPECT_TRUE(KnownNames(connector::ServerKind::kUnknown).empty());
}

// Names are lower case, each known once, and SafeNamesBeforeParenthesis
// lists exactly those trusted.
TEST(BuiltinFunctions, TheListsAgree) {
  const connector::ServerRelease server{connector::ServerKind::kMariaDB, connector::VersionNumber(10, 6, 1)};
  std::set<std::string_view> known;
  std::set<std::string_view> trusted;
  for (const KnownName& n : KnownNames(connector::ServerKind::kMariaDB)) {
    EXPECT_TRUE(known.insert(n.name).second) << n.name << " twice";
    EXPECT_EQ(text::ToLowerASCII(n.name), n.name);
    if (IsSafeBeforeParenthesis(n.name, server, true)) trusted.insert(n.name);
  }
  const auto listed = SafeNamesBeforeParenthesis(server);
  EXPECT_EQ(std::set<std::string_view>(listed.begin(), listed.end()), trusted);
  EXPECT_EQ(listed.size(), trusted.size());
  EXPECT_TRUE(trusted.count("to_char"));
  EXPECT_FALSE(trusted.count("sformat"));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::explain::guard
