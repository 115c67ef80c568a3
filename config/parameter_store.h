#pragma once
// The parameter-store client that the option set reads option values from:
// one call of "get parameters by path", page by page. The signed cloud client
// implements it elsewhere; the option library needs only this much.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace bw::config {

struct GetParametersByPathInput {
  std::string path;
  bool with_decryption = true;
  bool recursive = false;
  std::optional<std::string> next_token;  // continue after this page
};

struct Parameter {
  std::string name;   // full name, path included
  std::string value;  // decrypted when it is a secure string
};

struct GetParametersByPathOutput {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // Errors are passed on unchanged by the option set.
  virtual Result<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& in) = 0;
};

// Makes a client with the platform's default credentials and region, or
// returns null when it cannot.
using ParameterStoreFactory = std::function<std::unique_ptr<ParameterStoreClient>()>;

}  // namespace bw::config
