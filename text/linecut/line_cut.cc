/*
 * Cuts a piece of a line to the room left below kMaxLineBytes and warns only on the first cut made
 * by each Cutter.
 */
#include "text/linecut/line_cut.h"

#include "log/log.h"

namespace bw::text::linecut {

std::string_view Cutter::Fit(std::string_view piece, size_t held) {
  const size_t room = kMaxLineBytes - held;
  if (piece.size() <= room) return piece;
  if (!logged_) log::Warnf(kLineCut, kMaxLineBytes);
  logged_ = true;
  return piece.substr(0, room);
}

}  // namespace bw::text::linecut
