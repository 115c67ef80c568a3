#pragma once
// A signal that fires as soon as either of two others does: a task's own
// stop and a shared one (the ticker's, at shutdown), for a call that takes
// only one.
//
//   chan::EitherStop stop(ctx.Stop(), ticker->StopCh());
//   session.stop = &stop.Signal();
//
// Both sources must outlive it; it may be made and destroyed on any thread.

#include "chan/signal.h"

namespace bw::chan {

class EitherStop {
 public:
  EitherStop(const chan::Signal& a, const chan::Signal& b)
      : a_(a, [this] { fired_.Fire(); }), b_(b, [this] { fired_.Fire(); }) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  const chan::Signal& Signal() const { return fired_; }

 private:
  // Declared first: the registrations below may fire it while being made.
  chan::Signal fired_;
  StopCallback a_;
  StopCallback b_;
};

}  // namespace bw::chan
