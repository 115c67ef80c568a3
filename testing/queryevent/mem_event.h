/*
 * A QueryEvent and QueryEventInternal whose getters each return the public field of the same name.
 * A test or benchmark can fill in an event field by field and pass it to code that reads either
 * interface. The string_view, span and map-reference results point into the fields themselves, so
 * they stay valid only while the MemEvent lives and that field is left unchanged. No getter
 * validates or normalises its value, so inconsistent combinations, such as digestTruncated set
 * with an empty digest, come back exactly as set.
 */
#pragma once
// An in-memory query event for tests and benchmarks (test support; never
// shipped): every value is a public field, answered as it stands.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "proto/query/query_event.h"

namespace bw::testing::queryevent {

struct MemEvent final : proto::query::QueryEvent, proto::query::QueryEventInternal {
  // Only action has a non-empty default. Every other field starts empty, zero, false or at the
  // clock's epoch.
  std::string action = "query";
  uint64_t affectedRows = 0;
  std::string applicationName;
  bool badIndex = false;
  std::string connectionId;
  std::string database;
  std::string digest;
  bool digestTruncated = false;
  std::chrono::nanoseconds duration{0};
  std::string error;
  uint64_t examinedRows = 0;
  bool blacklisted = false;
  bool cursorOp = false;
  std::chrono::nanoseconds lockTime{0};
  bool noIndex = false;
  std::string origin;
  uint64_t queryID = 0;
  bool slow = false;
  std::vector<core::digest::Tag> tags;
  std::string text;
  std::string textEmptyReason;
  bool textCut = false;
  std::chrono::system_clock::time_point timestamp{};
  std::string user;
  std::string verb;
  uint32_t warnings = 0;
  std::map<std::string, std::string> internal;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  std::string_view ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTruncated; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return queryID; }
  bool SlowQueryFlag() const override { return slow; }
  // The span views the vector's storage, so adding to tags invalidates spans handed out earlier.
  std::span<const core::digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  // This getter is derived from text rather than from a field of its own. Setting textEmptyReason
  // alone does not make it true, and a non-empty text makes it false whatever the reason says.
  bool TextIsEmpty() const override { return text.empty(); }
  bool TextIsCut() const override { return textCut; }
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  const std::map<std::string, std::string>& Internal() const override { return internal; }
};

}  // namespace bw::testing::queryevent
