#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <utility>

#include "chan/select.h"

namespace bw::bw_mysql_metrics::slowlog::parser {

void Run(LineQueue& lines, EventQueue& out, const chan::Signal& stop) {
  EventBatch batch;
  Parser p([&batch](std::shared_ptr<QueryEvent> e) { batch.push_back(std::move(e)); });
  // False once nobody takes the events any more.
  auto handOver = [&out, &batch] { return batch.empty() || out.Send(std::exchange(batch, {})); };
  bool taken = true;
  for (;;) {
    // On stop, what is queued already is still parsed: the shutdown waits
    // for the last statements to be counted.
    std::optional<text::LineBlock> block = lines.TryReceive();
    if (!block && !stop.Fired()) {
      chan::Select({&stop, &lines});
      block = lines.TryReceive();
    }
    if (!block) break;  // closed and drained, or stopped with nothing queued
    block->ForEach([&p](std::string_view line) { p.Line(line); });
    if (block->Idle()) p.Idle();
    if (!(taken = handOver())) break;
    // The feed cannot see an idle block: without this mark a quiet log's
    // last second would wait for an entry that may not come for hours.
    if (block->Idle() && !(taken = out.Send(EventBatch{}))) break;
  }
  if (taken) {
    p.Flush();
    handOver();
  }
  lines.Close();
  out.Close();
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser
