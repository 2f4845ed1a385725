/*
 * Checks the landing page: its HTML structure, how the name, links and version are inserted, the
 * built-in style sheet, and which paths the handler answers. Instead of comparing whole strings, a
 * small tag parser turns the page into an Element tree and a small CSS parser turns the style text
 * into a map from selector to declarations; the assertions walk these. Both parsers handle only
 * what the page uses: double-quoted attributes, meta and link as the only void elements, style as
 * the only raw-text element, and at-rule blocks that may nest.
 */
#include "http/landing_page.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

// A small HTML tree, enough to read the page's structure without comparing whole strings.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // the element's own text, children's text excluded
  std::vector<Element> children;

  // The pointers point into children and stay valid only while the element is unchanged.
  std::vector<const Element*> Children(const std::string& child_name) const {
    std::vector<const Element*> found;
    for (const Element& child : children) {
      if (child.name == child_name) found.push_back(&child);
    }
    return found;
  }
  std::vector<std::string> ChildNames() const {
    std::vector<std::string> names;
    for (const Element& child : children) names.push_back(child.name);
    return names;
  }
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of whitespace trims to "".
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads name="value" pairs, where the value must be double-quoted right after the equals sign. A
// bare name gets "", and slashes between attributes are skipped so a closing "/>" is ignored.
std::map<std::string, std::string> parseAttributes(const std::string& text) {
  std::map<std::string, std::string> attributes;
  size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\r\n/", pos);
    if (pos == std::string::npos) break;
    const size_t name_end = text.find_first_of("= \t\r\n", pos);
    std::string name = text.substr(pos, name_end - pos);
    if (name_end == std::string::npos || text[name_end] != '=') {
      attributes[name] = "";
      pos = name_end;
      continue;
    }
    // For ` charset="UTF-8"`, name_end is at '=', so the value starts two characters later and
    // ends before the next quote: UTF-8.
    const size_t value_start = name_end + 2;  // after ="
    const size_t value_end = text.find('"', value_start);
    attributes[name] = text.substr(value_start, value_end - value_start);
    pos = value_end + 1;
  }
  return attributes;
}

// Parses the page into a root whose first child is "!doctype". Fails the test on a tag that
// closes something other than the open element.
Element parseHtml(const std::string& html) {
  Element root{"#root", {}, {}, {}};
  // A stack of the elements still open; new tags and text go to the last one.
  std::vector<Element*> open{&root};
  size_t pos = 0;
  while (pos < html.size()) {
    const size_t lt = html.find('<', pos);
    // Text before the next tag is added to the open element's own text; for the last piece, lt is
    // npos and substr takes the rest.
    open.back()->text += html.substr(pos, lt - pos);
    if (lt == std::string::npos) break;
    const size_t gt = html.find('>', lt);
    EXPECT_NE(gt, std::string::npos) << "unterminated tag";
    if (gt == std::string::npos) break;
    std::string tag = html.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    // A "!" tag such as the doctype becomes a leaf child named with its trimmed text, for example
    // "!DOCTYPE html".
    if (tag.starts_with("!")) {
      open.back()->children.push_back({"!" + trim(tag.substr(1)), {}, {}, {}});
      continue;
    }
    if (tag.starts_with("/")) {
      // A mismatched end tag fails the test but still pops, and the root itself is never popped.
      EXPECT_EQ(open.back()->name, tag.substr(1)) << "mismatched end tag";
      if (open.size() > 1) open.pop_back();
      continue;
    }
    const size_t name_end = tag.find_first_of(" \t\r\n");
    Element element{tag.substr(0, name_end), {}, {}, {}};
    if (name_end != std::string::npos) element.attributes = parseAttributes(tag.substr(name_end));
    // The style element's content is kept raw up to its end tag; 8 is the length of "</style>".
    if (element.name == "style") {  // raw text up to its end tag
      const size_t end = html.find("</style>", pos);
      element.text = html.substr(pos, end - pos);
      pos = end + 8;
      open.back()->children.push_back(std::move(element));
      continue;
    }
    open.back()->children.push_back(std::move(element));
    // meta and link have no end tag, so they are never opened. Pointers on the stack stay valid
    // because new siblings are only added to a parent after its child has been popped.
    if (open.back()->children.back().name != "meta" &&
        open.back()->children.back().name != "link") {
      open.push_back(&open.back()->children.back());
    }
  }
  // A well-formed page leaves only the root open.
  EXPECT_EQ(open.size(), 1u) << "unclosed element " << open.back()->name;
  return root;
}

// "selector" (nested under "@media ..." or "@keyframes ...") -> property -> value.
using StyleSheet = std::map<std::string, std::map<std::string, std::string>>;

// Reads rules until the brace that closes the current block, or until the end of the text. An
// at-rule recurses with its text as the prefix, so "@keyframes bounce { 0%, 100% { ... } }" stores
// its rule under "@keyframes bounce 0%, 100%".
void parseCssBlock(const std::string& css, size_t& pos, const std::string& prefix,
                   StyleSheet& out) {
  while (pos < css.size()) {
    const size_t stop = css.find_first_of("{}", pos);
    // The closing brace of this block is consumed here, so the caller continues right after it.
    if (stop == std::string::npos || css[stop] == '}') {
      pos = stop == std::string::npos ? css.size() : stop + 1;
      return;
    }
    const std::string selector = trim(css.substr(pos, stop - pos));
    pos = stop + 1;
    if (selector.starts_with("@")) {
      parseCssBlock(css, pos, prefix + selector + " ", out);
      continue;
    }
    const size_t end = css.find('}', pos);
    std::string body = css.substr(pos, end - pos);
    pos = end + 1;
    // A selector that appears twice has its declarations merged, and a later value replaces an
    // earlier one.
    auto& declarations = out[prefix + selector];
    size_t start = 0;
    while (start < body.size()) {
      size_t semicolon = body.find(';', start);
      if (semicolon == std::string::npos) semicolon = body.size();
      const std::string declaration = body.substr(start, semicolon - start);
      start = semicolon + 1;
      const size_t colon = declaration.find(':');
      // Pieces with no colon, such as the whitespace after the last semicolon, are skipped; only
      // the first colon splits, so values may contain colons.
      if (colon == std::string::npos) continue;
      declarations[trim(declaration.substr(0, colon))] = trim(declaration.substr(colon + 1));
    }
  }
}

StyleSheet parseCss(const std::string& css) {
  StyleSheet sheet;
  size_t pos = 0;
  parseCssBlock(css, pos, "", sheet);
  return sheet;
}

const std::vector<LandingPageLinks> kLinks = {{"/metrics", "Metrics"},
                                              {"/healthz", "Health Check"}};

// Fails the test and returns "" if the page cannot be built.
std::string render(std::string css, std::string name, std::vector<LandingPageLinks> links,
                   std::string version) {
  auto handler =
      NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  EXPECT_TRUE(handler.ok()) << handler.error().message();
  return handler.ok() ? handler->Page() : "";
}

TEST(LandingPageTest, StructureLinksAndVersion) {
  const std::string page = render("", "tarnwick", kLinks, "1.0.0");
  // The page begins with a newline before the doctype.
  ASSERT_TRUE(page.starts_with("\n<!DOCTYPE html>")) << page.substr(0, 40);
  const Element root = parseHtml(page);
  ASSERT_EQ(root.ChildNames(), (std::vector<std::string>{"!DOCTYPE html", "html"}));
  const Element& html = root.children[1];
  ASSERT_EQ(html.ChildNames(), (std::vector<std::string>{"head", "body"}));

  const Element& head = html.children[0];
  ASSERT_EQ(head.ChildNames(),
            (std::vector<std::string>{"meta", "meta", "link", "title", "style"}));
  EXPECT_EQ(head.children[0].attributes,
            (std::map<std::string, std::string>{{"charset", "UTF-8"}}));
  EXPECT_EQ(head.children[1].attributes,
            (std::map<std::string, std::string>{
                {"name", "viewport"}, {"content", "width=device-width, initial-scale=1.0"}}));
  EXPECT_EQ(head.children[2].attributes,
            (std::map<std::string, std::string>{
                {"rel", "icon"}, {"type", "image/x-icon"}, {"href", "/favicon.ico"}}));
  EXPECT_EQ(head.children[3].text, "tarnwick");
  // With an empty style argument the page uses the built-in sheet.
  EXPECT_EQ(trim(head.children[4].text), trim(std::string(DefaultLandingPageCss())));

  const Element& body = html.children[1];
  ASSERT_EQ(body.ChildNames(), (std::vector<std::string>{"h1", "ul", "p"}));
  EXPECT_EQ(body.children[0].text, "tarnwick");
  const Element& list = body.children[1];
  ASSERT_EQ(list.ChildNames(), (std::vector<std::string>{"li", "li"}));
  for (size_t i = 0; i < kLinks.size(); ++i) {
    ASSERT_EQ(list.children[i].ChildNames(), std::vector<std::string>{"a"});
    const Element& anchor = list.children[i].children[0];
    EXPECT_EQ(anchor.attributes.at("href"), kLinks[i].Address);
    EXPECT_EQ(anchor.text, kLinks[i].Text);
  }
  const Element& version = body.children[2];
  EXPECT_EQ(version.attributes.at("class"), "version");
  EXPECT_EQ(version.text, "Version: 1.0.0");
}

TEST(LandingPageTest, ValuesAreInsertedWithoutEscaping) {
  const std::string page =
      render("", "a&b", {{"/metrics?x=1&y=\"2\"", "M&<b>"}}, "1.0 & <i>beta</i>");
  EXPECT_NE(page.find("<title>a&b</title>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/metrics?x=1&y=\"2\"\">M&<b></a>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"version\">Version: 1.0 & <i>beta</i></p>"), std::string::npos);
  EXPECT_EQ(page.find("&amp;"), std::string::npos);
}

TEST(LandingPageTest, NoLinksAndOwnStyleSheet) {
  // Without links the list stays empty, and an empty version still prints its label.
  const Element root = parseHtml(render("body { color: red; }", "svc", {}, ""));
  const Element& html = root.children.at(1);
  EXPECT_EQ(trim(html.children.at(0).children.at(4).text), "body { color: red; }");
  const Element& body = html.children.at(1);
  EXPECT_TRUE(body.children.at(1).children.empty());
  EXPECT_EQ(body.children.at(2).text, "Version: ");
}

// Every style the page's look depends on, read back from the built-in sheet.
TEST(LandingPageTest, BuiltInStyleSheetHasEveryStyle) {
  const StyleSheet sheet = parseCss(std::string(DefaultLandingPageCss()));
  struct Style {
    const char* selector;
    const char* property;
    const char* value;
  };
  // Selectors are keyed as parseCssBlock builds them, with any enclosing at-rule text and a space
  // in front.
  const Style styles[] = {
      {"body", "font-family", "Arial, sans-serif"},
      {"body", "font-size", "18px"},
      {"body", "line-height", "1.8"},
      {"body", "color", "#ffffff"},
      {"body", "background", "linear-gradient(45deg, #6e7dff, #00b5e2)"},
      {"body", "margin", "0"},
      {"body", "padding", "0"},
      {"body", "text-align", "center"},
      {"body", "transition", "all 0.3s ease"},
      {"body", "min-height", "100vh"},
      {"body", "display", "flex"},
      {"body", "flex-direction", "column"},
      {"body", "justify-content", "center"},
      {"body", "align-items", "center"},
      {"body", "animation", "gradientShift 8s infinite alternate ease-in-out"},
      {"@keyframes gradientShift 0%", "background", "linear-gradient(45deg, #6e7dff, #00b5e2)"},
      {"@keyframes gradientShift 100%", "background", "linear-gradient(45deg, #00b5e2, #6e7dff)"},
      {"h1", "font-size", "4.5em"},
      {"h1", "font-weight", "bold"},
      {"h1", "margin", "20px 0"},
      {"h1", "color", "#ffffff"},
      {"h1", "text-shadow", "3px 3px 15px rgba(0, 0, 0, 0.4)"},
      {"h1", "animation", "bounce 3s infinite ease-in-out"},
      {"@keyframes bounce 0%, 100%", "transform", "translateY(0)"},
      {"@keyframes bounce 50%", "transform", "translateY(-10px)"},
      {"ul", "list-style", "none"},
      {"ul", "padding", "0"},
      {"ul", "margin", "50px 0"},
      {"ul", "display", "flex"},
      {"ul", "flex-direction", "column"},
      {"ul", "align-items", "center"},
      {"li", "width", "80%"},
      {"li", "max-width", "600px"},
      {"li", "background", "rgba(255, 255, 255, 0.15)"},
      {"li", "border-radius", "20px"},
      {"li", "margin", "15px 0"},
      {"li", "padding", "25px"},
      {"li", "font-size", "1.6em"},
      {"li", "backdrop-filter", "blur(10px)"},
      {"li", "transition", "transform 0.4s ease, box-shadow 0.4s ease"},
      {"li", "cursor", "pointer"},
      {"li", "animation", "float 5s infinite alternate ease-in-out"},
      {"li:hover", "transform", "translateY(-5px) scale(1.05)"},
      {"li:hover", "box-shadow", "0 10px 30px rgba(0, 0, 0, 0.4)"},
      {"@keyframes float 0%", "transform", "translateY(0)"},
      {"@keyframes float 100%", "transform", "translateY(-10px)"},
      {"a", "color", "#ffffff"},
      {"a", "font-weight", "bold"},
      {"a", "font-size", "1.5em"},
      {"a", "padding", "12px 25px"},
      {"a", "border-radius", "12px"},
      {"a", "background", "rgba(255, 255, 255, 0.15)"},
      {"a", "display", "inline-block"},
      {"a", "transition", "background 0.3s ease, transform 0.3s ease"},
      {"a", "animation", "pulse 3s infinite ease-in-out"},
      {"a:hover", "background", "rgba(255, 255, 255, 0.25)"},
      {"a:hover", "transform", "scale(1.1)"},
      {"@keyframes pulse 0%", "transform", "scale(1)"},
      {"@keyframes pulse 50%", "transform", "scale(1.05)"},
      {"@keyframes pulse 100%", "transform", "scale(1)"},
      {"p", "font-size", "1.5em"},
      {"p", "color", "#e0e0e0"},
      {"p", "max-width", "800px"},
      {"p", "margin-top", "20px"},
      {"p", "margin-left", "auto"},
      {"p", "margin-right", "auto"},
      {"p.version", "font-size", "1.3em"},
      {"p.version", "color", "#f0f0f0"},
      {"p.version", "margin-top", "50px"},
      {"@media (max-width: 768px) h1", "font-size", "3.5em"},
      {"@media (max-width: 768px) li", "width", "90%"},
      {"@media (max-width: 768px) li", "font-size", "1.4em"},
  };
  for (const Style& style : styles) {
    const auto rule = sheet.find(style.selector);
    ASSERT_NE(rule, sheet.end()) << "no rule for " << style.selector;
    const auto declaration = rule->second.find(style.property);
    ASSERT_NE(declaration, rule->second.end()) << style.selector << " has no " << style.property;
    EXPECT_EQ(declaration->second, style.value) << style.selector << " " << style.property;
  }
}

TEST(LandingPageHandlerTest, PageOnlyAtTheRoot) {
  auto handler = NewLandingPage("", "tarnwick", kLinks, "1.0.0");
  ASSERT_TRUE(handler.ok());
  for (const char* method : {"GET", "POST", "HEAD"}) {
    IncomingRequest request{method, "/", "/", "", 11, {}};
    ResponseWriter writer;
    handler->ServeHTTP(writer, request);
    EXPECT_EQ(writer.status, 200u) << method;
    ASSERT_NE(writer.Header("Content-Type"), nullptr);
    EXPECT_EQ(*writer.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(writer.body, handler->Page());
  }
  // Any other path gets the plain-text 404, including trailing slashes and a doubled slash.
  for (const char* path : {"/index.html", "/metricsx", "/healthz/", "/metrics/", "//"}) {
    IncomingRequest request{"GET", path, path, "", 11, {}};
    ResponseWriter writer;
    handler->ServeHTTP(writer, request);
    EXPECT_EQ(writer.status, 404u) << path;
    EXPECT_EQ(writer.body, "404 page not found\n") << path;
    ASSERT_NE(writer.Header("Content-Type"), nullptr);
    EXPECT_EQ(*writer.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(writer.Header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*writer.Header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace tarnwick::http
