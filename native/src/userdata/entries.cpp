/*
 * Converts entries to and from JSON along three routes: the json_record tables describe them for
 * reading, the write overloads produce file text, and the to_json overloads build reply values.
 * Each route spells out the field names itself, so a field added or renamed must be changed in all
 * of them. Serializing runs one JsonWriter per call and looks at its error once, at the end;
 * parsing gives the whole list or nothing.
 */
#include "userdata/entries.h"

#include "userdata/record_json.h"

#include "core/json_reader.h"

#include <nlohmann/json.hpp>

namespace peld::userdata {

// The pointer is never read; its type alone selects the overload. The table is built on the first
// call and shared by later ones.
const json::Record<HistoryEntry>& json_record(const HistoryEntry*) {
  static const json::Record<HistoryEntry> r{
      "HistoryEntry",
      {json::field("id", &HistoryEntry::id), json::field("text", &HistoryEntry::text),
       json::field("input", &HistoryEntry::input), json::field("mode", &HistoryEntry::mode),
       json::field("timestamp_ms", &HistoryEntry::timestamp_ms)}};
  return r;
}

const json::Record<DictionaryEntry>& json_record(const DictionaryEntry*) {
  static const json::Record<DictionaryEntry> r{
      "DictionaryEntry",
      {json::field("id", &DictionaryEntry::id), json::field("word", &DictionaryEntry::word),
       json::defaulted("created_at", &DictionaryEntry::created_at),
       json::defaulted("updated_at", &DictionaryEntry::updated_at)}};
  return r;
}

const json::Record<SnippetEntry>& json_record(const SnippetEntry*) {
  static const json::Record<SnippetEntry> r{
      "SnippetEntry",
      {json::field("id", &SnippetEntry::id), json::field("title", &SnippetEntry::title),
       json::field("content", &SnippetEntry::content), json::defaulted("created_at", &SnippetEntry::created_at),
       json::defaulted("updated_at", &SnippetEntry::updated_at)}};
  return r;
}

namespace {

// An entry with id "5", text "hi", no input, mode "dictation" and timestamp 5 becomes
// {"id":"5","text":"hi","mode":"dictation","timestamp_ms":5}.
void write(JsonWriter& w, const HistoryEntry& e) {
  w.begin_object();
  w.key("id");
  w.text(e.id);
  w.key("text");
  w.text(e.text);
  // An empty string still counts as present and is written; only an unset optional drops the key.
  if (e.input) {
    w.key("input");
    w.text(*e.input);
  }
  w.key("mode");
  w.text(e.mode);
  w.key("timestamp_ms");
  w.integer(e.timestamp_ms);
  w.end_object();
}

// Both timestamps are written even when they are 0, so a saved entry carries every field.
void write(JsonWriter& w, const DictionaryEntry& e) {
  w.begin_object();
  w.key("id");
  w.text(e.id);
  w.key("word");
  w.text(e.word);
  w.key("created_at");
  w.integer(e.created_at);
  w.key("updated_at");
  w.integer(e.updated_at);
  w.end_object();
}

void write(JsonWriter& w, const SnippetEntry& e) {
  w.begin_object();
  w.key("id");
  w.text(e.id);
  w.key("title");
  w.text(e.title);
  w.key("content");
  w.text(e.content);
  w.key("created_at");
  w.integer(e.created_at);
  w.key("updated_at");
  w.integer(e.updated_at);
  w.end_object();
}

// The write overloads return nothing, so a failure inside them surfaces only here. One bad text
// therefore fails a whole list, and no partial text is handed out.
Result<std::string> finish(JsonWriter& w) {
  if (w.error()) return Result<std::string>::failure(*w.error());
  return Result<std::string>::success(w.take());
}

template <class Entry>
Result<std::string> serialize_one(const Entry& e) {
  JsonWriter w;
  write(w, e);
  return finish(w);
}

// The type of Entry picks the write overload, and an empty list gives "[]".
template <class Entry>
Result<std::string> serialize_list(const std::vector<Entry>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& e : list) write(w, e);
  w.end_array();
  return finish(w);
}

template <class Entry>
std::optional<std::vector<Entry>> parse_list(std::string_view text) {
  // Entries must be objects, and a record naming any key twice spoils the file.
  json::ReadOptions options;
  options.record_array_form = false;
  options.unique_unknown_keys = true;
  std::vector<Entry> out;
  // A truthy result from read_json means failure. Entries already read into out are dropped, and
  // load_list turns the nullopt into the Unreadable state, which makes the next save move the file
  // aside. An empty array is different: it parses to a valid empty list.
  if (json::read_json(text, out, options)) return std::nullopt;
  return out;
}

}  // namespace

// The templates above are local to this file; these named functions are how other code reaches
// them.
Result<std::string> serialize_history_entry(const HistoryEntry& e) { return serialize_one(e); }
Result<std::string> serialize_dictionary_entry(const DictionaryEntry& e) { return serialize_one(e); }
Result<std::string> serialize_snippet_entry(const SnippetEntry& e) { return serialize_one(e); }

Result<std::string> serialize_history(const std::vector<HistoryEntry>& list) { return serialize_list(list); }
Result<std::string> serialize_dictionary(const std::vector<DictionaryEntry>& list) { return serialize_list(list); }
Result<std::string> serialize_snippets(const std::vector<SnippetEntry>& list) { return serialize_list(list); }

std::optional<std::vector<HistoryEntry>> parse_history(std::string_view text) {
  return parse_list<HistoryEntry>(text);
}
std::optional<std::vector<DictionaryEntry>> parse_dictionary(std::string_view text) {
  return parse_list<DictionaryEntry>(text);
}
std::optional<std::vector<SnippetEntry>> parse_snippets(std::string_view text) {
  return parse_list<SnippetEntry>(text);
}

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  // Each inner pair starts with a string, so nlohmann builds an object here, not an array. UTF-8
  // is not checked at this point; the library does that when the value is dumped.
  nlohmann::ordered_json j = {{"id", e.id}, {"text", e.text}};
  // Set before mode because ordered_json keeps insertion order, which gives input the same third
  // place as in the file.
  if (e.input) j["input"] = *e.input;
  j["mode"] = e.mode;
  j["timestamp_ms"] = e.timestamp_ms;
  return j;
}

nlohmann::ordered_json to_json(const DictionaryEntry& e) {
  return {{"id", e.id}, {"word", e.word}, {"created_at", e.created_at}, {"updated_at", e.updated_at}};
}

nlohmann::ordered_json to_json(const SnippetEntry& e) {
  return {{"id", e.id},
          {"title", e.title},
          {"content", e.content},
          {"created_at", e.created_at},
          {"updated_at", e.updated_at}};
}

}  // namespace peld::userdata
