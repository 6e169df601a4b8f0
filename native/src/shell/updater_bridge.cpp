// The updater's page interfaces. A check answers the update found (or null) with an id the
// page hands back to download and install it; progress goes to the calling window on the
// event channel the page names. Installing ends the program with exit code 0.
#include <QCoreApplication>
#include <QMetaObject>

#include <map>
#include <mutex>

#include "core/logging.h"
#include "core/runtime.h"
#include "shell/shell_commands.h"
#include "shell/updater.h"

namespace peld::shell {

namespace {

struct Found {
  std::mutex m;
  std::map<std::uint64_t, updater::Update> updates;
  std::uint64_t next = 1;
};

Found& found() {
  static Found* f = new Found;
  return *f;
}

void on_gui(std::function<void()> f) { post_to_gui(std::move(f)); }

Task<void> check_for_update(ShellReplyFn reply) {
  auto result = co_await updater::check(updater::default_settings());
  if (!result.ok()) co_return reply(false, result.error);
  if (!result.update) co_return reply(true, nullptr);
  auto record = updater::update_record(*result.update);
  {
    auto& f = found();
    std::lock_guard lk(f.m);
    std::uint64_t rid = f.next++;
    f.updates[rid] = *result.update;
    record["rid"] = rid;
  }
  reply(true, record);
}

// Progress goes to the calling window on the page's channel, from the GUI thread.
updater::EventSink progress_sink(std::string channel, std::string window_label, EmitToFn emit_to) {
  if (channel.empty()) return nullptr;
  return [channel = std::move(channel), window_label = std::move(window_label),
          emit_to = std::move(emit_to)](const updater::DownloadEvent& e) {
    on_gui([emit_to, window_label, channel, record = updater::event_record(e)] { emit_to(window_label, channel, record); });
  };
}

Task<void> install_update(AppHandle& app, updater::Update update, updater::EventSink sink, ShellReplyFn reply) {
  const std::string version = update.version;
  auto result = co_await updater::download_and_install(updater::default_settings(), std::move(update), std::move(sink));
  if (!result.ok()) co_return reply(false, result.error);
  log::target("peld::shell").info("Update {} started; exiting", version);
  reply(true, nullptr);
  app.exit(0);
}

}  // namespace

void run_updater_command(AppHandle& app, const std::string& cmd, const nlohmann::json& args, EmitToFn emit_to,
                         const std::string& window_label, ShellReplyFn reply) {
  if (cmd == "check") {
    spawn(check_for_update(std::move(reply)));
    return;
  }
  if (cmd == "download_and_install" || cmd == "download" || cmd == "install") {
    std::optional<updater::Update> update;
    if (args.contains("rid") && args["rid"].is_number_unsigned()) {
      auto& f = found();
      std::lock_guard lk(f.m);
      if (auto it = f.updates.find(args["rid"].get<std::uint64_t>()); it != f.updates.end()) update = it->second;
    }
    if (!update) return reply(false, "No update was found to install: check for updates first");
    auto sink = progress_sink(args.value("channel", std::string{}), window_label, std::move(emit_to));
    spawn(install_update(app, std::move(*update), std::move(sink), std::move(reply)));
    return;
  }
  reply(false, "Command plugin:updater|" + cmd + " is not supported");
}

}  // namespace peld::shell
