/*
 * Binds command names to small bodies that the dispatcher later looks up and runs. Most bodies
 * answer at once on the calling thread, with a fixed reply or after handing the arguments to a
 * setter. The two that open something outside the program are tasks, which wait for a job on the
 * blocking pool. Registration throws std::logic_error when a name is not in the command table or
 * is listed there for another thread, so this list and the table must change together.
 */
#include "core/core_commands.h"

#include "core/commands.h"
#include "core/logging.h"
#include "core/prereq.h"
#include "core/settings.h"
#include "core/url_opener.h"

namespace peld {

namespace {

using commands::Args;
using commands::Outcome;

Outcome settings_page_unsupported(AppHandle&, const Args&) { return Outcome::fail("Not supported on this platform"); }

Outcome location_unavailable(AppHandle&, const Args&) {
  return Outcome::fail("Location services not available on this platform");
}

Outcome prereq_status(AppHandle&, const Args&) {
  // No stored status is answered as a successful null, not as a failure.
  auto status = stored_prereq_status();
  return status ? Outcome::reply(serialize_prereq_status(*status)) : Outcome::null();
}

}  // namespace

void register_core_commands() {
  using commands::set_main_body;

  // The opener is a child process that may take up to its wait limit to report: it runs on
  // the blocking pool, never on the main thread.
  // (Each job is named before it is awaited: GCC 12 destroys a lambda temporary twice when
  // it is built inside the co_await expression.)
  commands::set_task_body("open_url", [](AppHandle&, Args args) -> Task<Outcome> {
    // The job owns a copy of the address, so it doesn't depend on args while it runs on another
    // thread.
    auto open = [url = args.text("url")] { return open_external_url(url); };
    auto err = co_await run_blocking(std::move(open));
    // A value in err is the failure text; an empty err means success, which the page sees as null.
    co_return err ? Outcome::fail(*err) : Outcome::null();
  });
  commands::set_task_body("open_mic_settings", [](AppHandle&, Args) -> Task<Outcome> {
    auto open = [] { return open_mic_privacy_settings(); };
    auto err = co_await run_blocking(std::move(open));
    co_return err ? Outcome::fail(*err) : Outcome::null();
  });

  set_main_body("get_location_status", [](AppHandle&, const Args&) { return Outcome::reply("unavailable"); });
  set_main_body("get_location", location_unavailable);
  set_main_body("request_location_permission", location_unavailable);

  // These names share one body that always fails, so the page gets an explicit rejection instead
  // of the "not available yet" text.
  for (auto name : {"open_location_settings", "open_microphone_settings", "open_accessibility_settings",
                    "open_screen_recording_settings"}) {
    set_main_body(name, settings_page_unsupported);
  }

  set_main_body("check_mic_access", [](AppHandle&, const Args&) {
    log::target("peld").info("check_mic_access: bypassing pre-check (non-macOS)");
    return Outcome::reply(true);
  });
  set_main_body("request_mic_access", [](AppHandle&, const Args&) { return Outcome::reply(true); });
  set_main_body("is_hotkey_active", [](AppHandle&, const Args&) { return Outcome::reply(false); });

  set_main_body("set_wand_screenshot_enabled", [](AppHandle&, const Args& args) {
    // The argument reader has already rejected a call without this key, so the accessor throws
    // only if the table row and this body disagree.
    bool enabled = args.flag("enabled");
    log::target("peld").info("Wand screenshot enabled: {}", enabled);
    set_wand_screenshot_enabled(enabled);
    return Outcome::null();
  });

  set_main_body("update_language_settings", [](AppHandle&, const Args& args) {
    // The dictation mode is passed on as nullopt when the page leaves it out or sends null; the
    // other three must be present.
    store_language_settings(args.text("mode"), args.text("inputLang"), args.text("outputLang"),
                            args.opt_text("dictationMode"));
    return Outcome::null();
  });

  set_main_body("get_prereq_status", prereq_status);
  // Both names share one body, so a recheck answers with whatever stored_prereq_status returns at
  // that moment.
  set_main_body("recheck_prereq_status", prereq_status);
}

}  // namespace peld
