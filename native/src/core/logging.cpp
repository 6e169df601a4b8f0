/*
 * Filters log records by target and writes each one as a whole line to stderr and, when one is
 * opened, to a log file. install() parses the filter into directives, builds one sink and hands
 * both to the loggers that already exist; target() creates a missing logger from whatever
 * directives and sink are then in force, so either may come first. The directives, the sink and
 * the logger map share one State behind its mutex. Every logger holds the same sink, which formats
 * a record once and writes the same bytes to both places.
 */
#include "core/logging.h"

#include "core/config.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>

namespace peld::log {

namespace {

// Case does not matter. The nullopt for an unknown word is what lets parse_filter() tell a level
// from a target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l = text::lower_ascii(s);
  if (l == "error") return spdlog::level::err;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

const char* level_colour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return "\x1b[31m";
    case spdlog::level::warn:
      return "\x1b[33m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

// write() may take only part of the data: if it takes 30 of 100 bytes, the next round offers the
// remaining 70.
void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n <= 0) return;  // failures are ignored: logging must never stop the program
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Writes each whole line to stderr, then to the log file under its own mutex.
class TeeLogWriter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TeeLogWriter(int stderr_fd, int file_fd, bool colour) : stderr_fd_(stderr_fd), file_fd_(file_fd), colour_(colour) {}
  // The file descriptor belongs to the sink and is closed with it; the stderr descriptor is only
  // borrowed and stays open.
  ~TeeLogWriter() override {
    if (file_fd_ >= 0) ::close(file_fd_);
  }

 protected:
  // base_sink calls this with its own mutex held, so lines from different threads do not mix.
  // Colour is decided once per sink, so the file gets the same escape codes as stderr.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    write_all(stderr_fd_, line.data(), line.size());
    if (file_fd_ >= 0) {
      std::lock_guard lk(file_mutex_);
      write_all(file_fd_, line.data(), line.size());
    }
  }
  void flush_() override {}

 private:
  int stderr_fd_;
  int file_fd_;
  bool colour_;
  std::mutex file_mutex_;
};

// Until install() runs, the directives let "info" and above through for every target, and the sink
// stays null until target() needs one.
struct State {
  std::mutex m;
  std::vector<Directive> directives{{"", spdlog::level::info}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State* s = new State;  // outlives every thread that may still log at exit
  return *s;
}

}  // namespace

// Pieces are trimmed at their outer ends only. "info, peld::auth=debug" gives {"", info} and
// {"peld::auth", debug}, while a pair with an unknown level is dropped. After a trailing comma pos
// equals the text's size, which substr() still accepts, giving an empty piece that is skipped.
std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = parse_level(piece)) {
          out.push_back({"", *l});
        } else {
          out.push_back({std::string(piece), spdlog::level::trace});  // a bare target: everything
        }
      } else if (auto l = parse_level(piece.substr(eq + 1))) {
        out.push_back({std::string(piece.substr(0, eq)), *l});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// A directive for "peld" covers "peld" and "peld::auth" but not "peldx", because "::" must follow
// the prefix. The longest target wins, and >= lets the later of two equal ones win, so
// "info,debug" means debug. A filter of only "peld::auth=debug" turns all other targets off.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

Style parse_style(std::string_view value) {
  std::string l = text::lower_ascii(value);
  if (l == "always") return Style::Always;
  if (l == "never") return Style::Never;
  return Style::Auto;
}

std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string out;
  // The 40 covers everything around target and message: 31 bytes of brackets, stamp, padded level,
  // spaces and newline, plus 9 for the two colour codes. Only the indents of a multi-line message
  // go beyond it.
  out.reserve(message.size() + target.size() + 40);
  out += '[';
  out += stamp;
  out += ' ';
  std::string name = level_name(level);
  // Pads "INFO" and "WARN" to the width of "ERROR" before any colour codes are added, since those
  // would count towards the length.
  name.resize(5, ' ');
  if (colour) {
    out += level_colour(level);
    out += name;
    out += "\x1b[0m";
  } else {
    out += name;
  }
  out += ' ';
  out += target;
  out += "] ";
  // "a\nb" comes out as "a", then "    b" on the next line, so a line that starts with "["
  // normally begins a new record.
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

// An empty PELD_LOG counts as unset and keeps the default filter.
Options options_from_env() {
  Options o;
  if (auto f = config::env("PELD_LOG"); f && !f->empty()) o.filter = *f;
  if (auto s = config::env("PELD_LOG_STYLE")) o.style = parse_style(*s);
  return o;
}

void install(const Options& options) {
  int file_fd = -1;
  if (options.file) {
    // The log holds dictated text and e-mail addresses: for the user's eyes only, also when
    // an earlier run left the file readable to others. O_NONBLOCK: a named pipe in its place
    // must not hold the start-up.
    file_fd = ::open(options.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND | O_NONBLOCK, 0600);
    // The mode passed to open() applies only when the file is created, so an existing file is
    // narrowed here.
    if (file_fd >= 0) ::fchmod(file_fd, 0600);
  }
  // Auto also asks that no file is open, since the file would receive the colour codes too.
  bool colour = options.style == Style::Always ||
                (options.style == Style::Auto && file_fd < 0 && ::isatty(options.stderr_fd));
  auto directives = parse_filter(options.filter);
  // With no directive at all, level_for() would answer off for every target.
  if (directives.empty()) directives.push_back({"", spdlog::level::info});

  auto& s = state();
  std::lock_guard lk(s.m);
  s.directives = std::move(directives);
  s.sink = std::make_shared<TeeLogWriter>(options.stderr_fd, file_fd, colour);
  // Callers may keep the references target() gave them, so existing loggers are changed in place,
  // not replaced.
  for (auto& [name, logger] : s.loggers) {
    logger->sinks().assign({s.sink});
    logger->set_level(level_for(s.directives, name));
  }
}

spdlog::logger& target(std::string_view name) {
  auto& s = state();
  std::lock_guard lk(s.m);
  if (auto it = s.loggers.find(name); it != s.loggers.end()) return *it->second;
  if (!s.sink) s.sink = std::make_shared<TeeLogWriter>(2, -1, false);
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sink);
  logger->set_level(level_for(s.directives, name));
  logger->flush_on(spdlog::level::trace);
  // Taken before the move below; the logger itself stays where it is, owned by the map, which
  // never drops an entry.
  auto& ref = *logger;
  s.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

void flush() {
  auto& s = state();
  std::lock_guard lk(s.m);
  for (auto& [_, l] : s.loggers) l->flush();
}

}  // namespace peld::log
