#!/bin/sh
# A stand-in for the user's browser in sign-in tests. xdg-open hands it the URL (through
# $BROWSER); it follows every redirect as a browser does, down to the loopback redirect,
# and keeps the last page it was shown in $PELD_TEST_BROWSER_PAGE when that is set.
# Like a browser, it reports success even when a page fails to load.
page=${PELD_TEST_BROWSER_PAGE:-/dev/null}
curl --silent --location --max-redirs 5 --max-time 20 --noproxy '*' --output "$page" -- "$1" || true
exit 0
