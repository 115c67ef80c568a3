#pragma once
// A result set read in full into plain values: column names and rows of
// nullable texts (nullopt for NULL). For code that parses results apart
// from the server (pure functions, tests with captured results).

#include <optional>
#include <string>
#include <vector>

namespace bw::sqldb {

struct ResultTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

}  // namespace bw::sqldb
