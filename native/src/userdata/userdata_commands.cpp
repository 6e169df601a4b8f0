/*
 * Binds nine command names to the history, dictionary and snippet stores. A body reads its
 * arguments, makes one store call and passes the answer through one of three converters:
 * to_json_list for lists, done for calls that answer only an error, and stored for calls that
 * answer the saved entry.
 */
#include "userdata/userdata_commands.h"

#include "core/commands.h"
#include "userdata/entry_stores.h"
#include "userdata/history_store.h"

#include <nlohmann/json.hpp>

namespace peld::userdata {

namespace {

using commands::Args;
using commands::Outcome;

template <class Entry>
commands::Json to_json_list(const std::vector<Entry>& list) {
  // Starting from array() makes an empty list reach the page as [] and not as null.
  auto out = commands::Json::array();
  for (const auto& e : list) out.push_back(commands::Json(to_json(e)));
  return out;
}

// The stores use nullopt for success, so a present text is the failure and success replies null.
Outcome done(const std::optional<std::string>& err) { return err ? Outcome::fail(*err) : Outcome::null(); }

// Replies with the entry the store returned, not with the arguments, so the page sees what was
// actually kept.
template <class Entry>
Outcome stored(const Result<Entry>& r) {
  return r.ok() ? Outcome::reply(commands::Json(to_json(r.value()))) : Outcome::fail(r.error());
}

}  // namespace

void register_userdata_commands() {
  using commands::set_serial_body;

  set_serial_body("history_get_entries", [](AppHandle& app, const Args& a) {
    // Absent arguments stay empty optionals, which leaves the defaults to query_history: all
    // modes, offset 0, 50 entries.
    auto page = query_history(app, a.opt_text("mode"), a.opt_whole("limit"), a.opt_whole("offset"));
    return Outcome::reply(to_json_list(page));
  });
  set_serial_body("history_delete_entry",
                [](AppHandle& app, const Args& a) { return done(remove_history_entry(app, a.text("id"))); });
  set_serial_body("history_clear_all", [](AppHandle& app, const Args&) { return done(clear_history(app)); });

  set_serial_body("load_dictionary",
                [](AppHandle& app, const Args&) { return Outcome::reply(to_json_list(load_dictionary_entries(app))); });
  set_serial_body("save_dictionary_entry", [](AppHandle& app, const Args& a) {
    return stored(upsert_dictionary_entry(app, a.opt_text("id"), a.text("word")));
  });
  set_serial_body("delete_dictionary_entry",
                [](AppHandle& app, const Args& a) { return done(remove_dictionary_entry(app, a.text("id"))); });

  set_serial_body("load_snippets",
                [](AppHandle& app, const Args&) { return Outcome::reply(to_json_list(load_snippet_entries(app))); });
  set_serial_body("save_snippet_entry", [](AppHandle& app, const Args& a) {
    return stored(upsert_snippet_entry(app, a.opt_text("id"), a.text("title"), a.text("content")));
  });
  set_serial_body("delete_snippet_entry",
                [](AppHandle& app, const Args& a) { return done(remove_snippet_entry(app, a.text("id"))); });
}

}  // namespace peld::userdata
