// Page commands: the one table of the program's command names with their arguments and
// threads, the argument reader, and the slots where each subsystem puts its bodies.
//
// A subsystem registers its bodies once at start-up, for example:
//
//   commands::set_task_body("auth_get_user", [](AppHandle& app, commands::Args) -> Task<Outcome> {
//     co_return Outcome::value(...);
//   });
//
// A command whose body is not registered answers "Command {} is not available yet".
#pragma once

#include "core/app_handle.h"
#include "core/runtime.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace peld::commands {

// Ordered, so that records keep their field order in replies.
using Json = nlohmann::ordered_json;

enum class Kind {
  Text,      // a JSON string
  OptText,   // a JSON string, absent or null
  Flag,      // a JSON boolean
  OptWhole,  // a non-negative JSON integer, absent or null
};

enum class Thread {
  Main,    // on the calling (GUI) thread, answered before dispatch returns
  Task,    // a task on the async runtime
  Serial,  // on the blocking pool, one call at a time in the order the calls arrived: the
           // data files' commands, whose reads and rewrites keep the GUI thread free and
           // never trade places with the page's next call
};

struct ArgSpec {
  std::string_view key;
  Kind kind;
};

struct CommandSpec {
  std::string_view name;
  Thread thread;
  std::array<ArgSpec, 5> arg_slots;  // in reading order; unused slots have an empty key

  // The payload arguments, in reading order (injected arguments are not listed).
  std::span<const ArgSpec> args() const {
    std::size_t n = 0;
    while (n < arg_slots.size() && !arg_slots[n].key.empty()) ++n;
    return {arg_slots.data(), n};
  }
};

// The program's page commands, in the order of their subsystems.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The arguments of one call, read and checked against the command's table row.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t>;

  // Accessors for the kinds of the table; asking for a key the command does not read, or
  // with the wrong kind, is a programming error and throws std::logic_error.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::uint64_t> opt_whole(std::string_view key) const;

  void set(std::string_view key, Value v) { values_[std::string(key)] = std::move(v); }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// Reads the payload by the table row. On failure answers the rejection text
// "invalid args `{key}` for command `{name}`: {cause}".
std::optional<std::string> read_args(const CommandSpec& spec, const Json& payload, Args& out);

// What a body answers: a value (written as JSON) or a failure text.
struct Outcome {
  bool ok = true;
  Json value;  // the reply, or the failure text as a JSON string

  static Outcome reply(Json v) { return {true, std::move(v)}; }
  static Outcome null() { return {true, Json(nullptr)}; }
  static Outcome fail(std::string text) { return {false, Json(std::move(text))}; }
};

using MainBody = std::function<Outcome(AppHandle& app, const Args& args)>;
using TaskBody = std::function<Task<Outcome>(AppHandle& app, Args args)>;

// Registers a body; the command's thread in the table must match.
void set_main_body(std::string_view name, MainBody body);
void set_task_body(std::string_view name, TaskBody body);
void set_serial_body(std::string_view name, MainBody body);
// Removes every registered body (tests).
void clear_bodies();

// Settles one page call. Must be safe to call from any thread, exactly once.
using ReplyFn = std::function<void(bool ok, const Json& value)>;

// Routes one page call. Answers false for an unknown name (the caller then rejects with
// "Command {} not found"); otherwise the call has been answered, or will be by the task
// or the serial queue it went to. Main-thread commands run and answer before this returns;
// the arguments of a serial command are read before it returns.
bool dispatch_command(AppHandle& app, std::string_view name, const Json& payload, ReplyFn reply);

}  // namespace peld::commands
