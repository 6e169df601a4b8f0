#include "userdata/entries.h"

#include "userdata/record_json.h"

#include <nlohmann/json.hpp>

namespace peld::userdata {

namespace {

void write(JsonWriter& w, const HistoryEntry& e) {
  w.begin_object();
  w.key("id");
  w.text(e.id);
  w.key("text");
  w.text(e.text);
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

template <class Entry>
Result<std::string> serialize_list(const std::vector<Entry>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& e : list) write(w, e);
  w.end_array();
  return finish(w);
}

bool read(const RawRecord& r, HistoryEntry& e) {
  return read_text(r, "id", e.id) && read_text(r, "text", e.text) && read_opt_text(r, "input", e.input) &&
         read_text(r, "mode", e.mode) && read_int64(r, "timestamp_ms", e.timestamp_ms);
}

bool read(const RawRecord& r, DictionaryEntry& e) {
  return read_text(r, "id", e.id) && read_text(r, "word", e.word) &&
         read_int64_or_zero(r, "created_at", e.created_at) && read_int64_or_zero(r, "updated_at", e.updated_at);
}

bool read(const RawRecord& r, SnippetEntry& e) {
  return read_text(r, "id", e.id) && read_text(r, "title", e.title) && read_text(r, "content", e.content) &&
         read_int64_or_zero(r, "created_at", e.created_at) && read_int64_or_zero(r, "updated_at", e.updated_at);
}

template <class Entry>
std::optional<std::vector<Entry>> parse_list(std::string_view text) {
  auto records = read_record_array(text);
  if (!records) return std::nullopt;
  std::vector<Entry> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    Entry e;
    if (!read(r, e)) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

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
  nlohmann::ordered_json j = {{"id", e.id}, {"text", e.text}};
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
