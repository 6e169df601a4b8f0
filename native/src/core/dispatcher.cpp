/*
 * Takes a page call from its name and JSON payload to one reply. The table row found by name
 * decides which arguments are read, which body map is searched and where the body runs: inline, on
 * the serial strand or as a spawned task. Registration and dispatch share the body maps under one
 * mutex, which is held only to store or copy a body, not while it runs. Arguments are checked
 * before the body is called, and failures on the way become failed replies.
 */
#include <mutex>
#include <stdexcept>

#include "core/commands.h"
#include "core/json_reader.h"

namespace peld::commands {

namespace {

// The mutex guards all three maps. The transparent comparator lets them be searched by string_view
// without building a string.
struct Bodies {
  std::mutex m;
  std::map<std::string, MainBody, std::less<>> main;
  std::map<std::string, TaskBody, std::less<>> task;
  std::map<std::string, MainBody, std::less<>> serial;
};

Bodies& bodies() {
  // Never destroyed, so threads still running while the process exits find the maps intact.
  static Bodies* b = new Bodies;
  return *b;
}

// The queue of the serial commands: a strand on the runtime's blocking pool runs its jobs
// one at a time, first posted first run.
asio::strand<asio::thread_pool::executor_type>& serial_queue() {
  // Created at the first serial call, from the executor that the runtime has at that time, and
  // kept for the life of the process.
  static auto* queue = new asio::strand<asio::thread_pool::executor_type>(runtime().blocking_executor());
  return *queue;
}

// Reads one argument; answers the failure cause, if any.
std::optional<std::string> read_one(const CommandSpec& spec, const ArgSpec& arg, const Json& payload, Args& out) {
  const Json* v = nullptr;
  // A payload that is not an object counts as having no keys: a command with only optional
  // arguments still runs, any other is rejected for its first required key.
  if (payload.is_object()) {
    if (auto it = payload.find(std::string(arg.key)); it != payload.end()) v = &*it;
  }
  bool optional = arg.kind == Kind::OptText || arg.kind == Kind::OptWhole;
  if (!v) {
    if (optional) {
      // Absence is recorded rather than skipped, so that at() can tell an optional argument left
      // out from a key the command never reads.
      out.set(arg.key, std::monostate{});
      return std::nullopt;
    }
    return "command " + std::string(spec.name) + " missing required key " + std::string(arg.key);
  }
  // Null stands for absence only with the optional kinds; for a required one it goes on to the
  // typed reader below.
  if (v->is_null() && optional) {
    out.set(arg.key, std::monostate{});
    return std::nullopt;
  }
  switch (arg.kind) {
    case Kind::Text:
    case Kind::OptText: {
      std::string text;
      if (auto err = json::read_json_value(*v, text)) return err;
      out.set(arg.key, std::move(text));
      return std::nullopt;
    }
    case Kind::Flag: {
      bool flag = false;
      if (auto err = json::read_json_value(*v, flag)) return err;
      out.set(arg.key, flag);
      return std::nullopt;
    }
    case Kind::OptWhole: {
      // The value is written back to JSON text so that the strict reader can judge it and word the
      // error. The replace handler keeps invalid UTF-8 in a string from making dump throw.
      const std::string text = v->dump(-1, ' ', false, Json::error_handler_t::replace);
      json::Reader reader(text, json::value_options());
      std::uint64_t whole = 0;
      if (!reader.u64(whole, "usize")) return reader.error();
      out.set(arg.key, whole);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

const Args::Value& Args::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument not read: " + std::string(key));
  return it->second;
}

const std::string& Args::text(std::string_view key) const {
  const auto* s = std::get_if<std::string>(&at(key));
  if (!s) throw std::logic_error("argument is not a text: " + std::string(key));
  // The reference points into this Args and lasts only as long as that entry is neither replaced
  // nor destroyed.
  return *s;
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

bool Args::flag(std::string_view key) const {
  const auto* b = std::get_if<bool>(&at(key));
  if (!b) throw std::logic_error("argument is not a flag: " + std::string(key));
  return *b;
}

std::optional<std::uint64_t> Args::opt_whole(std::string_view key) const {
  const auto& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::uint64_t>(v);
}

std::optional<std::string> read_args(const CommandSpec& spec, const Json& payload, Args& out) {
  for (const auto& arg : spec.args()) {
    // Stops at the first bad argument, leaving earlier ones in out. A missing flag "enabled" of a
    // command "x" gives: invalid args `enabled` for command `x`: command x missing required key
    // enabled.
    if (auto cause = read_one(spec, arg, payload, out)) {
      return "invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) + "`: " + *cause;
    }
  }
  return std::nullopt;
}

void set_main_body(std::string_view name, MainBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->thread != Thread::Main) throw std::logic_error("not a main-thread command: " + std::string(name));
  std::lock_guard lk(bodies().m);
  // Registering a name again replaces its earlier body; calls that already copied the old one
  // finish with it.
  bodies().main[std::string(name)] = std::move(body);
}

void set_task_body(std::string_view name, TaskBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->thread != Thread::Task) throw std::logic_error("not a task command: " + std::string(name));
  std::lock_guard lk(bodies().m);
  bodies().task[std::string(name)] = std::move(body);
}

void set_serial_body(std::string_view name, MainBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->thread != Thread::Serial) throw std::logic_error("not a serial command: " + std::string(name));
  std::lock_guard lk(bodies().m);
  bodies().serial[std::string(name)] = std::move(body);
}

void clear_bodies() {
  std::lock_guard lk(bodies().m);
  bodies().main.clear();
  bodies().task.clear();
  bodies().serial.clear();
}

bool dispatch_command(AppHandle& app, std::string_view name, const Json& payload, ReplyFn reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;

  auto not_available = [spec] { return Outcome::fail("Command " + std::string(spec->name) + " is not available yet"); };

  if (spec->thread == Thread::Main || spec->thread == Thread::Serial) {
    Args args;
    // Arguments are checked before the body is looked up, so a bad payload is reported even for a
    // command without a body.
    if (auto err = read_args(*spec, payload, args)) {
      reply(false, Json(*err));
      return true;
    }
    MainBody body;
    {
      std::lock_guard lk(bodies().m);
      auto& table = spec->thread == Thread::Main ? bodies().main : bodies().serial;
      // The body is copied out so that it runs without the lock; a body that registers another one
      // would otherwise deadlock.
      if (auto it = table.find(spec->name); it != table.end()) body = it->second;
    }
    // The job owns everything it needs except app, which is held by reference and must outlive a
    // queued call.
    auto run = [&app, body = std::move(body), args = std::move(args), reply = std::move(reply),
                unavailable = not_available()] {
      Outcome o;
      try {
        o = body ? body(app, args) : unavailable;
      } catch (const std::exception& e) {
        o = Outcome::fail(e.what());
      }
      // The reply stays outside the try block: an exception thrown by it must not lead to a second
      // answer.
      reply(o.ok, o.value);
    };
    // Both kinds run the same job; only the place differs. The strand keeps posting order, so a
    // serial call sees the effects of those posted before it.
    if (spec->thread == Thread::Main) run();
    else asio::post(serial_queue(), std::move(run));
    return true;
  }

  TaskBody body;
  {
    std::lock_guard lk(bodies().m);
    if (auto it = bodies().task.find(spec->name); it != bodies().task.end()) body = it->second;
  }
  // The lambda captures nothing and receives its state as parameters, because a coroutine keeps
  // its parameters in its frame, while captures would vanish with the temporary lambda at the
  // first suspension. The payload is copied for the same reason, as the caller's may be gone by
  // then.
  spawn([](AppHandle& app, const CommandSpec* spec, Json payload, ReplyFn reply, TaskBody body,
           Outcome unavailable) -> Task<void> {
    Args args;
    if (auto err = read_args(*spec, payload, args)) {
      reply(false, Json(*err));
      co_return;
    }
    Outcome o;
    if (!body) {
      o = std::move(unavailable);
    } else {
      try {
        o = co_await body(app, std::move(args));
      } catch (const std::exception& e) {
        o = Outcome::fail(e.what());
      }
    }
    reply(o.ok, o.value);
  }(app, spec, payload, std::move(reply), std::move(body), not_available()));
  return true;
}

}  // namespace peld::commands
