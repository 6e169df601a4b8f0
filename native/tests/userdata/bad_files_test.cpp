// Every data file of the program against one table of damaged forms: loading never blocks or
// fails, the damaged file is left untouched by the load, and the next save keeps it aside
// (with a warning naming both paths) instead of writing over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/secret_keyring.h"
#include "auth/token_store.h"
#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/kv_store.h"
#include "hotkey/hotkey_config.h"
#include "support/log_capture.h"
#include "test_files.h"
#include "userdata/entry_stores.h"
#include "userdata/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using peld::testing::DirApp;
using peld::testing::files_starting;
using peld::testing::read_text;
using peld::testing::write_text;
using ::testing::SizeIs;

class OpenKeyring : public peld::auth::SecretKeyring {
 public:
  peld::auth::KeyLookup lookup(const std::string& id) override {
    std::lock_guard lk(m_);
    auto it = items_.find(id);
    if (it == items_.end()) return {peld::auth::KeyLookup::Status::Absent, {}, {}};
    return {peld::auth::KeyLookup::Status::Found, it->second, {}};
  }
  std::optional<std::string> store(const std::string& id, const std::string& secret) override {
    std::lock_guard lk(m_);
    items_[id] = secret;
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

// A new process as far as the stores are concerned: the next open reads the file again.
void restart() { peld::KvStore::forget_all(); }

// One data file: how the program loads it, what "nothing usable found" looks like, one save,
// and whether a load finds that save.
struct DataFile {
  std::string name;
  std::string log_target;
  std::function<bool(peld::AppHandle&)> loads_nothing;
  std::function<std::optional<std::string>(peld::AppHandle&)> save;
  std::function<bool(peld::AppHandle&)> loads_saved;
  // A valid file holding one text member, and a value of the wrong JSON type for the file.
  std::string valid;
  std::string wrong_type;
  // A line a load must not log for a file that is there.
  std::string not_logged;
};

const peld::auth::StoredAuth kRecord{"refresh-Zed", "zed@example.com", "uid-1", "password", std::nullopt};
const peld::hotkey::HotkeyConfig kKeys{"AltLeft", "ShiftLeft", "MetaLeft"};

std::vector<DataFile> data_files() {
  using namespace peld;
  return {
      {"auth.json", "peld::kv_store",
       [](AppHandle& app) {
         auto l = auth::load_stored_auth(app);
         return !l.record && !l.error;
       },
       [](AppHandle& app) { return auth::save_stored_auth(app, kRecord); },
       [](AppHandle& app) {
         auto l = auth::load_stored_auth(app);
         return l.record == kRecord;
       },
       R"({
  "auth": {
    "display_name": null,
    "email": "zed@example.com",
    "provider": "password",
    "refresh_token": "refresh-Zed",
    "uid": "uid-1"
  },
  "theme": "Zed"
})",
       R"(["auth", "Zed"])", ""},
      {"hotkey_config.json", "peld::hotkey::config",
       [](AppHandle& app) { return hotkey::load_hotkey_config(app) == hotkey::default_hotkey_config(); },
       [](AppHandle& app) { return hotkey::save_hotkey_config(app, kKeys); },
       [](AppHandle& app) { return hotkey::load_hotkey_config(app) == kKeys; },
       R"({"dictation_key": "ControlLeft", "wand_key": "AltLeft", "agent_key": "CapsLock", "note": "Zed"})",
       "42", "No hotkey config file — using platform defaults"},
      {"history.json", "peld::userdata", [](AppHandle& app) { return userdata::load_history(app).empty(); },
       [](AppHandle& app) {
         return userdata::add_history_entry(app, {"7", "new text", std::nullopt, "dictation", 7});
       },
       [](AppHandle& app) {
         auto h = userdata::load_history(app);
         return h.size() == 1 && h[0].text == "new text";
       },
       R"([{"id":"1","text":"Zed","mode":"dictation","timestamp_ms":1}])", R"({"id":"1","text":"Zed"})", ""},
      {"dictionary.json", "peld::userdata",
       [](AppHandle& app) { return userdata::load_dictionary_entries(app).empty(); },
       [](AppHandle& app) {
         auto r = userdata::upsert_dictionary_entry(app, std::nullopt, "new word");
         return r.ok() ? std::nullopt : std::optional<std::string>(r.error());
       },
       [](AppHandle& app) {
         auto d = userdata::load_dictionary_entries(app);
         return d.size() == 1 && d[0].word == "new word";
       },
       R"([{"id":"1","word":"Zed","created_at":1,"updated_at":1}])", R"({"id":"1","word":"Zed"})", ""},
      {"snippets.json", "peld::userdata",
       [](AppHandle& app) { return userdata::load_snippet_entries(app).empty(); },
       [](AppHandle& app) {
         auto r = userdata::upsert_snippet_entry(app, std::nullopt, "sig", "new content");
         return r.ok() ? std::nullopt : std::optional<std::string>(r.error());
       },
       [](AppHandle& app) {
         auto s = userdata::load_snippet_entries(app);
         return s.size() == 1 && s[0].content == "new content";
       },
       R"([{"id":"1","title":"t","content":"Zed","created_at":1,"updated_at":1}])", R"("Zed")", ""},
  };
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One damaged form. `make` writes it at the path; `reads_for` names the files for which it
// still reads (and so is neither ignored nor set aside).
struct BadKind {
  std::string name;
  std::function<void(const fs::path&, const DataFile&)> make;
  std::set<std::string> reads_for = {};
};

std::vector<BadKind> bad_kinds() {
  return {
      {"truncated", [](const fs::path& p, const DataFile& f) { write_text(p, f.valid.substr(0, f.valid.size() / 2)); }},
      {"empty", [](const fs::path& p, const DataFile&) { write_text(p, ""); }},
      {"invalid UTF-8",
       [](const fs::path& p, const DataFile& f) {
         auto text = f.valid;
         text.replace(text.find("Zed"), 3, "Z\xff\xfe");
         write_text(p, text);
       }},
      // The token store's file (the window shell's store) and the hotkey file take a
      // byte-order mark, as they always have.
      {"byte-order mark", [](const fs::path& p, const DataFile& f) { write_text(p, "\xEF\xBB\xBF" + f.valid); },
       {"auth.json", "hotkey_config.json"}},
      {"wrong type", [](const fs::path& p, const DataFile& f) { write_text(p, f.wrong_type); }},
      {"unreadable (mode 000)",
       [](const fs::path& p, const DataFile& f) {
         write_text(p, f.valid);
         fs::permissions(p, fs::perms::none);
       }},
      {"deeply nested",
       [](const fs::path& p, const DataFile& f) {
         // Deep inside a member the program does not know, beside valid content.
         std::string text = f.valid;
         auto at = text.find("\"Zed\"");
         text.replace(at, 5, nested(30'000));
         write_text(p, text);
       },
       // The hotkey file's reader skips keys it does not know without building them, however
       // deep; the file form drops them at the next save.
       {"hotkey_config.json"}},
      {"named pipe", [](const fs::path& p, const DataFile&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
}

// Root reads files of mode 000: the test then runs the program's side as another user.
class AsOtherUserWhenRoot {
 public:
  AsOtherUserWhenRoot() {
    if (::geteuid() == 0) switched_ = ::seteuid(65534) == 0;
  }
  ~AsOtherUserWhenRoot() {
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }

 private:
  bool switched_ = false;
};

class BadDataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    peld::auth::set_token_keyring(std::make_shared<OpenKeyring>());
    peld::auth::reset_token_store();
    restart();
  }
  void TearDown() override {
    restart();
    peld::auth::set_token_keyring(nullptr);
    peld::auth::reset_token_store();
  }
};

TEST_F(BadDataFiles, NeverLostNeverWaitedOn) {
  for (const auto& file : data_files()) {
    for (const auto& kind : bad_kinds()) {
      SCOPED_TRACE(file.name + ": " + kind.name);
      const bool reads = kind.reads_for.count(file.name) > 0;
      // A directory another user may write in, for the mode-000 form under root.
      fs::path dir = fs::temp_directory_path() / ("peld-bad-" + std::to_string(::getpid()) + "-" + std::to_string(
                                                                                                      std::rand()));
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::all);
      DirApp app(dir);
      const fs::path path = dir / file.name;
      kind.make(path, file);
      restart();
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      const bool fifo = S_ISFIFO(before.st_mode);
      const std::string bytes = fifo ? "" : read_text(path);

      peld::testing::LogCapture logs;
      bool loaded_nothing = false, loaded_saved = false;
      std::optional<std::string> saved;
      struct stat after_load {};
      {
        AsOtherUserWhenRoot user;
        loaded_nothing = file.loads_nothing(app);
        ASSERT_EQ(::lstat(path.c_str(), &after_load), 0) << "a load removed the file";
        saved = file.save(app);
        restart();
        loaded_saved = file.loads_saved(app);
      }
      if (!reads) {
        EXPECT_TRUE(loaded_nothing);
      }
      if (!file.not_logged.empty()) {
        EXPECT_EQ(logs.text().find(file.not_logged), std::string::npos) << logs.text();
      }
      EXPECT_EQ(after_load.st_ino, before.st_ino) << "a load replaced the file";
      EXPECT_EQ(saved, std::nullopt);
      EXPECT_TRUE(loaded_saved);

      auto aside = files_starting(dir, file.name + ".unreadable-");
      if (reads) {
        EXPECT_THAT(aside, SizeIs(0));
      } else {
        ASSERT_THAT(aside, SizeIs(1));
        struct stat kept {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, before.st_ino) << "the damaged file itself is kept";
        if (!fifo) {
          fs::permissions(aside[0], fs::perms::owner_read);
          EXPECT_EQ(read_text(aside[0]), bytes);
        }
        EXPECT_TRUE(logs.has("WARN", file.log_target,
                             "Unreadable data file " + path.string() + " moved aside to " + aside[0].string()))
            << logs.text();
      }
      EXPECT_THAT(files_starting(dir, file.name + ".tmp-"), SizeIs(0));
      fs::remove_all(dir);
    }
  }
}

TEST_F(BadDataFiles, StoreKeepsMembersNestedWithinTheReaderLimit) {
  // The top-level object counts as one level.
  auto member = [](std::size_t levels) { return "{\"deep\": " + nested(levels) + "}"; };
  for (auto [levels, kept] : {std::pair{std::size_t(peld::json::kMaxNesting - 1), true},
                              std::pair{std::size_t(peld::json::kMaxNesting), false}}) {
    SCOPED_TRACE(levels);
    auto dir = fs::temp_directory_path() / ("peld-kv-" + std::to_string(::getpid()) + "-" + std::to_string(levels));
    fs::remove_all(dir);
    write_text(dir / "store.json", member(levels));
    restart();
    auto store = peld::KvStore::open(dir / "store.json");
    EXPECT_EQ(store->get("deep").has_value(), kept);
    store->set("k", 1);
    ASSERT_EQ(store->save(), std::nullopt);
    EXPECT_THAT(files_starting(dir, "store.json.unreadable-"), SizeIs(kept ? 0 : 1));
    fs::remove_all(dir);
  }
}

TEST(TemporaryFiles, WhatKilledSavesLeftIsRemovedAtTheFirstSave) {
  auto dir = fs::temp_directory_path() / ("peld-tmp-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  DirApp app(dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A process id above any the kernel hands out is never running.
  const std::map<std::string, bool> stays = {
      {"history.json.tmp-4194305-1", false},  // its process is gone
      {"history.json.tmp-1-2", true},         // its process runs, and it is new
      {"history.json.tmp-1-3", false},        // its process runs, but no save takes an hour
      {"history.json.tmp-x", true},           // not one of ours
      {"dictionary.json.tmp-4194305-1", true},  // another file's: cleaned at that file's save
  };
  for (const auto& [name, _] : stays) write_text(dir / name, "partial");
  fs::last_write_time(dir / "history.json.tmp-1-3", old);

  ASSERT_EQ(peld::userdata::add_history_entry(app, {"1", "t", std::nullopt, "dictation", 1}), std::nullopt);
  for (const auto& [name, kept] : stays) EXPECT_EQ(fs::exists(dir / name), kept) << name;
  fs::remove_all(dir);
}

}  // namespace
