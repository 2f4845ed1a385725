/*
 * Tests the text log forms: the level name, tag and colour tables, the quoting of field values,
 * plain key=value lines, coloured terminal lines, and how TextForm picks between the two forms.
 * Each test builds a LogEntry through Entry and compares the exact string a formatter returns.
 * Plain lines put level first, then msg, then the fields sorted by key. Coloured lines put a
 * coloured four-letter tag first, pad the message, and colour each field key.
 */
#include "logger/text_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace tarnwick::logger {
namespace {

// Stamps the entry with the current time. No expected string here holds a time, so the stamp never
// affects a comparison. fields is borrowed by pointer, so the Fields must outlive the entry; null
// means the entry has no fields.
LogEntry Entry(Level level, std::string message, const Fields* fields = nullptr) {
  LogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = fields;
  return entry;
}

TEST(TextFormTest, LevelNamesTagsAndColours) {
  struct Row {
    Level level;
    std::string_view name, upper, tag;
    int colour;
  };
  // Level 9 matches no known level and falls into the unknown row, which shares colour 36 with
  // info.
  const Row rows[] = {
      {kErrorLevel, "error", "ERROR", "ERRO", 31}, {kWarnLevel, "warning", "WARNING", "WARN", 33},
      {kInfoLevel, "info", "INFO", "INFO", 36},    {kDebugLevel, "debug", "DEBUG", "DEBU", 37},
      {9, "unknown", "UNKNOWN", "UNKN", 36},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LevelName(row.level), row.name);
    EXPECT_EQ(LevelUpperName(row.level), row.upper);
    EXPECT_EQ(LevelTag(row.level), row.tag);
    EXPECT_EQ(LevelColour(row.level), row.colour);
  }
}

TEST(TextFormTest, QuotesValuesOutsideTheBareCharacterSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"x:y", "\"x:y\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"caf\u00e9", "\"caf\u00e9\""},                 // printable, kept as it is
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},  // format character
      {"tag\U000e0041", R"("tag\U000e0041")"},        // not printable, beyond 16 bits
      {"\u2028", R"("\u2028")"},                      // line separator
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(TextFormValue(text), written) << text;
}

TEST(TextFormTest, PlainLineHasLevelMessageAndSortedFields) {
  const Fields fields = {
      {"path", std::string("/healthz")},
      {"count", int64_t{3}},
      {"error", util::Error("write failed: broken pipe")},
      {"wait", util::Duration(std::chrono::seconds(90))},
      {"ratio", 0.25},
      {"ok", false},
      {"msg", std::string("clash")},
      {"level", std::string("x")},
      {"time", int64_t{1}},
      {"zeta", std::string()},
  };
  // Keys equal to level, msg or time get the "fields." prefix and sort under that longer name, so
  // they fall between error and ok. The 90-second duration is written as 1m30s. The message's
  // newline is escaped, which forces quotes.
  EXPECT_EQ(FormatPlainText(Entry(kWarnLevel, "tarnwick version: 1.0.0\n", &fields)),
            "level=warning msg=\"tarnwick version: 1.0.0\\n\" count=3 "
            "error=\"write failed: broken pipe\" fields.level=x fields.msg=clash fields.time=1 "
            "ok=false path=/healthz ratio=0.25 wait=1m30s zeta=\n");
  EXPECT_EQ(FormatPlainText(Entry(kErrorLevel, "Parsing log size failed: unhandled size name: xb")),
            "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n");
  EXPECT_EQ(FormatPlainText(Entry(kInfoLevel, "bare")), "level=info msg=bare\n");
  // An empty message leaves out the key altogether.
  EXPECT_EQ(FormatPlainText(Entry(kDebugLevel, "")), "level=debug\n");
}

TEST(TextFormTest, ColouredLinePadsTheMessageTo44Characters) {
  // "tarnwick version: 1.0.0" is 23 characters once its trailing newline is dropped, so 21 spaces
  // pad it to 44. One more space follows, where fields would begin, and then the line ends.
  EXPECT_EQ(FormatColouredText(Entry(kInfoLevel, "tarnwick version: 1.0.0\n")),
            "\x1b[36mINFO\x1b[0m tarnwick version: 1.0.0" + std::string(44 - 23, ' ') + " \n");
  // Characters, not bytes, are counted: "é" and "日本" are three characters in seven bytes.
  EXPECT_EQ(FormatColouredText(Entry(kErrorLevel, "\u00e9\u65e5\u672c")),
            "\x1b[31mERRO\x1b[0m \u00e9\u65e5\u672c" + std::string(41, ' ') + " \n");
  // A longer message is not cut; only one trailing newline goes.
  const std::string long_message(50, 'x');
  // Only the last of the two newlines is dropped; the other stays inside the message. At 51
  // characters the message gets no padding.
  EXPECT_EQ(FormatColouredText(Entry(kDebugLevel, long_message + "\n\n")),
            "\x1b[37mDEBU\x1b[0m " + long_message + "\n \n");
}

TEST(TextFormTest, ColouredLineColoursEachFieldKey) {
  const Fields fields = {
      {"path", std::string("/a b")}, {"code", int64_t{500}}, {"msg", std::string("m")}};
  // "oops" is 4 characters, so 40 spaces pad it to 44, and the separator space follows. Each field
  // then adds a space and its key, coloured in the level's colour (33 for warning). Keys sort as
  // in the plain form, msg still takes its prefix, and values are quoted the same way.
  EXPECT_EQ(
      FormatColouredText(Entry(kWarnLevel, "oops", &fields)),
      "\x1b[33mWARN\x1b[0m oops" + std::string(40, ' ') + " " +
          " \x1b[33mcode\x1b[0m=500 \x1b[33mfields.msg\x1b[0m=m \x1b[33mpath\x1b[0m=\"/a b\"\n");
}

TEST(TextFormTest, TerminalAnswerChoosesTheForm) {
  const TextForm form;
  const LogEntry entry = Entry(kInfoLevel, "hello");
  // The form is chosen afresh on each Format call, so the same TextForm changes output when the
  // terminal answer changes. This is a plain TEST rather than a LoggerTest, so it restores the
  // answer itself at the end.
  SetStderrTerminalForTesting(true);
  EXPECT_EQ(*form.Format(entry, false), FormatColouredText(entry));
  SetStderrTerminalForTesting(false);
  EXPECT_EQ(*form.Format(entry, false), "level=info msg=hello\n");
  SetStderrTerminalForTesting(std::nullopt);
}

}  // namespace
}  // namespace tarnwick::logger
