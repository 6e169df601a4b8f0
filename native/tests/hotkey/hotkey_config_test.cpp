/*
 * Checks the hotkey configuration layer by layer: key name lookup, validation, the text form, the
 * parser, and the load and save functions that join them to the disk. The layers have separate
 * duties: parsing takes any three strings, validation judges them, loading turns any tested
 * failure into the defaults, and saving hands its failure back as text. Since several load
 * failures return the same defaults, the captured log line is what tells them apart. The file
 * tests use a fresh FakeApp for each case so that no file carries over.
 */
#include "hotkey/hotkey_config.h"
#include "log_capture.h"
#include "support/data_dirs.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace peld::hotkey;
using peld::testing::FakeApp;
using peld::testing::LogCapture;

namespace {

// Creates the parent first because a FakeApp's data directory need not exist yet. Some tests pass
// the data directory's own path, which puts a plain file where the directory belongs.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

// Matching is exact: a different case, a trailing space, a shortened name and an empty name all
// find nothing.
TEST(KeyNames, TableAndExactMatching) {
  struct Case {
    std::string name;
    // Empty when the name must not be found.
    std::optional<std::uint32_t> code;
  };
  std::vector<Case> cases = {
      {"ControlLeft", 0xA2}, {"ControlRight", 0xA3}, {"AltLeft", 0xA4},     {"AltRight", 0xA5},
      {"ShiftLeft", 0xA0},   {"ShiftRight", 0xA1},   {"CapsLock", 0x14},    {"MetaLeft", 0x5B},
      {"MetaRight", 0x5C},   {"controlright", {}},   {"F13", {}},           {"", {}},
      {"ControlRight ", {}}, {"Control", {}},
  };
  for (const auto& c : cases) {
    auto found = lookup_key_code(c.name);
    // This must stop the test on a mismatch: once both sides agree on presence, a found key
    // guarantees that c.code can be dereferenced below.
    ASSERT_EQ(found.has_value(), c.code.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->vk, *c.code) << c.name;
    }
  }
  EXPECT_EQ(default_hotkey_config(), (HotkeyConfig{"ControlRight", "AltRight", "CapsLock"}));
}

// Only one problem is reported, in a fixed order: dictation against wand, dictation against agent,
// wand against agent, then lookup of the dictation, wand and agent names. Three times CapsLock
// breaks all the sameness rules but names only the first pair; F1, F2, F3 are distinct and all
// unknown, yet only F1 is reported.
TEST(Validation, FirstFailingRuleGivesTheText) {
  struct Case {
    HotkeyConfig config;
    // nullopt means the config is accepted.
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{"ControlRight", "AltRight", "CapsLock"}, std::nullopt},
      {{"MetaLeft", "ShiftRight", "AltLeft"}, std::nullopt},
      {{"CapsLock", "CapsLock", "CapsLock"}, "Dictation and wand keys cannot be the same ('CapsLock')"},
      {{"AltLeft", "AltRight", "AltLeft"}, "Dictation and agent keys cannot be the same ('AltLeft')"},
      {{"AltLeft", "ShiftLeft", "ShiftLeft"}, "Wand and agent keys cannot be the same ('ShiftLeft')"},
      // Sameness is tested before the names are looked up.
      {{"F13", "F13", "CapsLock"}, "Dictation and wand keys cannot be the same ('F13')"},
      {{"controlright", "AltRight", "CapsLock"},
       "Unknown dictation key 'controlright' (not supported on this platform)"},
      {{"ControlRight", "F13", "CapsLock"}, "Unknown wand key 'F13' (not supported on this platform)"},
      {{"ControlRight", "AltRight", "Fn"}, "Unknown agent key 'Fn' (not supported on this platform)"},
      {{"F1", "F2", "F3"}, "Unknown dictation key 'F1' (not supported on this platform)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_config(c.config), c.want) << c.config.dictation_key << "/" << c.config.wand_key << "/"
                                                 << c.config.agent_key;
  }
}

// The text is compared whole because indentation and key order are part of the form. The order is
// dictation, wand, agent; an object with sorted keys would put agent_key first.
TEST(ConfigFile, ExactFormWithoutTrailingNewline) {
  EXPECT_EQ(hotkey_config_file_text(default_hotkey_config()),
            "{\n"
            "  \"dictation_key\": \"ControlRight\",\n"
            "  \"wand_key\": \"AltRight\",\n"
            "  \"agent_key\": \"CapsLock\"\n"
            "}");
}

// The parser takes an object with its keys in any order, or an array of exactly three strings read
// as dictation, wand, agent. A leading byte order mark is skipped and unknown keys are ignored.
// Wrong types, wrong lengths, missing keys and repeats of a known key are errors.
TEST(ConfigFile, ReaderCases) {
  struct Case {
    std::string text;
    // nullopt marks a text that must be rejected; error_piece is then looked for in the message.
    std::optional<HotkeyConfig> want;
    std::string error_piece;  // for failures
  };
  std::vector<Case> cases = {
      {R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
      {R"({"agent_key":"AltLeft","extra":[1,{"x":2}],"wand_key":"MetaRight","dictation_key":"ShiftLeft"})",
       HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
      {R"(["ShiftLeft","MetaRight","AltLeft"])", HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
      {"\xEF\xBB\xBF" R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
      // Reading does not validate: these are the file's names, whatever they are.
      {R"({"dictation_key":"CapsLock","wand_key":"CapsLock","agent_key":"x"})",
       HotkeyConfig{"CapsLock", "CapsLock", "x"}, ""},
      // An unknown key may repeat; one of the three may not.
      {R"({"a":1,"a":2,"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
      {R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight","wand_key":"AltRight","agent_key":"AltLeft"})",
       std::nullopt, "duplicate field `wand_key`"},
      {R"({"dictation_key":"ControlRight","wand_key":"AltRight"})", std::nullopt, "missing field `agent_key`"},
      {R"({"dictation_key":"ControlRight","wand_key":5,"agent_key":"CapsLock"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"dictation_key":null,"wand_key":"AltRight","agent_key":"CapsLock"})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"(["ShiftLeft","MetaRight"])", std::nullopt, "invalid length 2"},
      {R"(["ShiftLeft","MetaRight","AltLeft","AltRight"])", std::nullopt, "invalid length 4"},
      {R"(["ShiftLeft",1,"AltLeft"])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"("ControlRight")", std::nullopt, "invalid type: string \"ControlRight\", expected struct HotkeyConfig"},
      {R"({"dictation_key":"ControlRight",)", std::nullopt, "parse error"},
      {"", std::nullopt, "parse error"},
      // The dictionary-like nesting of another object does not count as a repeat.
      {R"({"x":{"wand_key":1},"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft"})",
       HotkeyConfig{"ShiftLeft", "MetaRight", "AltLeft"}, ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a message from an earlier case cannot satisfy a later one.
    std::string error;
    auto got = parse_hotkey_config(c.text, &error);
    EXPECT_EQ(got, c.want) << c.text;
    // Accepted texts have no check on the error string, only on the parsed value.
    if (!c.want) {
      EXPECT_NE(error.find(c.error_piece), std::string::npos) << c.text << " gave: " << error;
    }
  }
}

// Each way loading can end has its own log line, and a bad file is neither repaired nor
// overwritten.
TEST(ConfigFile, LoadFallsBackToDefaultsWithTheStepsLine) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    HotkeyConfig want;
    // A piece of the expected line. The success cases stop before the path, which differs for each
    // FakeApp.
    std::string line;
  };
  const HotkeyConfig custom{"ShiftLeft", "MetaRight", "AltLeft"};
  // The case with bytes FF FE, which cannot occur in UTF-8, also lacks two keys. It is reported as
  // an encoding error, so the encoding is checked before the fields. The MetaLeft case parses well
  // and fails only in validation, which has its own wording.
  std::vector<Case> cases = {
      {std::nullopt, default_hotkey_config(), "INFO  peld::hotkey::config] No hotkey config file — using platform defaults"},
      // A file that is there is never reported as missing.
      {std::string("{\"dictation_key\":\"\xff\xfe\"}"), default_hotkey_config(),
       "WARN  peld::hotkey::config] Invalid hotkey config: stream did not contain valid UTF-8 — using defaults"},
      {std::string(R"({"dictation_key":"ControlRight","wand_key":"AltRight"})"), default_hotkey_config(),
       "WARN  peld::hotkey::config] Invalid hotkey config: missing field `agent_key` — using defaults"},
      {std::string(R"({"dictation_key":"MetaLeft","wand_key":"MetaLeft","agent_key":"CapsLock"})"),
       default_hotkey_config(),
       "WARN  peld::hotkey::config] Hotkey config validation failed: Dictation and wand keys cannot be the same "
       "('MetaLeft') — using defaults"},
      {hotkey_config_file_text(custom), custom, "INFO  peld::hotkey::config] Loaded hotkey config from "},
      {std::string(R"({"dictation_key":"ShiftLeft","wand_key":"MetaRight","agent_key":"AltLeft","theme":"dark"})"),
       custom, "Loaded hotkey config from "},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // A new capture per case lets the count below demand exactly one matching line.
    LogCapture logs;
    auto path = app.data_dir() / "hotkey_config.json";
    if (c.file) write(path, *c.file);
    EXPECT_EQ(load_hotkey_config(app), c.want) << c.line;
    EXPECT_EQ(logs.count(c.line), 1) << c.line << "\n" << logs.text();
    if (c.file) {
      EXPECT_EQ(slurp(path), *c.file) << "loading leaves the file as it is";
    }
  }
}

// A plain file occupies the data directory's path, so the directory cannot be created. Loading
// still answers with the defaults and logs a warning instead of failing.
TEST(ConfigFile, LoadWithoutUsableDataDirGivesDefaults) {
  FakeApp app;
  write(app.data_dir(), "a file where the directory should be");
  LogCapture logs;
  EXPECT_EQ(load_hotkey_config(app), default_hotkey_config());
  EXPECT_TRUE(logs.contains("WARN  peld::hotkey::config] Cannot determine config path: Failed to create data dir: "))
      << logs.text();
  std::filesystem::remove(app.data_dir());
}

TEST(ConfigFile, SaveWritesTheFileFormAndReadsBack) {
  FakeApp app;  // its data directory does not exist yet: saving creates it
  LogCapture logs;
  HotkeyConfig custom{"MetaLeft", "ShiftRight", "ControlLeft"};
  ASSERT_EQ(save_hotkey_config(app, custom), std::nullopt);
  auto path = app.data_dir() / "hotkey_config.json";
  EXPECT_EQ(slurp(path), hotkey_config_file_text(custom));
  EXPECT_TRUE(logs.contains("INFO  peld::hotkey::config] Saved hotkey config to " + path.string()));
  // Loading parses and validates, so this round trip shows that saved text passes both.
  EXPECT_EQ(load_hotkey_config(app), custom);

  // The second save replaces the first. Appending would leave eight newlines in the file instead
  // of the four counted below.
  ASSERT_EQ(save_hotkey_config(app, default_hotkey_config()), std::nullopt);
  auto text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // five lines, none after the brace
  EXPECT_EQ(text.back(), '}');
}

// Saving has two steps that can fail, creating the directory and writing the file, and the prefix
// of the returned text tells the caller which one did.
TEST(ConfigFile, SaveFailuresReportTheirStep) {
  {
    FakeApp app;
    write(app.data_dir(), "not a directory");
    auto failed = save_hotkey_config(app, default_hotkey_config());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rfind("Failed to create data dir: ", 0), 0u) << *failed;
    std::filesystem::remove(app.data_dir());
  }
  {
    FakeApp base;
    peld::testing::DirApp app(peld::testing::deep_directory(base.data_dir()));
    // With the directory in place the first step succeeds, so the error comes from the file's
    // path, which is too long once the file name is added.
    std::filesystem::create_directories(app.data_dir());
    auto failed = save_hotkey_config(app, default_hotkey_config());
    ASSERT_TRUE(failed);
    // Compared in full: the step's prefix followed by the system's own text for the error, with no
    // path in it.
    EXPECT_EQ(*failed, "Failed to write config: File name too long");
  }
}
