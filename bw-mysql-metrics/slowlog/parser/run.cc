#include "bw-mysql-metrics/slowlog/parser/parser.h"

#include <utility>

#include "chan/select.h"

namespace bw::bw_mysql_metrics::slowlog::parser {

void Run(LineQueue& lines, EventQueue& out, const chan::Signal& stop) {
  Parser p([&out](std::shared_ptr<QueryEvent> e) { out.Send(std::move(e)); });
  for (;;) {
    if (chan::Select({&stop, &lines}) == 0) break;
    auto line = lines.TryReceive();
    if (!line) break;  // closed and drained
    p.Line(*line);
  }
  p.Flush();
  out.Close();
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser
