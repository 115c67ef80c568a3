/*
 * Simulates one RDS instance's log files behind DescribeDBLogFiles and DownloadDBLogFilePortion.
 * The test appends text or binary runs to named files and rotates them, while the two handlers
 * registered on the server read the same shared state under one mutex. Each file has a numeric id
 * that prefixes the download marker, so a marker issued before a rotation no longer matches the
 * live file and gets an empty portion. Write times strictly increase. Tests can also cap the
 * portion size, refuse a number of calls as throttled, or make the instance disappear.
 */
#include "testing/fakeaws/rds_logs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

namespace bw::testing::fakeaws {

namespace {

// Escapes only what element text needs; the output never goes into attributes.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Wraps a result body in the Response and Result elements with a fixed request id.
Reply xmlReply(std::string_view operation, const std::string& result) {
  Reply r;
  r.body = "<" + std::string(operation) + "Response xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\">\n  <" +
           std::string(operation) + "Result>\n" + result + "  </" + std::string(operation) +
           "Result>\n  <ResponseMetadata><RequestId>fake-req</RequestId></ResponseMetadata>\n</" +
           std::string(operation) + "Response>\n";
  return r;
}

// A decimal parameter; 0 when it is not one.
int64_t num(std::string_view s) {
  // A partial parse keeps its leading digits, so "12abc" gives 12.
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Held through a shared_ptr by the RDSLogs object and by both handler lambdas, so the handlers
// keep their state alive whatever outlives whom.
struct RDSLogs::State {
  struct File {
    std::string text;
    // Byte ranges of text written by AppendBinary; a download that touches one fails.
    std::vector<std::pair<size_t, size_t>> binary;  // [from, to)
    // 0 means no id yet; file() assigns the next one.
    int id = 0;
    int64_t lastWritten = 0;
  };

  // Set in the constructor before the handlers are registered, and read without the lock.
  std::string instance;
  mutable std::mutex mu;
  std::map<std::string, File> files;  // guarded by mu
  int nextID = 1;                     // guarded by mu
  int64_t lastWritten = 0;            // guarded by mu
  size_t portionLimit = 1 << 20;      // guarded by mu
  // How many of the next calls are refused as throttled.
  int throttle = 0;                   // guarded by mu
  bool gone = false;                  // guarded by mu

  // operator[] creates an empty file the first time a name is used, including in Rotate.
  File& file(const std::string& name) {
    File& f = files[name];
    if (f.id == 0) f.id = nextID++;
    return f;
  }
  // At least one more than the last write of any file, so two writes in the same millisecond still
  // order, for example 5000 then 5001.
  void touch(File& f) {
    lastWritten = std::max(lastWritten + 1, nowMillis());
    f.lastWritten = lastWritten;
  }

  // A refusal every call gets first, if any.
  std::optional<Reply> refusal(const Request& req) {
    std::lock_guard lock(mu);
    // An absent identifier reads as empty and is refused like a wrong one. Not-found is checked
    // before throttling, so a gone instance does not use up throttled calls.
    if (gone || req.FormParam("DBInstanceIdentifier").value_or("") != instance) {
      return ErrorReply("rds", 404, "DBInstanceNotFound", "DBInstance " + instance + " not found.");
    }
    if (throttle > 0) {
      --throttle;
      return ErrorReply("rds", 400, "Throttling", "Rate exceeded");
    }
    return std::nullopt;
  }

  Reply describe(const Request& req) {
    // refusal takes and releases the lock itself, so the lock is taken again below.
    if (auto r = refusal(req)) return *r;
    const std::string contains = req.FormParam("FilenameContains").value_or("");
    const int64_t since = num(req.FormParam("FileLastWritten").value_or("0"));
    const int64_t max = num(req.FormParam("MaxRecords").value_or("100"));
    std::lock_guard lock(mu);
    std::string list;
    int64_t n = 0;
    for (const auto& [name, f] : files) {
      // Files come in name order. A file written exactly at FileLastWritten is listed. Files past
      // MaxRecords are skipped and no Marker is returned for them.
      if (name.find(contains) == std::string::npos || f.lastWritten < since || n == max) continue;
      ++n;
      list += "      <DescribeDBLogFilesDetails>\n        <LastWritten>" + std::to_string(f.lastWritten) +
              "</LastWritten>\n        <LogFileName>" + xmlText(name) + "</LogFileName>\n        <Size>" +
              std::to_string(f.text.size()) + "</Size>\n      </DescribeDBLogFilesDetails>\n";
    }
    return xmlReply("DescribeDBLogFiles", "    <DescribeDBLogFiles>\n" + list + "    </DescribeDBLogFiles>\n");
  }

  Reply download(const Request& req) {
    if (auto r = refusal(req)) return *r;
    const std::string name = req.FormParam("LogFileName").value_or("");
    const auto marker = req.FormParam("Marker");
    // Zero or an unparsable count reads as one line.
    const int64_t lines = std::max<int64_t>(1, num(req.FormParam("NumberOfLines").value_or("1")));
    std::lock_guard lock(mu);
    auto it = files.find(name);
    if (it == files.end()) return ErrorReply("rds", 404, "DBLogFileNotFoundFault", "DBLog File: " + name + ", is not found on the DB instance");
    const File& f = it->second;
    const std::string prefix = std::to_string(f.id) + ":";
    size_t from = 0;
    if (!marker) {
      // The last lines, and a marker at the end.
      from = f.text.size();
      // Ignores a final newline, so the tail ends with the last full line. Trace: for "a\nb\nc\n"
      // with 2 lines, from steps back from 5 and stops at 2, which gives "b\nc\n" and the marker
      // id:6.
      if (from > 0 && f.text[from - 1] == '\n') --from;
      for (int64_t k = 0; from > 0; --from) {
        if (f.text[from - 1] == '\n' && ++k == lines) break;
      }
    } else if (const size_t colon = marker->find(':'); colon == std::string::npos) {
      from = std::min<size_t>(num(*marker), f.text.size());
    } else if (marker->substr(0, colon + 1) != prefix) {
      // A marker from another file id gets no data, echoes the marker and reports nothing pending.
      return portion("", *marker, false);
    } else {
      from = std::min<size_t>(num(marker->substr(colon + 1)), f.text.size());
    }
    size_t to = from;
    // Takes up to `lines` lines forward; a last line without a newline runs to the end of the
    // text.
    for (int64_t k = 0; k < lines && to < f.text.size(); ++k) {
      const size_t nl = f.text.find('\n', to);
      to = nl == std::string::npos ? f.text.size() : nl + 1;
    }
    for (const auto& [bf, bt] : f.binary) {
      // The whole call fails if [from, to) overlaps any binary run at all.
      if (from < bt && to > bf) return ErrorReply("rds", 400, "InvalidParameterValue", kBinaryDataMessage);
    }
    std::string data = f.text.substr(from, to - from);
    const bool cut = data.size() > portionLimit;
    // The marker still advances to `to`, so bytes past the limit are not sent, and
    // AdditionalDataPending becomes true.
    if (cut) data = data.substr(0, portionLimit) + kTruncationNotice;
    return portion(data, prefix + std::to_string(to), cut || to < f.text.size());
  }

  static Reply portion(const std::string& data, const std::string& marker, bool pending) {
    return xmlReply("DownloadDBLogFilePortion", "    <LogFileData>" + xmlText(data) +
                                                    "</LogFileData>\n    <AdditionalDataPending>" +
                                                    (pending ? "true" : "false") +
                                                    "</AdditionalDataPending>\n    <Marker>" + marker + "</Marker>\n");
  }
};

// The handlers capture the shared state, not this object.
RDSLogs::RDSLogs(Server& server, std::string instance) : state_(std::make_shared<State>()) {
  state_->instance = std::move(instance);
  server.Handle("rds", "DescribeDBLogFiles", [s = state_](const Request& r) { return s->describe(r); });
  server.Handle("rds", "DownloadDBLogFilePortion", [s = state_](const Request& r) { return s->download(r); });
}

void RDSLogs::Append(const std::string& name, std::string_view text) {
  std::lock_guard lock(state_->mu);
  State::File& f = state_->file(name);
  f.text += text;
  state_->touch(f);
}

void RDSLogs::AppendBinary(const std::string& name, std::string_view bytes) {
  std::lock_guard lock(state_->mu);
  State::File& f = state_->file(name);
  // The run is recorded at the current end before the bytes are appended.
  f.binary.emplace_back(f.text.size(), f.text.size() + bytes.size());
  f.text += bytes;
  state_->touch(f);
}

// The rotated name takes the text, binary runs and write time, replacing anything it held. The
// live name is emptied and gets a fresh id, so old markers stop matching it, but it keeps the same
// write time.
void RDSLogs::Rotate(const std::string& name, const std::string& rotated) {
  std::lock_guard lock(state_->mu);
  State::File& old = state_->file(name);
  State::File& moved = state_->file(rotated);
  moved.text = std::move(old.text);
  moved.binary = std::move(old.binary);
  moved.lastWritten = old.lastWritten;
  old = State::File{};
  old.id = state_->nextID++;
  old.lastWritten = moved.lastWritten;
}

void RDSLogs::SetPortionLimit(size_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->portionLimit = bytes;
}

void RDSLogs::Throttle(int calls) {
  std::lock_guard lock(state_->mu);
  // Replaces any remaining count instead of adding to it.
  state_->throttle = calls;
}

void RDSLogs::Gone() {
  std::lock_guard lock(state_->mu);
  // Permanent: every later call is answered with not-found.
  state_->gone = true;
}

size_t RDSLogs::Size(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find(name);
  // An unknown name gives 0 without creating a file.
  return it == state_->files.end() ? 0 : it->second.text.size();
}

}  // namespace bw::testing::fakeaws
