/*
 * Text form of an interval, each bound printed with Sprintf's %f.
 */
#include "afd/model/interval/interval.h"

#include "log/format.h"

namespace bw::afd::model::interval {

std::string Interval::String() const { return log::Sprintf("(%f, %f)", lower, upper); }

}  // namespace bw::afd::model::interval
