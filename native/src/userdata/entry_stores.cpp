/*
 * Loads, saves, upserts and removes dictionary words and snippets through one set of templates,
 * with Store<Entry> supplying the file name and the JSON functions. Each operation finds the path
 * first, then takes that file's lock and holds it until it returns. The changing ones load under
 * that lock before they save, because the state found there decides whether the old file is moved
 * aside. They report failure as text.
 */
#include "userdata/entry_stores.h"

#include "userdata/data_files.h"
#include "core/text.h"

#include <algorithm>

namespace peld::userdata {

namespace fs = std::filesystem;

namespace {

// What tells the two stores apart.
template <class Entry>
struct Store;

// The general Store has no definition, so an entry type without a specialization fails to compile.
template <>
struct Store<DictionaryEntry> {
  static constexpr const char* file = "dictionary.json";
  static auto parse(std::string_view t) { return parse_dictionary(t); }
  static auto serialize(const std::vector<DictionaryEntry>& l) { return serialize_dictionary(l); }
};

template <>
struct Store<SnippetEntry> {
  static constexpr const char* file = "snippets.json";
  static auto parse(std::string_view t) { return parse_snippets(t); }
  static auto serialize(const std::vector<SnippetEntry>& l) { return serialize_snippets(l); }
};

template <class Entry>
Result<fs::path> file_path(AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir.ok()) return dir;
  return Result<fs::path>::success(dir.value() / Store<Entry>::file);
}

// The caller must already hold the file's lock. std::mutex is not recursive, so neither this nor
// save_locked may take it again.
template <class Entry>
LoadedList<Entry> load_locked(const fs::path& path) {
  return load_list<Entry>(path, Store<Entry>::parse);
}

template <class Entry>
std::optional<std::string> save_locked(const fs::path& path, const std::vector<Entry>& list, FileState before) {
  // Serializing comes before any file work: a text that is not valid UTF-8 ends the save before an
  // unreadable file is moved or anything is written.
  auto text = Store<Entry>::serialize(list);
  if (!text.ok()) return "Serialize: " + text.error();
  if (auto err = replace_data_file(path, text.value(), before)) return "Write: " + *err;
  return std::nullopt;
}

template <class Entry>
std::vector<Entry> load(AppHandle& app) {
  auto path = file_path<Entry>(app);
  if (!path.ok()) return {};
  std::lock_guard lk(data_file_lock(path.value()));
  return load_locked<Entry>(path.value()).list;
}

template <class Entry>
std::optional<std::string> save(AppHandle& app, const std::vector<Entry>& list) {
  auto path = file_path<Entry>(app);
  if (!path.ok()) return path.error();
  std::lock_guard lk(data_file_lock(path.value()));
  // The old list is loaded only for its state, since it takes a full parse to find out that a file
  // must be moved aside first.
  return save_locked(path.value(), list, load_locked<Entry>(path.value()).state);
}

// `assign` writes the given texts into an entry.
template <class Entry, class Assign>
Result<Entry> upsert(AppHandle& app, const std::optional<std::string>& id, Assign assign) {
  auto path = file_path<Entry>(app);
  if (!path.ok()) return Result<Entry>::failure(path.error());
  std::lock_guard lk(data_file_lock(path.value()));
  auto loaded = load_locked<Entry>(path.value());
  auto& list = loaded.list;
  // One clock reading serves the whole change, so a new entry created at 1700000000000 gets the id
  // "1700000000000" and that same number in both timestamps.
  auto now = unix_ms_now();

  auto it = id ? std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == *id; }) : list.end();
  Entry stored;
  if (it != list.end()) {
    assign(*it);
    it->updated_at = now;
    stored = *it;
  } else {
    // A given id that matched nothing is not kept, so the caller must take the real id from the
    // returned entry.
    stored.id = std::to_string(now);
    assign(stored);
    stored.created_at = now;
    stored.updated_at = now;
    // Inserting at the front keeps the newest first: [B, A] becomes [C, B, A]. It also invalidates
    // the iterator, which is not used again.
    list.insert(list.begin(), stored);
  }
  // Until this succeeds the change exists only in the local list; a failure drops it and returns
  // no entry.
  if (auto err = save_locked(path.value(), list, loaded.state)) return Result<Entry>::failure(*err);
  return Result<Entry>::success(std::move(stored));
}

template <class Entry>
std::optional<std::string> remove(AppHandle& app, const std::string& id) {
  auto path = file_path<Entry>(app);
  if (!path.ok()) return path.error();
  std::lock_guard lk(data_file_lock(path.value()));
  auto loaded = load_locked<Entry>(path.value());
  std::erase_if(loaded.list, [&](const Entry& e) { return e.id == id; });
  // A missing or unreadable file loaded as an empty list, so removing from it writes "[]", after
  // the unreadable one has been moved aside.
  return save_locked(path.value(), loaded.list, loaded.state);
}

std::optional<std::string> too_long(std::string_view what, std::string_view value, std::size_t max_chars) {
  // A UTF-8 character takes at least one byte, so a value within the limit in bytes is also within
  // it in characters and needs no counting. With a limit of 500, 300 two-byte letters fail the
  // first test at 600 bytes but pass the second. Exactly the limit is accepted.
  if (value.size() <= max_chars || text::utf8_char_count(value) <= max_chars) return std::nullopt;
  return "The " + std::string(what) + " is longer than " + std::to_string(max_chars) + " characters";
}

}  // namespace

std::vector<DictionaryEntry> load_dictionary_entries(AppHandle& app) { return load<DictionaryEntry>(app); }
std::vector<SnippetEntry> load_snippet_entries(AppHandle& app) { return load<SnippetEntry>(app); }

std::optional<std::string> save_dictionary_entries(AppHandle& app, const std::vector<DictionaryEntry>& list) {
  return save(app, list);
}
std::optional<std::string> save_snippet_entries(AppHandle& app, const std::vector<SnippetEntry>& list) {
  return save(app, list);
}

Result<DictionaryEntry> upsert_dictionary_entry(AppHandle& app, const std::optional<std::string>& id,
                                                const std::string& word) {
  if (auto err = too_long("word", word, kMaxWordChars)) return Result<DictionaryEntry>::failure(*err);
  return upsert<DictionaryEntry>(app, id, [&](DictionaryEntry& e) { e.word = word; });
}

Result<SnippetEntry> upsert_snippet_entry(AppHandle& app, const std::optional<std::string>& id,
                                          const std::string& title, const std::string& content) {
  // The title is checked first, so when both texts are too long only the title is reported.
  if (auto err = too_long("snippet title", title, kMaxSnippetTitleChars)) return Result<SnippetEntry>::failure(*err);
  if (auto err = too_long("snippet content", content, kMaxSnippetContentChars)) {
    return Result<SnippetEntry>::failure(*err);
  }
  // The lambda sets only the texts; upsert itself owns the id and the timestamps. Capturing by
  // reference works because upsert calls it before returning.
  return upsert<SnippetEntry>(app, id, [&](SnippetEntry& e) {
    e.title = title;
    e.content = content;
  });
}

// An empty answer means the save worked, not that an entry had this id.
std::optional<std::string> remove_dictionary_entry(AppHandle& app, const std::string& id) {
  return remove<DictionaryEntry>(app, id);
}
std::optional<std::string> remove_snippet_entry(AppHandle& app, const std::string& id) {
  return remove<SnippetEntry>(app, id);
}

}  // namespace peld::userdata
