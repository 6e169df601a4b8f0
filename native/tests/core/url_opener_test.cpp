#include "core/url_opener.h"

#include "support/test_locale.h"

#include <gtest/gtest.h>

#include <string>

// Refused schemes are refused before anything is started, whatever their case and whatever
// the user's locale (a Turkish one does not lower-case I).
TEST(UrlOpener, SchemesAreReadTheSameInEveryLocale) {
  struct Case {
    const char* url;
    std::string error;
  };
  const Case cases[] = {
      {"FILE:///etc/passwd", "Failed to open URL: unsupported URL scheme \"file\" (only http, https and mailto)"},
      {"Javascript:alert(1)", "Failed to open URL: unsupported URL scheme \"javascript\" (only http, https and mailto)"},
      {"no scheme here", "Failed to open URL: not an absolute URL"},
      {"sch\xC4\xB1me:x", "Failed to open URL: not an absolute URL"},
  };
  auto check = [&] {
    for (const auto& c : cases) EXPECT_EQ(peld::open_external_url(c.url).value_or("opened"), c.error) << c.url;
  };
  check();
  peld::testing::ScopedLocale turkish(peld::testing::kTurkishLocale);
  if (!turkish.active()) GTEST_SKIP() << turkish.skip_reason();
  check();
}
