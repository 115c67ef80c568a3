#include "api-client/services.h"

#include "text/number.h"

namespace bw::api_client {

ParamValue::ParamValue(double v) : text_(text::FormatFloat(v, 'g')) {}

int ErrorStatusCode(const Error& e) {
  std::string_view t = e.Text();
  if (t.substr(0, kStatusErrorPrefix.size()) != kStatusErrorPrefix) return 0;
  t.remove_prefix(kStatusErrorPrefix.size());
  int code = 0;
  size_t i = 0;
  for (; i < t.size() && i < 3 && t[i] >= '0' && t[i] <= '9'; ++i) code = code * 10 + (t[i] - '0');
  return i == 3 && (i == t.size() || t[i] == ' ') ? code : 0;
}

}  // namespace bw::api_client
