#pragma once
// Reading the members of one element of a query-protocol reply: a member is
// a direct child, so a nested record's field of the same name is never taken
// for the outer one. Absent members read as none, malformed numbers as none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "clock/clock.h"

namespace bw::awsapi::xml {

std::optional<std::string> Text(const pugi::xml_node& node, std::string_view name);
std::optional<std::int64_t> Int(const pugi::xml_node& node, std::string_view name);
std::optional<double> Double(const pugi::xml_node& node, std::string_view name);
std::optional<bool> Bool(const pugi::xml_node& node, std::string_view name);
std::optional<clock::TimePoint> Time(const pugi::xml_node& node, std::string_view name);

// The element children of node with this local name, in order.
template <typename F>
void ForEach(const pugi::xml_node& node, std::string_view name, F&& f);

// A timestamp as the query protocol writes it: "2021-01-01T00:00:00Z".
std::string FormatTime(clock::TimePoint t);

// The result element of an operation's reply, <Op>Response/<Op>Result; an
// error when the reply has none.
struct ResultNode {
  pugi::xml_node node;
  bool ok = false;
};
ResultNode OperationResult(const pugi::xml_document& doc, std::string_view operation);

bool LocalNameIs(const char* qualified, std::string_view name);

template <typename F>
void ForEach(const pugi::xml_node& node, std::string_view name, F&& f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalNameIs(c.name(), name)) f(c);
  }
}

}  // namespace bw::awsapi::xml
