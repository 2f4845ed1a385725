// The HTML page served at "/": the service's name, its links and its version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/error.h"

namespace tarnwick::http {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// Holds the page rendered once at set-up; serving only copies the bytes, so any number of
// threads may call ServeHTTP at once.
class LandingPageHandler {
 public:
  // "/" gets the page (200, "text/html; charset=UTF-8"); every other path the standard 404.
  // The method is not looked at.
  void ServeHTTP(ResponseWriter& writer, const IncomingRequest& request) const;

  const std::string& Page() const { return landing_page_; }

 private:
  friend util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                         std::vector<LandingPageLinks> links,
                                                         std::string version);
  explicit LandingPageHandler(std::string page) : landing_page_(std::move(page)) {}

  std::string landing_page_;
};

// The style sheet used when NewLandingPage is given an empty one.
std::string_view DefaultLandingPageCss();

// Renders the page. An empty css selects the built-in style sheet. The values are inserted as
// they are, without HTML escaping: they come from the service's own configuration.
util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version);

}  // namespace tarnwick::http
