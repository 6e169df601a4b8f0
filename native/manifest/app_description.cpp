/*
 * Fills in one description from build constants and literals and returns it by value. It defines
 * two windows, the visible dashboard and a hidden, undecorated bubble, whose order in the list is
 * the order of their creation.
 */
#include "manifest/app_description.h"

#include "core/build_settings.h"

namespace peld::manifest {

namespace {
#include "icons/default_icon.inc"  // kDefaultIcon: 1,024 bytes of RGBA
}

AppDescription generate_context() {
  AppDescription d;
  d.package = {"Peld", build::kVersion, build::kAuthors, "Peld Desktop Voice Typing", "peld"};
  d.product_name = "Peld";
  d.identifier = "com.peld.mac";

  WindowOptions main;
  main.label = "main";
  main.url = "welcome.html";
  main.title = "Peld Dashboard";
  main.width = 960;
  main.height = 680;
  main.min_width = 800;
  main.min_height = 500;
  main.center = true;
  main.visible = true;
  main.focus = true;

  WindowOptions bubble;
  bubble.label = "bubble";
  bubble.url = "index.html";
  bubble.title = "Peld";
  bubble.width = 360;
  bubble.height = 64;
  bubble.x = 780;
  bubble.y = 32;
  // Hidden at start, so other code has to show it.
  bubble.visible = false;
  bubble.focus = true;
  bubble.focusable = false;
  bubble.resizable = false;
  bubble.decorations = false;
  bubble.transparent = true;
  bubble.always_on_top = true;
  bubble.skip_taskbar = true;
  bubble.shadow = false;

  d.windows = {main, bubble};
  d.updater.endpoints = {build::kUpdaterEndpoint};
  d.updater.pubkey = build::kUpdaterPubkey;
  // A span, not a copy: it stays valid after the return because the icon array has namespace
  // scope.
  d.default_icon_rgba = kDefaultIcon;
  return d;
}

}  // namespace peld::manifest
