/*
 * Exercises the user data commands through the command dispatcher, as JSON in and JSON out. Each
 * call waits for an answer that arrives on another thread, so the steps within a test run strictly
 * one after another and later ones can rely on earlier writes. The tests cover ordinary use of the
 * history, dictionary and snippet stores, rejected arguments, and a data directory that cannot be
 * created.
 */
#include "userdata/userdata_commands.h"

#include "core/commands.h"
#include "test_files.h"
#include "userdata/history_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

using peld::commands::Json;
using peld::testing::FakeApp;

namespace {

struct Reply {
  bool ok = false;
  Json value;
};

// Dispatches one call and waits for its answer, which comes from the commands' own thread.
Reply call(peld::AppHandle& app, std::string_view name, Json payload = Json::object()) {
  // Shared with the callback, so the promise outlives this function if the answer comes after the
  // timeout. An unknown name is reported without waiting, and the default Reply with `ok` false is
  // returned.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto reply = answer->get_future();
  bool known = peld::commands::dispatch_command(app, name, payload, [answer](bool ok, const Json& v) {
    answer->set_value({ok, v});
  });
  EXPECT_TRUE(known) << name;
  if (!known || reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return {};
  }
  return reply.get();
}

// Command bodies are registered before each test and cleared after it; TearDown runs while `app`
// still exists, since members are destroyed later.
class UserdataCommands : public ::testing::Test {
 protected:
  void SetUp() override { peld::userdata::register_userdata_commands(); }
  void TearDown() override { peld::commands::clear_bodies(); }
  FakeApp app;
};

}  // namespace

TEST_F(UserdataCommands, History) {
  auto r = call(app, "history_get_entries");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::array());

  // Entries are added through the store directly, where nullopt means no error.
  ASSERT_EQ(peld::userdata::add_history_entry(app, {"1", "one", std::nullopt, "dictation", 10}), std::nullopt);
  ASSERT_EQ(peld::userdata::add_history_entry(app, {"2", "two", "said", "agent", 20}), std::nullopt);
  // Null arguments count as not given. The entry added last, with the later timestamp, comes
  // first.
  r = call(app, "history_get_entries", {{"mode", nullptr}, {"limit", nullptr}, {"offset", nullptr}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::parse(R"([{"id":"2","text":"two","input":"said","mode":"agent","timestamp_ms":20},
                                     {"id":"1","text":"one","mode":"dictation","timestamp_ms":10}])"));
  r = call(app, "history_get_entries", {{"mode", "dictation"}, {"limit", 5}, {"offset", 0}});
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_FALSE(r.value[0].contains("input"));

  // Argument errors come from the bridge; the file is not touched.
  auto before = peld::testing::read_text(app.data_dir() / "history.json");
  // A limit must be a non-negative whole number; a negative, a fraction and a numeric string each
  // fail with the argument named.
  for (Json bad : {Json(-1), Json(2.5), Json("3")}) {
    r = call(app, "history_get_entries", {{"limit", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `limit` for command `history_get_entries`: "))
        << r.value;
  }
  EXPECT_EQ(peld::testing::read_text(app.data_dir() / "history.json"), before);

  r = call(app, "history_delete_entry", {{"id", "2"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(call(app, "history_get_entries").value.size(), 1u);
  r = call(app, "history_clear_all");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(call(app, "history_get_entries").value, Json::array());
}

TEST_F(UserdataCommands, DictionaryAndSnippets) {
  EXPECT_EQ(call(app, "load_dictionary").value, Json::array());
  auto saved = call(app, "save_dictionary_entry", {{"word", "Peld"}, {"id", nullptr}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value["word"], "Peld");
  // A new entry takes its creation time, in decimal, as its id. Sending that id back below changes
  // the word and keeps the id, rather than adding an entry.
  EXPECT_EQ(saved.value["id"], std::to_string(saved.value["created_at"].get<std::int64_t>()));
  EXPECT_EQ(saved.value.size(), 4u);
  EXPECT_EQ(call(app, "load_dictionary").value, Json::array({saved.value}));
  auto edited = call(app, "save_dictionary_entry", {{"word", "gRPC"}, {"id", saved.value["id"]}});
  EXPECT_EQ(edited.value["id"], saved.value["id"]);
  EXPECT_EQ(edited.value["word"], "gRPC");
  EXPECT_EQ(call(app, "delete_dictionary_entry", {{"id", saved.value["id"]}}).value, nullptr);
  EXPECT_EQ(call(app, "load_dictionary").value, Json::array());

  auto snip = call(app, "save_snippet_entry", {{"title", "sig"}, {"content", "Bob"}});
  ASSERT_TRUE(snip.ok) << snip.value;
  EXPECT_EQ(snip.value.size(), 5u);
  EXPECT_EQ(call(app, "load_snippets").value, Json::array({snip.value}));
  EXPECT_EQ(call(app, "delete_snippet_entry", {{"id", snip.value["id"]}}).value, nullptr);
  EXPECT_EQ(call(app, "load_snippets").value, Json::array());

  auto missing = call(app, "save_snippet_entry", {{"title", "sig"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `content` for command `save_snippet_entry`: command save_snippet_entry missing required key "
            "content");
}

TEST_F(UserdataCommands, StoreFailuresRejectWithTheirText) {
  FakeApp base;
  peld::testing::write_text(base.data_dir() / "plain-file", "x");
  // The parent of this data directory is a regular file, so creating the directory fails with "not
  // a directory". The expected wording is taken from the standard library because it varies by
  // platform.
  peld::testing::DirApp broken(base.data_dir() / "plain-file" / "data");
  const std::string os = std::make_error_code(std::errc::not_a_directory).message();

  auto r = call(broken, "save_dictionary_entry", {{"word", "w"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to create data dir: " + os);
  // Deleting passes on the bare system message, whereas saving puts its own prefix before it.
  r = call(broken, "history_delete_entry", {{"id", "1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, os);
  // Loading does not fail here: an unreachable file reads as an empty list.
  r = call(broken, "load_snippets");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::array());
}
