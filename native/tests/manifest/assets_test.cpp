/*
 * Checks the packed front-end assets against the files they were packed from, and how a request
 * path is turned into a table key. The round-trip test walks the whole table, unpacks every entry
 * and compares it with what source_file reads from disk, so the sources have to be present where
 * the tests run. The other tests use fixed requests and damaged bytes, and count on /index.html
 * and /welcome.html being packed.
 */
#include "shell/asset_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using peld::assets::serve;

namespace {
std::string read(const std::string& path) {
  // A file that cannot be opened gives an empty string, so a wrong path shows up as a content
  // mismatch in the round-trip test and not as an error here.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The file a key was packed from: the front-end folder, or the build's extra entries
// (configured copies of some scripts, libraries from node_modules).
std::string source_file(const std::string& key) {
  std::istringstream extra(read(PELD_EXTRA_ASSETS_FILE));
  std::string line;
  while (std::getline(extra, line)) {
    // Each line has the form key=path and is split at the first '=', so a path may contain that
    // sign but a key may not. A match returns at once, which lets an extra entry win over a file
    // of the same name in the front-end folder.
    auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == key) return read(line.substr(eq + 1));
  }
  return read(std::string(PELD_FRONTEND_DIR) + key);
}
}  // namespace

TEST(AssetTable, EveryFileRoundTripsByteForByte) {
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(peld::assets::table().empty());
  for (const auto& e : peld::assets::table()) {
    auto body = peld::assets::get(e.key);
    ASSERT_TRUE(body) << e.key;
    EXPECT_EQ(body->size(), e.raw_size) << e.key;
    EXPECT_EQ(*body, source_file(e.key)) << e.key;
  }
}

TEST(AssetTable, FallBacks) {
  struct Case {
    const char* request;
    const char* key;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/welcome.html?x=1#frag", "/welcome.html"},
      {"/welcome", "/welcome.html"},
      {"/welcome.html/", "/welcome.html"},
      {"/%77elcome.html", "/welcome.html"},
      {"/no/such/page", "/index.html"},
      {"/Welcome.html", "/index.html"},  // keys compare case and all
  };
  for (const auto& c : cases) {
    auto s = serve(c.request);
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->key, c.key) << c.request;
  }
  EXPECT_EQ(serve("/welcome.html")->mime, "text/html");
  EXPECT_EQ(peld::assets::mime_for("/app.js"), "text/javascript");
  EXPECT_EQ(peld::assets::mime_for("/a.css"), "text/css");
  EXPECT_EQ(peld::assets::mime_for("/logo.png"), "image/png");
}

TEST(AssetTable, DamagedDataDecodesToNothing) {
  const unsigned char junk[] = {0x1b, 0xff, 0x00, 0x13, 0x37, 0x42};
  EXPECT_FALSE(peld::assets::decompress(junk));
  auto raw = peld::assets::raw("/index.html");
  ASSERT_TRUE(raw);
  // The first half of a valid stream starts correctly, so the decoder has to notice that the end
  // is missing; the junk above tests bytes that are wrong from the start.
  std::vector<unsigned char> truncated(raw->begin(), raw->begin() + raw->size() / 2);
  EXPECT_FALSE(peld::assets::decompress(truncated));
}
