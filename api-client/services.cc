/*
 * Gives ParamValue's double constructor its text via text::FormatFloat in 'g' form.
 */
#include "api-client/services.h"

#include "text/number.h"

namespace bw::api_client {

ParamValue::ParamValue(double v) : text_(text::FormatFloat(v, 'g')) {}

}  // namespace bw::api_client
