// Stripping of optional parts: SELECT and UPDATE column lists, INSERT column
// lists, the table list after FROM and WHERE conditions. A tracker watches
// the words the scanner writes; the replacements run at the end of each
// statement and of the scan.

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "bench/legacy_digest/scanner_internal.h"

namespace bw::bench::legacy_digest {
namespace {

// Markers with a trailing blank replace a span in the middle of the digest; the "ToEnd" forms have
// none because the digest ends right after them.
constexpr std::string_view kColumns = " <columns> ";
constexpr std::string_view kColumnsToEnd = " <columns>";
constexpr std::string_view kConditions = " <conditions> ";
constexpr std::string_view kConditionsToEnd = " <conditions>";
constexpr std::string_view kInsertColumns = "...)";
constexpr std::string_view kDerivedTable = "...";

// A null regex counts as no match, so an unset pattern never enables stripping; PartialMatch lets
// the pattern hit anywhere in s.
bool matches(const re2::RE2* re, std::string_view s) {
  return re != nullptr && re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re);
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// Names are kept as offset and length into tableBytes, not as views, because appending may
// reallocate tableBytes; statementEnd builds the views only once all names are in.
void recordTable(StripState& s, std::string_view name) {
  s.tableNames.emplace_back(static_cast<std::uint32_t>(s.tableBytes.size()), static_cast<std::uint32_t>(name.size()));
  s.tableBytes.append(name);
}

// One replacement of a statement end: [start, end) becomes text, or, with
// toEnd, text is written at start and the digest ends after it.
struct Edit {
  // -1 marks an unset position; applyEdits skips an edit whose start is below 0.
  Pos start = -1;
  Pos end = -1;
  std::string_view text;
  bool toEnd = false;
};

// Applies edits whose positions were all recorded on the same digest. They
// run right to left so that each one's positions are still valid; table
// positions recorded for a later table replacement follow the bytes they
// point at. An edit that no longer fits the digest is left out.
void applyEdits(Frame& f, Edit* edits, std::size_t n) {
  f.endIndexStale = true;
  // Sorting by descending start makes later spans go first, so moving bytes never shifts an edit
  // still waiting to run.
  std::sort(edits, edits + n, [](const Edit& a, const Edit& b) { return a.start > b.start; });
  StripState& s = f.strip;
  for (std::size_t k = 0; k < n; ++k) {
    const Edit& e = edits[k];
    const Pos tl = static_cast<Pos>(e.text.size());
    if (e.start < 0 || e.start > f.w) continue;
    if (e.toEnd) {
      if (e.start + tl > f.len) continue;
      std::memcpy(f.buf + e.start, e.text.data(), e.text.size());
      f.w = e.start + tl;
      // A cut to the end drops everything after start, including any table span that began there.
      if (s.tabStart > e.start) s.tabStart = s.tabEnd = -1;
      continue;
    }
    // Only spans at least as long as their text are replaced, so the tail moves left or stays put
    // and never grows past f.w. Example: a 20-byte span replaced by " <columns> " (11 bytes) gives
    // a delta of -9.
    if (e.end > f.w || e.end - e.start < tl) continue;
    std::memmove(f.buf + e.start + tl, f.buf + e.end, static_cast<std::size_t>(f.w - e.end));
    std::memcpy(f.buf + e.start, e.text.data(), e.text.size());
    const Pos delta = tl - (e.end - e.start);
    f.w += delta;
    // Table positions at or after the replaced span shift by the same delta so they still point at
    // their bytes.
    if (s.tabStart >= e.end) s.tabStart += delta;
    if (s.tabEnd >= e.end) s.tabEnd += delta;
  }
}

}  // namespace

// Each kind is on when its "always" flag is set, or when the frame is truncated and its
// on-truncate flag is set; a regex variant is on only when its unconditional form is off and the
// regex exists. With nothing on, any stays false and trackWord and statementEnd return at once.
void stripInit(const ScanCtx& c, Frame& f) {
  StripState& s = f.strip;
  const SqlDigestFlags fl = c.flags;
  const bool t = f.truncated;
  const bool tables = fl.Has(kStripSelectTablesAlways) || (t && fl.Has(kStripSelectTablesOnTruncate));
  const bool conditions = fl.Has(kStripConditionsAlways) || (t && fl.Has(kStripConditionsOnTruncate));
  const bool selCols = fl.Has(kStripSelectColumns) || (t && fl.Has(kStripSelectColumnsOnTruncate));
  const bool updCols = fl.Has(kStripUpdateColumns) || (t && fl.Has(kStripUpdateColumnsOnTruncate));
  const bool insCols = fl.Has(kStripInsertColumns);
  const bool selExpr = !selCols && c.reSelect != nullptr;
  const bool updExpr = !updCols && c.reUpdate != nullptr;
  const bool insExpr = !insCols && c.reInsert != nullptr;
  const bool any = tables || conditions || selCols || updCols || insCols || selExpr || updExpr || insExpr;
  if (!any) {
    s.off();
    return;
  }
  s.reset();
  s.tables = tables;
  s.conditions = conditions;
  s.selCols = selCols;
  s.updCols = updCols;
  s.insCols = insCols;
  s.selExpr = selExpr;
  s.updExpr = updExpr;
  s.insExpr = insExpr;
  s.any = true;
}

// Called after each word is written at [ws, f.w). The first word decides the statement kind: each
// column tracker that does not match it switches itself off, and the one that matches switches the
// others off.
void trackWord(ScanCtx& c, Frame& f, Pos ws) {
  StripState& s = f.strip;
  if (!s.any) return;
  const bool nonEmpty = f.w > ws;
  const std::string_view word = nonEmpty ? std::string_view(f.buf + ws, static_cast<std::size_t>(f.w - ws)) : "";

  // Tables open after the first "from" or "join" that follows "select"; the next word is taken as
  // a table name. The span closes at the first where/limit/group/order/having, so tabStart is set
  // once per scan.
  if (s.tables && s.tabEnd == -1 && nonEmpty) {
    if (!s.selectSeen) {
      if (word == "select") s.selectSeen = true;
    } else if (!s.tableExpected) {
      if (word == "from" || word == "join") {
        if (s.tabStart == -1) s.tabStart = f.w;
        s.tableExpected = true;
      } else if (s.tabStart > 0 && isOneOf(word, {"where", "limit", "group", "order", "having"})) {
        s.tabEnd = ws;
      }
    } else {
      recordTable(s, word);
      s.tableExpected = false;
    }
  }

  if (s.conditions && s.condEnd == -1 && nonEmpty) {
    if (word == "where") {
      if (s.condStart == -1) s.condStart = f.w;
    } else if (s.condStart > 0 &&
               isOneOf(word, {"limit", "group", "order", "having", "union", "intersect", "for", "lock", "except",
                              "into", "fetch", "window", "offset", "procedure"})) {
      s.condEnd = ws;
    }
  }

  // selStart of 0 means select stripping was given up for this statement; -1 means "select" has
  // not been seen yet.
  if ((s.selCols || s.selExpr) && s.selStart != 0 && s.selEnd == -1) {
    if (s.selStart == -1) {
      if (word == "select") {
        s.selStart = f.w;
        s.selDepth = f.depth;
        s.lastCol = ColumnKind::kSelect;
        s.insCols = s.insExpr = false;
        s.updCols = s.updExpr = false;
      } else if (word == "explain") {
        s.insCols = s.insExpr = false;
        s.updCols = s.updExpr = false;
        s.explainSeen = true;
      } else if (!s.explainSeen) {
        s.selCols = s.selExpr = false;
      }
    } else if (f.depth == s.selDepth && word == "from") {
      // Spans under 12 bytes are dropped because " <columns> " is 11 bytes and would not shorten
      // them.
      if (ws - s.selStart < 12) {
        s.selStart = 0;
      } else {
        s.selEnd = ws;
      }
    }
  }

  if ((s.updCols || s.updExpr) && s.updStart != 0 && s.updEnd == -1) {
    if (s.updStart == -1) {
      if (word == "update") {
        s.updStart = f.w;
        s.lastCol = ColumnKind::kUpdate;
        s.insCols = s.insExpr = false;
        s.selCols = s.selExpr = false;
      } else {
        s.updCols = s.updExpr = false;
      }
    } else {
      // The update column span restarts just after the first top-level "set" and ends at "where"
      // at that same depth.
      if (!s.updDepthSet && f.depth == 0 && word == "set") {
        s.updStart = f.w;
        s.updDepthSet = true;
        s.updDepth = 0;
      }
      if (s.updDepthSet && f.depth == s.updDepth && word == "where") {
        if (ws - s.updStart < 12) {
          s.updStart = 0;
        } else {
          s.updEnd = ws;
        }
      }
    }
  }

  if (s.insCols || s.insExpr) {
    if (s.insPos == -1) {
      if (word == "insert" || word == "replace") {
        s.insPos = f.w;
        s.selCols = s.selExpr = false;
        s.updCols = s.updExpr = false;
      } else {
        s.insCols = s.insExpr = false;
      }
    } else if (word == "set") {
      if (s.insCols || (s.insExpr && matches(c.reInsert, std::string_view(f.buf, static_cast<std::size_t>(f.limit))))) {
        if (f.w + static_cast<Pos>(kColumnsToEnd.size()) <= f.len) f.putText(kColumnsToEnd);
        f.stop();
      } else {
        s.insCols = s.insExpr = false;
      }
    }
  }
}

// A quoted table name, or a derived table, takes the place of the expected
// table name just as a word does.
void trackQuotedIdent(Frame& f, Pos identStart) {
  StripState& s = f.strip;
  if (s.tables && s.tableExpected && s.tabEnd == -1) {
    recordTable(s, std::string_view(f.buf + identStart, static_cast<std::size_t>(f.w - identStart)));
    s.tableExpected = false;
  }
}

void recordDerivedTable(Frame& f) {
  recordTable(f.strip, kDerivedTable);
  f.strip.tableExpected = false;
}

// Returns true whenever the insert column list is to be folded, even when "...)" did not fit
// before f.limit and nothing was written.
bool insertColumnRule(ScanCtx& c, Frame& f) {
  StripState& s = f.strip;
  if (s.insPos == -1) return false;
  if (!(s.insCols || (s.insExpr && matches(c.reInsert, std::string_view(f.buf, static_cast<std::size_t>(f.limit)))))) {
    return false;
  }
  if (f.w + static_cast<Pos>(kInsertColumns.size()) <= f.limit) f.putText(kInsertColumns);
  return true;
}

// Duplicates are kept. Example: names {"b", "a"} give " <tables: a, b, " and the final ',' becomes
// '>', so " <tables: a, b> ". A derived table adds "...> " instead, and with no names the ':'
// itself turns into '>'.
std::string buildTablesText(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string text = " <tables: ";
  bool derived = false;
  for (std::string_view name : names) {
    if (name == kDerivedTable) {
      derived = true;
      continue;
    }
    text.append(name);
    text.append(", ");
  }
  if (derived) {
    text.append("...> ");
  } else {
    text[text.size() - 2] = '>';
  }
  return text;
}

// At most three edits are made: the table list (only at the end of the scan), one column list, and
// the conditions.
void statementEnd(ScanCtx& c, Frame& f, Pos endPos, bool endOfScan) {
  StripState& s = f.strip;
  if (!s.any) return;
  Edit edits[3];
  std::size_t n = 0;
  std::string tablesText;

  if (endOfScan && s.tabStart > 0) {
    std::vector<std::string_view> names;
    names.reserve(s.tableNames.size());
    for (auto [off, len] : s.tableNames) names.emplace_back(s.tableBytes.data() + off, len);
    tablesText = buildTablesText(std::move(names));
    const Pos tl = static_cast<Pos>(tablesText.size());
    if (s.tabEnd > s.tabStart) {
      if (tl < s.tabEnd - s.tabStart) edits[n++] = Edit{s.tabStart, s.tabEnd, tablesText, false};
    } else if (s.tabEnd == -1 && tl < f.i - s.tabStart) {
      edits[n++] = Edit{s.tabStart, -1, tablesText, true};
    }
  }

  const std::string_view digest = f.written();
  const Pos lastColStart = s.lastCol == ColumnKind::kSelect   ? s.selStart
                           : s.lastCol == ColumnKind::kUpdate ? s.updStart
                                                              : -1;
  if (s.selStart > 0 && s.selEnd > s.selStart) {
    if (!(s.selExpr && !matches(c.reSelect, digest))) edits[n++] = Edit{s.selStart, s.selEnd, kColumns, false};
  } else if (s.updStart > 0 && s.updEnd > s.updStart) {
    if (!(s.updExpr && !matches(c.reUpdate, digest))) edits[n++] = Edit{s.updStart, s.updEnd, kColumns, false};
  } else if (lastColStart > 0 && !f.endedByParen) {
    const bool toEnd = (s.insPos >= 1 && (s.insCols || (s.insExpr && matches(c.reInsert, digest)))) ||
                       (s.selStart > 0 && (s.selCols || (s.selExpr && matches(c.reSelect, digest)))) ||
                       (s.updStart > 0 && (s.updCols || (s.updExpr && matches(c.reUpdate, digest))));
    if (toEnd) {
      // Too short for the marker: the list is cut off.
      const std::string_view text = endPos - lastColStart < 10 ? std::string_view("") : kColumnsToEnd;
      edits[n++] = Edit{lastColStart, -1, text, true};
    }
  }

  if (s.condStart > 0) {
    // 14 is the length of " <conditions> " and 13 that of " <conditions>", so each replacement
    // must shorten what it covers.
    if (s.condEnd > s.condStart && s.condEnd - s.condStart > 14) {
      edits[n++] = Edit{s.condStart, s.condEnd, kConditions, false};
    } else if (s.condEnd == -1 && f.i - s.condStart > 13) {
      edits[n++] = Edit{s.condStart, -1, kConditionsToEnd, true};
    }
  }

  if (n > 0) applyEdits(f, edits, n);

  // Only the per-statement spans are reset here; the table state lasts for the whole scan, because
  // the table list is replaced only when the scan ends.
  s.selStart = s.selEnd = -1;
  s.updStart = s.updEnd = -1;
  s.insPos = -1;
  s.condStart = s.condEnd = -1;
}

}  // namespace bw::bench::legacy_digest
