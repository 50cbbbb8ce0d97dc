// The application origin, navigation decisions and the facility allow-list.
#include <gtest/gtest.h>

#include "shell/allow_list.h"

namespace {

// Each row checks is_app_uri and app_path together, and the path is empty exactly when the URI is
// not the application's. An empty path therefore tells a caller the same as false.
TEST(AppOrigin, MatchesOnlyTheExactOrigin) {
  struct Case {
    std::string_view uri;
    bool app;
    std::string_view path;
  };
  for (const Case& c : {
           // The accepted rows show how the path is cut: a query and fragment are dropped, so
           // /assets/x.js?v=2#top gives /assets/x.js, and a URI with no path gives "/". The
           // refused rows put "app" in a longer host name, before an @, in front of a port, or
           // under another scheme, so a plain prefix test on the URI would fail here.
           Case{"marlune://app/index.html", true, "/index.html"},
           Case{"marlune://app/assets/x.js?v=2#top", true, "/assets/x.js"},
           Case{"marlune://app", true, "/"},
           Case{"marlune://app#/settings", true, "/"},
           Case{"marlune://app.evil.example/index.html", false, ""},
           Case{"marlune://app@evil.example/index.html", false, ""},
           Case{"marlune://app:8080/index.html", false, ""},
           Case{"marlune://other/index.html", false, ""},
           Case{"https://app/index.html", false, ""},
           Case{"about:blank", false, ""},
           Case{"", false, ""},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::is_app_uri(c.uri), c.app);
    EXPECT_EQ(shell::app_path(c.uri), c.path);
  }
}

TEST(Navigation, LoadsOnlyAppPagesAndHandsClickedLinksToTheOpener) {
  using shell::Navigation;
  struct Case {
    std::string_view uri;
    bool clicked;
    Navigation expected;
  };
  // The same https address appears clicked and unclicked, so the click alone decides between
  // opening it outside and refusing it. Schemes match without regard to case, as HTTP shows, and a
  // web address with an empty host is refused even when clicked.
  for (const Case& c : {
           Case{"marlune://app/index.html", false, Navigation::allow},
           Case{"https://example.org/paper", true, Navigation::open_externally},
           Case{"HTTP://example.org/", true, Navigation::open_externally},
           Case{"mailto:someone@example.org", true, Navigation::open_externally},
           // A script moving the page away is refused, not handed to a browser.
           Case{"https://example.org/paper", false, Navigation::refuse},
           Case{"file:///etc/passwd", true, Navigation::refuse},
           Case{"tel:+100", true, Navigation::refuse},
           Case{"javascript:alert(1)", true, Navigation::refuse},
           Case{"https:///nohost", true, Navigation::refuse},
           Case{"about:blank", false, Navigation::refuse},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shell::decide_navigation(c.uri, c.clicked), c.expected);
  }
}

TEST(FacilityAllowList, GrantsTheMainWindowOfTheAppOriginOnly) {
  const std::string_view app_page = "marlune://app/index.html";
  for (std::string_view cmd : {"shell|dialog_open", "shell|dialog_save", "shell|open_path", "shell|reveal_item_in_dir",
                               "shell|open_url", "shell|window_destroy", "shell|app_name", "shell|app_version",
                               "shell|event_listen", "shell|event_unlisten", "shell|event_emit"}) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(shell::authorize_facility(cmd, "main", app_page).has_value());
    // The window and the page origin are varied one at a time from the granted call above, so each
    // error text can come from one cause only.
    auto second = shell::authorize_facility(cmd, "editor", app_page);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::string(cmd) + " not allowed on window 'editor'");
    auto remote = shell::authorize_facility(cmd, "main", "https://example.org/");
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error(), std::string(cmd) + " not allowed for remote content");
  }
}

// The names come from the main window on an application page, so only the lookup can refuse them.
// It is exact: capitals, a trailing space or an empty name after the bar all miss.
TEST(FacilityAllowList, RefusesWhatIsNotListed) {
  // Moving, resizing or retitling the window from script is not a facility.
  for (std::string_view cmd : {"shell|window_set_title", "shell|", "shell|DIALOG_OPEN", "shell|dialog_open "}) {
    SCOPED_TRACE(cmd);
    auto r = shell::authorize_facility(cmd, "main", "marlune://app/index.html");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Command " + std::string(cmd) + " not found");
  }
}

}  // namespace
