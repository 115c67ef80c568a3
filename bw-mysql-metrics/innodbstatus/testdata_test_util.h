#pragma once
// The captured status texts of testdata/, for the tests of this folder.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bw::bw_mysql_metrics::innodbstatus {

// The file's bytes as captured (CRLF line ends and all).
inline std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(BW_INNODB_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
