#include "tesk/state/json_writer.h"

#include <gtest/gtest.h>

namespace {

// appendJSONString adds to the end of its output and writes the surrounding quotes itself.
std::string escaped(std::string_view s) {
  std::string out;
  tesk::appendJSONString(out, s);
  return out;
}

TEST(AppendJSONString, EscapesTheHTMLSafeWay) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain/path.txt", R"("plain/path.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"D:\\d\\a.txt", R"("D:\\d\\a.txt")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},                          // DEL is not escaped
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},                    // one escape per invalid byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},             // a cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // an overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},               // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// Output meant to be shown (ls --json) also escapes what a terminal acts on
// beyond C0; the records' form above stays byte for byte.
TEST(AppendJSONString, DisplayFormEscapesWhatATerminalActsOn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x7f", R"("\u007f")"},
      {"c1 \xc2\x80\xc2\x9b\xc2\x9f \xc2\xa0", "\"c1 \\u0080\\u009b\\u009f \xc2\xa0\""},
      {"gpj.\xe2\x80\xae" "exe", R"("gpj.\u202eexe")"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"("\u202a\u202b\u202c\u202d")"},
      {"\xe2\x81\xa6\xe2\x81\xa9 \xe2\x81\xaa", "\"\\u2066\\u2069 \xe2\x81\xaa\""},
      {"\x1b]0;t\x07", R"("\u001b]0;t\u0007")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    tesk::appendJSONString(out, c.in, true);
    EXPECT_EQ(out, c.want) << c.in;
    tesk::JSONWriter w;
    w.forDisplay().string(c.in);
    EXPECT_EQ(w.text(), c.want);
  }
}

TEST(JSONWriter, CompactAndIndentedForms) {
  // Each key is followed at once by its value, and the writer places the commas. The 7 comes after
  // endObject, so it is a plain element of the list and has no key.
  auto build = [](tesk::JSONWriter& w) {
    w.beginObject();
    w.key("n").integer(-5);
    w.key("s").string("x");
    w.key("empty").beginArray().endArray();
    w.key("none").null();
    w.key("list").beginArray().beginObject().key("b").boolean(true).endObject().integer(7).endArray();
    w.key("obj").beginObject().endObject();
    w.endObject();
  };
  tesk::JSONWriter compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"n":-5,"s":"x","empty":[],"none":null,"list":[{"b":true},7],"obj":{}})");
  tesk::JSONWriter indented("  ");
  // The argument is the text for one indent level. Empty arrays and objects stay closed up as []
  // and {} even in this form.
  build(indented);
  EXPECT_EQ(indented.text(),
            "{\n"
            "  \"n\": -5,\n"
            "  \"s\": \"x\",\n"
            "  \"empty\": [],\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"b\": true\n"
            "    },\n"
            "    7\n"
            "  ],\n"
            "  \"obj\": {}\n"
            "}");
}

}  // namespace
