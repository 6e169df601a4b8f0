// The records of the three data files and their JSON forms. The file form and the page
// replies carry the same fields; the file text is written here, the replies are built as
// JSON values for the command bridge.
#pragma once

#include "userdata/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::userdata {

// One finished session.
struct HistoryEntry {
  std::string id;                    // Unix ms at which the session built the record, as decimal text
  std::string text;                  // the final text after snippet expansion
  std::optional<std::string> input;  // wand and agent sessions: what the user said
  std::string mode;                  // "dictation", "command" (wand) or "agent"; not checked
  std::int64_t timestamp_ms = 0;     // Unix ms, UTC

  bool operator==(const HistoryEntry&) const = default;
};

struct DictionaryEntry {
  std::string id;  // Unix ms of creation, as decimal text
  std::string word;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const DictionaryEntry&) const = default;
};

struct SnippetEntry {
  std::string id;  // Unix ms of creation, as decimal text
  std::string title;
  std::string content;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const SnippetEntry&) const = default;
};

// The compact JSON object of one entry: keys in field order, "input" left out when absent.
// Fails only for a text that is not valid UTF-8.
Result<std::string> serialize_history_entry(const HistoryEntry& e);
Result<std::string> serialize_dictionary_entry(const DictionaryEntry& e);
Result<std::string> serialize_snippet_entry(const SnippetEntry& e);

// The whole file text: one compact JSON array of the entries in list order.
Result<std::string> serialize_history(const std::vector<HistoryEntry>& list);
Result<std::string> serialize_dictionary(const std::vector<DictionaryEntry>& list);
Result<std::string> serialize_snippets(const std::vector<SnippetEntry>& list);

// A file's text back into its list; nullopt when the text or any record does not read.
std::optional<std::vector<HistoryEntry>> parse_history(std::string_view text);
std::optional<std::vector<DictionaryEntry>> parse_dictionary(std::string_view text);
std::optional<std::vector<SnippetEntry>> parse_snippets(std::string_view text);

// The page reply of one entry, keys in field order.
nlohmann::ordered_json to_json(const HistoryEntry& e);
nlohmann::ordered_json to_json(const DictionaryEntry& e);
nlohmann::ordered_json to_json(const SnippetEntry& e);

}  // namespace peld::userdata
