/*
 * Builds the landing page's HTML once from a style sheet, the service name, a list of links and a
 * version, and serves that fixed text afterwards. NewLandingPage concatenates the whole document
 * into one string and hands it to the private LandingPageHandler constructor, which it reaches as
 * a friend. ServeHTTP only compares the path and appends the stored bytes, so the handler's state
 * never changes after construction.
 */
#include "http/landing_page.h"

#include <utility>

namespace tarnwick::http {
namespace {

// The raw literal starts and ends with a line break, so "<style>" and "</style>" each end up on
// their own line around the rules.
constexpr std::string_view kDefaultCss = R"css(
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	margin: 0;
	padding: 0;
	text-align: center;
	transition: all 0.3s ease;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	animation: gradientShift 8s infinite alternate ease-in-out;
}

@keyframes gradientShift {
	0% {
		background: linear-gradient(45deg, #6e7dff, #00b5e2);
	}
	100% {
		background: linear-gradient(45deg, #00b5e2, #6e7dff);
	}
}

h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 20px 0;
	color: #ffffff;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: bounce 3s infinite ease-in-out;
}

@keyframes bounce {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}

ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}

li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	cursor: pointer;
	animation: float 5s infinite alternate ease-in-out;
}

li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}

@keyframes float {
	0% {
		transform: translateY(0);
	}
	100% {
		transform: translateY(-10px);
	}
}

a {
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s infinite ease-in-out;
}

a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}

@keyframes pulse {
	0% {
		transform: scale(1);
	}
	50% {
		transform: scale(1.05);
	}
	100% {
		transform: scale(1);
	}
}

p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
	margin-left: auto;
	margin-right: auto;
}

p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}

@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}

	li {
		width: 90%;
		font-size: 1.4em;
	}
}
)css";

}  // namespace

std::string_view DefaultLandingPageCss() { return kDefaultCss; }

util::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                std::vector<LandingPageLinks> links,
                                                std::string version) {
  // Only a truly empty string selects the default; a css of only spaces is kept and used as given.
  if (css.empty()) css = kDefaultCss;
  // The values are the service's own (name, version, configured metrics path) and are placed
  // as they stand, like a plain text template would.
  std::string page;
  // The fixed markup is a few hundred bytes, so the reserve covers the usual page; a long name,
  // many links or a long version simply let the string grow.
  page.reserve(css.size() + 1024);
  page += "\n<!DOCTYPE html>\n<html>\n<head>\n";
  page += "\t<meta charset=\"UTF-8\">\n";
  page += "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  page += "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  // The name appears twice: here in the title and again in the heading.
  page += "\t<title>" + name + "</title>\n";
  page += "\t<style>" + css + "\t</style>\n";
  page += "</head>\n<body>\n";
  page += "\t<h1>" + name + "</h1>\n";
  page += "\t<ul>\n";
  // Links keep the order given; an empty vector leaves an empty list element.
  for (const LandingPageLinks& link : links) {
    page += "\t\t<li><a href=\"" + link.Address + "\">" + link.Text + "</a></li>\n";
  }
  page += "\t</ul>\n";
  page += "\t<p class=\"version\">Version: " + version + "</p>\n";
  page += "</body>\n</html>\n";
  // No input makes this function fail: every path reaches this successful result.
  return LandingPageHandler(std::move(page));
}

void LandingPageHandler::ServeHTTP(ResponseWriter& writer, const IncomingRequest& request) const {
  // path excludes the query, so "/?x=1" still gets the page, while "/index.html" gets the 404.
  if (request.path != "/") {
    WriteNotFound(writer);
    return;
  }
  // The header is set before Write, which sets status 200 because nothing set a status earlier.
  writer.SetHeader("Content-Type", "text/html; charset=UTF-8");
  writer.Write(landing_page_);
}

}  // namespace tarnwick::http
