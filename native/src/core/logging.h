// The program's one logger.
//
//   peld::log::target("peld::auth").info("Signing out");
//
// Lines read "[2026-01-31T09:05:07Z INFO  peld::auth] Signing out"; continuation lines of a
// multi-line message are indented by four spaces. PELD_LOG sets the filter ("info" when
// unset): one level, or comma-separated "target=level" pairs (a target also covers the
// targets below it, the longest match wins). PELD_LOG_STYLE is "auto", "always" or "never".
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::log {

enum class Style { Auto, Always, Never };

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter text; unknown pieces are skipped. An empty result means "info".
std::vector<Directive> parse_filter(std::string_view text);
// The level in force for a target under the given directives (off when none matches).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

Style parse_style(std::string_view text);

// Formats one record the way every sink writes it.
std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour);

struct Options {
  std::string filter = "info";
  Style style = Style::Auto;
  // The log file, truncated when opened; nullopt or an unopenable path logs to stderr only.
  std::optional<std::filesystem::path> file;
  // Where stderr output goes; tests point it elsewhere.
  int stderr_fd = 2;
};

// Installs the process-wide logger. Safe to call again (tests): the sinks are replaced.
void install(const Options& options);

// Options from PELD_LOG and PELD_LOG_STYLE.
Options options_from_env();

// The logger of one target, created on first use with the filter's level.
spdlog::logger& target(std::string_view name);

// Flushes every logger (stderr and file are unbuffered; this only matters for tests).
void flush();

}  // namespace peld::log
