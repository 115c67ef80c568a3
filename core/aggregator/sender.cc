#include "core/aggregator/sender.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sender_internal.h"
#include "core/ts/ts.h"

namespace bw::core::aggregator {
namespace internal {
namespace {

using std::chrono::nanoseconds;

// A text message ends with the line that brings it to a datagram's limit, so
// the buffer holds that limit plus one line before it grows.
constexpr size_t kTextSplitBytes = kMaxDatagramBytes;
constexpr size_t kTextBufferBytes = 2 * kMaxDatagramBytes;

nanoseconds intoSecond(clock::TimePoint t) {
  auto since = t.time_since_epoch();
  return std::chrono::duration_cast<nanoseconds>(since - std::chrono::floor<std::chrono::seconds>(since));
}

// Waits for the next sample. Empty once the queue is closed and drained or
// the stop fired.
std::optional<telemetry::Sample> nextSample(SampleQueue& samples, const chan::Signal* stop) {
  if (stop == nullptr) return samples.Receive();
  if (chan::Select({stop, &samples}) == 0) return std::nullopt;
  return samples.TryReceive();
}

}  // namespace

void addSentCounter(telemetry::Sample& s, const std::string& counter_name) {
  if (counter_name.empty()) return;
  size_t n = s.GetNumMetrics();
  if (n == 0) return;
  s.Add(counter_name, static_cast<double>(n), telemetry::kTypeCount);
}

BinbufWriter::BinbufWriter(Client& client, size_t message_bytes, log::LineWriter* logger,
                           const clock::Clock& clk)
    : client_(client), message_bytes_(message_bytes), logger_(logger), clock_(clk) {}

void BinbufWriter::reportLongNames(std::span<const telemetry::Specimen> points) {
  // A longer name would wrap the one-byte length field and the aggregator
  // would read the rest of the message as garbage: such points are passed
  // over by the encoder, and told here.
  size_t dropped = 0;
  size_t longest = 0;
  std::string_view example;
  for (const telemetry::Specimen& p : points) {
    if (p.Name.size() <= kMaxBinbufNameBytes) continue;
    ++dropped;
    if (p.Name.size() > longest) {
      longest = p.Name.size();
      example = p.Name.View().substr(0, 64);
    }
  }
  if (dropped > 0 && logger_ != nullptr && name_log_.Allow(clock_.Now())) {
    logger_->Printf("dropping %d points whose names are longer than %d bytes (longest %d bytes, starts %q)",
                    dropped, kMaxBinbufNameBytes, longest, std::string(example));
  }
}

void BinbufWriter::AddSample(const telemetry::Sample& s) {
  std::span<const telemetry::Specimen> rest = s.Points();
  reportLongNames(rest);
  while (!rest.empty()) {
    if (messages_.size() == kMaxBatchMessages) Send();
    const size_t offset = held_.size();
    held_.resize(offset + message_bytes_);
    const std::span<std::byte> buf(held_.data() + offset, message_bytes_);
    const BinbufTake t = EncodePointsBinbuf(s.Host, s.Timestamp, rest, buf);
    rest = rest.subspan(t.taken);
    if (t.encoded == 0) {
      held_.resize(offset);
      if (t.taken > 0) continue;  // only points passed over
      if (logger_ != nullptr && send_log_.Allow(clock_.Now())) logger_->Println("encodeObservationsBinbuf returned 0");
      return;
    }
    const size_t len = BinbufMessageBytes(buf);
    held_.resize(offset + len);
    messages_.push_back(Message{offset, len, t.encoded});
  }
}

void BinbufWriter::Send() {
  batch_.clear();
  for (const Message& m : messages_) batch_.emplace_back(held_.data() + m.offset, m.bytes);
  std::span<const std::span<const std::byte>> rest(batch_);
  size_t first = 0;  // index in messages_ of rest's first message
  while (!rest.empty()) {
    const BatchOutcome out = client_.WriteBatch(rest);
    if (out.whole == rest.size()) break;
    // The message that ended the batch is lost; the ones after it still go.
    const Message& m = messages_[first + out.whole];
    if (logger_ != nullptr && send_log_.Allow(clock_.Now())) {
      const size_t written = out.last ? *out.last : out.last.error().written;
      const std::string why = out.last ? std::string("<nil>") : out.last.error().error.Text();
      logger_->Printf("error sending tyx (%d obs %d bytes) to aggregator: sent %d bytes- %v", m.observations,
                      m.bytes, written, why);
    }
    client_.Reset();
    first += out.whole + 1;
    rest = rest.subspan(out.whole + 1);
  }
  held_.clear();
  messages_.clear();
}

void Pacer::OnSample(telemetry::Sample s, clock::TimePoint now) {
  if (s.Timestamp.Seconds() < ts::FromTime(now).Seconds()) {
    write_(s);
    return;
  }
  if (intoSecond(now) < kPacingWindow) {
    pending_count_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
    return;
  }
  flush(true, nanoseconds(0));
  foldPendingCount();
  write_(s);
}

void Pacer::OnTick(clock::TimePoint now) {
  nanoseconds ns = intoSecond(now);
  if (ns <= kPacingStep) return;
  bool forced = ns > kPacingWindow;
  flush(forced, ns - kPacingStep);
  if (forced) foldPendingCount();
}

void Pacer::OnSkippedTicks(clock::TimePoint first, clock::TimePoint until) {
  if (!pending_.empty()) throw std::logic_error("Pacer::OnSkippedTicks with samples pending");
  // With nothing pending a tick changes something only past the window.
  // Every second has ticks between its 725th ms and its end (275 ms apart
  // from the window's end, far more than a step), so a second slept
  // through had one.
  bool windowEnded = until - first >= std::chrono::seconds(1);
  for (clock::TimePoint t = first; !windowEnded && t <= until; t += kPacingStep) {
    windowEnded = intoSecond(t) > kPacingWindow;
  }
  if (!windowEnded) return;
  sent_count_ = 0;
  foldPendingCount();
}

void Pacer::foldPendingCount() {
  // Once per second, at the end of its window: the count then holds the
  // points held in this second, so the average follows points per second.
  // Folding it only when a late sample comes would let it pile up over
  // hours and then turn the pacing off for a long while.
  if (pending_count_ == 0) return;
  point_average_ = (point_average_ * 14 + static_cast<double>(pending_count_)) / 15;
  pending_count_ = 0;
}

void Pacer::flush(bool forced, nanoseconds elapsed) {
  // The count is of this second's window. It starts afresh at the end of
  // every window, also when the ticks had already sent everything: carried
  // into the next second it would grow each second until every tick wrote
  // a single sample and the rest left in one burst after the window.
  if (forced) sent_count_ = 0;
  if (pending_.empty()) return;
  if (forced) {
    while (!pending_.empty()) {
      telemetry::Sample s = std::move(pending_.front());
      pending_.pop_front();
      write_(s);
    }
    sent_count_ = 0;
    return;
  }
  double share = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kPacingWindow);
  auto budget = static_cast<int64_t>(share * point_average_ - static_cast<double>(sent_count_));
  int64_t cap = (static_cast<int64_t>(3 * point_average_) + 25) / 50;
  int64_t limit = sent_count_ + std::min(budget, cap);
  // At least one sample per tick: the test follows the write.
  while (!pending_.empty()) {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    sent_count_ += static_cast<int64_t>(s.GetNumMetrics());
    write_(s);
    if (sent_count_ >= limit) break;
  }
}

void sendText(Client& client, SampleQueue& samples, const std::string& counter_name, log::LineWriter* logger,
              const clock::Clock& clk, const chan::Signal* stop) {
  if (!client.IsPacketOriented()) throw std::logic_error("plain over unix socket not yet supported");
  std::string buf;
  buf.reserve(kTextBufferBytes);
  LogLimit send_log;
  while (auto s = nextSample(samples, stop)) {
    addSentCounter(*s, counter_name);
    buf.clear();
    for (const telemetry::Specimen& p : s->Points()) {
      EncodePoint(buf, s->Host, p);
      if (buf.size() >= kTextSplitBytes) {
        // Earlier messages of a sample go unchecked: only the last one's
        // failure is reported, once a minute at most.
        (void)client.Write(buf);
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    if (buf.empty()) continue;
    auto r = client.Write(buf);
    if (!r && logger != nullptr && send_log.Allow(clk.Now())) {
      logger->Printf("error sending message to aggregator: %s", r.error().error.Text());
    }
  }
}

void sendTyxsStream(Client& client, SampleQueue& samples, const std::string& counter_name,
                    log::LineWriter* logger, const clock::Clock& clk, const chan::Signal* stop) {
  BinbufWriter writer(client, kMaxStreamMessageBytes, logger, clk);
  while (auto s = nextSample(samples, stop)) {
    addSentCounter(*s, counter_name);
    writer.WriteSample(*s);
  }
}

void sendTyxsPacket(Client& client, SampleQueue& samples, const std::string& counter_name,
                    log::LineWriter* logger, const clock::Clock& clk, const chan::Signal* stop,
                    std::optional<nanoseconds> start_delay) {
  BinbufWriter writer(client, kMaxDatagramBytes, logger, clk);
  Pacer pacer([&writer](const telemetry::Sample& s) { writer.AddSample(s); });

  if (!start_delay) {
    // Many agents started by one supervisor would otherwise tick together.
    std::mt19937_64 rng(static_cast<uint64_t>(clk.Now().time_since_epoch().count()));
    std::uniform_int_distribution<int64_t> pick(0, nanoseconds(kPacingStep).count() - 1);
    start_delay = nanoseconds(pick(rng));
  }
  if (!clk.SleepFor(*start_delay, stop)) return;

  // The ticks keep the phase of the first one: one every kPacingStep from it.
  clock::TimePoint next_tick = clk.Now() + kPacingStep;
  auto tickAfter = [&next_tick](clock::TimePoint now) {
    if (next_tick <= now) next_tick += ((now - next_tick) / kPacingStep + 1) * kPacingStep;
  };
  for (;;) {
    std::optional<size_t> ready;
    if (pacer.Pending() == 0) {
      // Nothing held, so no tick has anything to send: wait for a sample
      // alone, then do what the ticks slept through would have done.
      ready = chan::Select({stop, &samples});
      const clock::TimePoint now = clk.Now();
      if (next_tick <= now) {
        pacer.OnSkippedTicks(next_tick, now);
        tickAfter(now);
      }
    } else if (clk.Now() < next_tick) {
      // A tick that is due goes first: a queue that never runs dry must
      // not keep the held samples from their ticks.
      ready = chan::SelectUntil({stop, &samples}, next_tick, clk);
    }
    if (!ready) {
      const clock::TimePoint now = clk.Now();
      pacer.OnTick(now);
      writer.Send();
      // A tick handled late does not bring a burst of ticks after it.
      next_tick += kPacingStep;
      tickAfter(now);
      continue;
    }
    if (*ready == 0) break;  // stop
    auto s = samples.TryReceive();
    if (!s) break;  // closed and drained
    addSentCounter(*s, counter_name);
    pacer.OnSample(std::move(*s), clk.Now());
    writer.Send();
  }
  pacer.OnClose();
  writer.Send();
}

}  // namespace internal

namespace {

using internal::sendText;
using internal::sendTyxsPacket;
using internal::sendTyxsStream;

// The closing steps of every sender: close the client, then hand the exit
// token over without waiting.
class CloseOnEnd {
 public:
  explicit CloseOnEnd(ExitQueue* exits) : exits_(exits) {}
  ~CloseOnEnd() {
    if (client_) (void)client_->Close();
    if (exits_ != nullptr) (void)exits_->TrySend(1);
  }
  CloseOnEnd(const CloseOnEnd&) = delete;
  CloseOnEnd& operator=(const CloseOnEnd&) = delete;

  std::unique_ptr<Client> client_;

 private:
  ExitQueue* exits_;
};

Client& makeClient(CloseOnEnd& guard, std::string_view address, log::LineWriter* logger) {
  auto c = NewClient("auto", address);
  if (!c) {
    if (logger == nullptr) throw std::runtime_error("unable to create client");
    logger->Fatalln("unable to create client for", address, ":", c.error());
  }
  guard.client_ = std::move(*c);
  return *guard.client_;
}

}  // namespace

std::string SentCounterName(std::string_view agent) {
  if (agent.empty()) return "";
  return "agents." + telemetry::ScrubMetricNameComponent(agent) + ".metrics_sent.count";
}

void SendToAggregator(SampleQueue& samples, ExitQueue* exits, std::string_view address, std::string_view agent,
                      log::LineWriter* logger, const SenderConfig& cfg) {
  CloseOnEnd guard(exits);
  Client& client = makeClient(guard, address, logger);
  const clock::Clock& clk = cfg.clock != nullptr ? *cfg.clock : clock::Real();
  sendText(client, samples, SentCounterName(agent), logger, clk, cfg.stop);
}

void SendTyxsToAggregator(SampleQueue& samples, ExitQueue* exits, std::string_view address,
                          std::string_view agent, log::LineWriter* logger, const SenderConfig& cfg) {
  CloseOnEnd guard(exits);
  Client& client = makeClient(guard, address, logger);
  const clock::Clock& clk = cfg.clock != nullptr ? *cfg.clock : clock::Real();
  if (client.IsPacketOriented()) {
    sendTyxsPacket(client, samples, SentCounterName(agent), logger, clk, cfg.stop);
  } else {
    sendTyxsStream(client, samples, SentCounterName(agent), logger, clk, cfg.stop);
  }
}

}  // namespace bw::core::aggregator
