/*
 * Turns the answers of a server's introspection methods, held as trees of boost::any nodes, into
 * lines of text. Small readers test a node's type before using it and turn an absent or unexpected
 * one into a placeholder, an empty optional or a null pointer rather than an error. The public
 * functions join what these return. StatsTable formats its cells first and pads them afterwards,
 * as a column's width depends on all rows.
 */
#include "IntrospectionText.h"

#include <quillcore/Serialization.h>
#include <quillcore/WString.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace quillrpc {

using quillmarshal::Array;
using quillmarshal::Object;
using quillmarshal::Variant;
using quillmarshal::WString;

namespace {

// The casts match the stored type exactly: a node holding a bool or a string gives nullopt, not a
// converted number. Integers beyond 2^53 may be rounded, as the result is a double.
std::optional<double> Number(const Variant& node) {
  if (!node) return std::nullopt;
  if (const auto* value = boost::any_cast<std::uint64_t>(node.get())) {
    return static_cast<double>(*value);
  }
  if (const auto* value = boost::any_cast<std::int64_t>(node.get())) {
    return static_cast<double>(*value);
  }
  if (const auto* value = boost::any_cast<double>(node.get())) return *value;
  return std::nullopt;
}

std::string Text(const Variant& node, const std::string& missing = "?") {
  const WString* text = node ? boost::any_cast<WString>(node.get()) : nullptr;
  return text != nullptr ? quillcore::UTF16to8(*text) : missing;
}

// Points into the node, so the result is valid only while the tree keeps that node alive.
const Array* Elements(const Variant& node) {
  return node ? boost::any_cast<Array>(node.get()) : nullptr;
}

std::string Member(const Variant& node, const char* key, const std::string& missing = "?") {
  return Text(quillcore::GetVariantInObject(node, key), missing);
}

// Drops any fraction: 2.0 and 2.9 both print as "2".
std::string Whole(std::optional<double> value) {
  return value ? std::to_string(static_cast<std::int64_t>(*value)) : "?";
}

// Microseconds as milliseconds with three decimals.
std::string Milliseconds(std::optional<double> microseconds) {
  // For example, 1234 microseconds give "1.234".
  if (!microseconds) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", *microseconds / 1000);
  return text;
}

std::string TypeList(const Array& types) {
  std::string list;
  for (const Variant& type : types) list += (list.empty() ? "" : ", ") + Text(type);
  return list;
}

}  // namespace

std::vector<std::string> MethodLines(const Variant& methods) {
  std::vector<std::string> lines;
  const Array* entries = Elements(methods);
  if (entries == nullptr) return lines;
  for (const Variant& entry : *entries) {
    std::string line = Member(entry, "name") + " " + Member(entry, "kind");
    const std::optional<double> count = Number(quillcore::GetVariantInObject(entry, "params"));
    // A negative count is left out like an absent one, so -1 prints no N at all.
    if (count && *count >= 0) line += " " + Whole(count);
    if (const Array* types = Elements(quillcore::GetVariantInObject(entry, "paramTypes"))) {
      line += " (" + TypeList(*types) + ") -> " + Member(entry, "resultType");
    }
    lines.push_back(line);
  }
  return lines;
}

std::string PingLine(const Variant& ping, bool& serving) {
  const std::string health = Member(ping, "health");
  // A missing health reads as "?", which counts as not serving.
  serving = health == "serving";
  std::string line = Member(ping, "name") + " " + Member(ping, "version") + " " + health;
  // Defaults to empty instead of "?", so that an absent reason adds no ": ?" to the line.
  const std::string reason = Member(ping, "reason", "");
  if (!serving && !reason.empty()) line += ": " + reason;
  return line;
}

std::vector<std::string> StatsTable(const Variant& stats) {
  std::vector<std::vector<std::string>> rows = {
      {"method", "calls", "errors", "in flight", "p50 ms", "p99 ms"}};
  if (const Array* methods = Elements(quillcore::GetVariantInObject(stats, "methods"))) {
    for (const Variant& method : *methods) {
      // Starts at 0, so a method without an object of error counts shows "0" rather than "?".
      std::optional<double> errors = 0.0;
      const Variant codes = quillcore::GetVariantInObject(method, "errors");
      if (const Object* byCode = codes ? boost::any_cast<Object>(codes.get()) : nullptr) {
        for (const auto& code : *byCode) {
          const std::optional<double> count = Number(code.second);
          // One unreadable count makes the sum unknown, and it stays so: counts 2 and 3 give "5",
          // but 2 and a string give "?".
          errors = errors && count ? std::optional<double>(*errors + *count) : std::nullopt;
        }
      }
      const Variant latency = quillcore::GetVariantInObject(method, "latency");
      rows.push_back({Member(method, "name"),
                      Whole(Number(quillcore::GetVariantInObject(method, "calls"))), Whole(errors),
                      Whole(Number(quillcore::GetVariantInObject(method, "inFlight"))),
                      Milliseconds(Number(quillcore::GetVariantInObject(latency, "p50"))),
                      Milliseconds(Number(quillcore::GetVariantInObject(latency, "p99")))});
    }
  }
  // The header row takes part, so a column is never narrower than its title. Every row has as many
  // cells as the header, which the indexing below relies on.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  // The name to the left, the figures to the right of their columns.
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line = row[0] + std::string(widths[0] - row[0].size(), ' ');
    for (std::size_t i = 1; i < row.size(); ++i) {
      // Two spaces part the columns, then comes the padding: under "calls", 5 wide, a cell "12"
      // gets 3 more spaces in front.
      line += "  " + std::string(widths[i] - row[i].size(), ' ') + row[i];
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace quillrpc
