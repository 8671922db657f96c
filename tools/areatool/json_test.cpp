// The JSON forms of list and check, read back by a JSON parser and held to
// their shapes; names decoded from their character sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgbase/base/test_util.h"
#include "tools/areatool/charset.h"
#include "tools/areatool/command_test_util.h"

namespace {

using nlohmann::json;
using testutil::ProcessResult;

class JsonTest : public areatooltest::CommandTest {};

// Every key of shape is in value with the JSON type named there; no other
// key is.
void ExpectShape(const json& value, const std::vector<std::pair<std::string, std::string>>& shape,
                 const std::string& where) {
  // An ASSERT in a helper returns from the helper only; the calling test records the failure and
  // goes on.
  ASSERT_TRUE(value.is_object()) << where;
  // Equal sizes, together with finding each key of shape below, rule out extra keys. This needs a
  // shape that names no key twice.
  EXPECT_EQ(value.size(), shape.size()) << where << ": " << value.dump();
  for (const auto& [key, types] : shape) {
    ASSERT_TRUE(value.contains(key)) << where << ": no " << key;
    const json& v = value[key];
    // The order of the questions matters: is_number_integer is true for unsigned numbers too, so
    // is_number_unsigned has to come first or "uint" would never be given. The parser stores a
    // number without a minus sign as unsigned.
    const std::string type = v.is_null()              ? "null"
                             : v.is_boolean()         ? "bool"
                             : v.is_number_unsigned() ? "uint"
                             : v.is_number_integer()  ? "int"
                             : v.is_string()          ? "string"
                             : v.is_array()           ? "array"
                                                      : "other";
    // types lists the allowed types with spaces between them, so "string null" accepts a string or
    // null.
    EXPECT_NE(types.find(type), std::string::npos) << where << ": " << key << " is " << type;
  }
}

TEST_F(JsonTest, ListAndCheckHaveTheirShapes) {
  // A CP866 author, a Latin-1 subject without a CHRS kludge, a reply.
  testutil::WriteText(dir_.File("m.txt"),
                      "From: \x8F\xE0\xA8\xA2\xA5\xE2\nTo: All\nSubject: x\nWritten: 2026-12-21 "
                      "18:04:10\n@CHRS: CP866 2\n@MSGID: 2:5020/1 0000abcd\n\nhi\n%%\n"
                      "From: Ren\xE9\nTo: Anna\nSubject: Re: x\nReplyTo: 1\nReplies: 7 8\n"
                      "@REPLY: 2:5020/1 0000abcd\n\nyes\n");
  ASSERT_EQ(Tool({"add", "--create", Area(), "m.txt"}).exitCode, 0);
  const ProcessResult list = Tool({"list", "--json", Area()});
  ASSERT_EQ(list.exitCode, 0) << list.errors;
  const json doc = json::parse(list.output);
  // This is a Squish area, whose list has no format key; the list of a JAM area does have one.
  ExpectShape(doc, {{"area", "string"}, {"messages", "array"}}, "list");
  ASSERT_EQ(doc["messages"].size(), 2u);
  for (const json& m : doc["messages"]) {
    ExpectShape(m,
                {{"number", "uint"},
                 {"uid", "uint"},
                 {"from", "string"},
                 {"to", "string"},
                 {"subject", "string"},
                 {"written", "string null"},
                 {"arrived", "string null"},
                 {"attr", "uint"},
                 {"reply_to", "uint null"},
                 {"replies", "array"},
                 {"msgid", "string null"},
                 {"reply", "string null"}},
                "message");
  }
  const json& first = doc["messages"][0];
  const json& second = doc["messages"][1];
  // Each of the six CP866 bytes becomes a two-byte UTF-8 letter, 12 bytes in all.
  EXPECT_EQ(first["from"], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");  // Привет
  EXPECT_EQ(first["written"], "2026-12-21T18:04:10");
  EXPECT_EQ(first["msgid"], "2:5020/1 0000abcd");
  EXPECT_TRUE(first["reply"].is_null());
  EXPECT_TRUE(first["reply_to"].is_null());
  // Without a CHRS kludge the lone byte E9 is not valid UTF-8, so it is read as Latin-1 and
  // becomes C3 A9.
  EXPECT_EQ(second["from"], "Ren\xC3\xA9");
  EXPECT_EQ(second["reply_to"], 1);
  // Neither 7 nor 8 is in the area: list gives the links as they are stored and does not look for
  // their targets.
  EXPECT_EQ(second["replies"], json::array({7, 8}));

  // A damaged entry: the problem names its kind, frame and message.
  std::vector<uint8_t> index = testutil::ReadBytes(Area() + ".SQI");
  // An index entry takes 12 bytes with its uid at offset 4, low byte first. The entry of message 2
  // starts at byte 12, and its uid is the small number 2, so clearing the two low bytes makes it
  // 0.
  index[12 + 4] = 0;  // uid of message 2 becomes 0
  index[12 + 5] = 0;
  testutil::WriteBytes(Area() + ".SQI", index);
  const ProcessResult check = Tool({"check", "--json", Area()});
  // Damage gives exit code 1, but the report must still be complete JSON on the standard output.
  EXPECT_EQ(check.exitCode, 1);
  const json report = json::parse(check.output);
  ExpectShape(report,
              {{"area", "string"},
               {"sound", "bool"},
               {"reason", "string"},
               {"messages", "uint"},
               {"free_frames", "uint"},
               {"free_bytes", "uint"},
               {"problems", "array"}},
              "check");
  EXPECT_EQ(report["sound"], false);
  EXPECT_EQ(report["reason"], "damaged");
  // An empty list would let the shape loop below pass without checking anything.
  ASSERT_FALSE(report["problems"].empty());
  for (const json& p : report["problems"]) {
    ExpectShape(p,
                {{"kind", "string"},
                 {"offset", "uint int null"},
                 {"message", "uint null"},
                 {"text", "string"}},
                "problem");
  }
  // One damaged entry may lead to several problems, so it is enough that one of them has the right
  // kind, message and a numeric offset together.
  bool found = false;
  for (const json& p : report["problems"])
    found = found || (p["kind"] == "index" && p["message"] == 2 && p["offset"].is_number());
  EXPECT_TRUE(found) << check.output;
}

// list and threads show names and subjects as --json decodes them where
// the locale writes UTF-8, and as stored in any other. Text without a CHRS
// kludge that is valid UTF-8 is taken as UTF-8, not read as Latin-1.
TEST_F(JsonTest, ListAndThreadsDecodeForAUtf8Locale) {
  testutil::WriteText(
      dir_.File("m.txt"),
      "From: \x8F\xE0\xA8\xA2\xA5\xE2\nTo: All\nSubject: x\n@CHRS: CP866 2\n\nhi\n%%\n"
      "From: Ren\xE9\nTo: All\nSubject: y\n\nhi\n%%\n"
      "From: Ren\xC3\xA9\nTo: All\nSubject: z\n\nhi\n");
  ASSERT_EQ(Tool({"add", "--create", Area(), "m.txt"}).exitCode, 0);
  const json doc = json::parse(Tool({"list", "--json", Area()}).output);
  // Read as Latin-1, the bytes C3 A9 would each be encoded again and come out as C3 83 C2 A9.
  EXPECT_EQ(doc["messages"][2]["from"], "Ren\xC3\xA9") << "UTF-8 without CHRS, not doubled";
  struct Case {
    const char* locale;
    std::vector<std::string> from;
  };
  // The names are in message order. In the C locale they are the bytes that were added; in C.UTF-8
  // only the third, already UTF-8, is the same as stored.
  const Case cases[] = {
      {"C.UTF-8",
       {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "Ren\xC3\xA9", "Ren\xC3\xA9"}},
      {"C", {"\x8F\xE0\xA8\xA2\xA5\xE2", "Ren\xE9", "Ren\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
#ifdef _WIN32
    if (std::string(c.locale) != "C") continue;  // the console's code page, not a locale
#endif
    // LC_ALL overrides LANG and the other LC variables, so the result does not depend on the
    // settings of whoever runs the test. The tool must be run while this object lives.
    testutil::ScopedEnv locale("LC_ALL", c.locale);
    const std::string list = Tool({"list", Area()}).output;
    const std::string threads = Tool({"threads", Area()}).output;
    for (size_t i = 0; i < c.from.size(); ++i) {
      // In a newly made area the uid equals the message number, so the line of list starts with
      // the same figure twice. The text after the name makes sure that the name ends where it
      // should.
      const std::string uid = std::to_string(i + 1);
      EXPECT_NE(list.find(uid + "\t" + uid + "\t" + c.from[i] + "\tAll\t"), std::string::npos)
          << list;
      EXPECT_NE(threads.find(uid + " " + c.from[i] + " -> All"), std::string::npos) << threads;
    }
  }
}

TEST(CharsetTest, BytesAreDecodedFromTheNamedSetOrLatin1) {
  struct Case {
    const char* name;
    std::string bytes, charset, utf8;
  };
  // The set's name is matched without regard to case, as +7_fido shows. One invalid sequence sends
  // the whole string to Latin-1: in E9 C3 both bytes are converted, giving C3 A9 C3 83.
  const Case cases[] = {
      {"CP866", "\x80\xAF\xE0\xF1", "CP866", "\xD0\x90\xD0\xBF\xD1\x80\xD1\x91"},
      {"+7_FIDO is CP866", "\x80", "+7_fido", "\xD0\x90"},
      {"CP437", "\x82\xB3\xE1", "IBMPC", "\xC3\xA9\xE2\x94\x82\xC3\x9F"},
      {"valid UTF-8 stays", "\xC3\xA9", "UTF-8", "\xC3\xA9"},
      {"invalid UTF-8 is Latin-1", "\xE9x", "UTF-8", "\xC3\xA9x"},
      {"no set, valid UTF-8 stays", "\xC3\xA9", "", "\xC3\xA9"},
      {"no set, not UTF-8 is Latin-1", "\xE9\xC3", "", "\xC3\xA9\xC3\x83"},
      {"unknown set is Latin-1", "\xFF", "KOI8-Q", "\xC3\xBF"},
  };
  for (const Case& c : cases) EXPECT_EQ(areatool::ToUtf8(c.bytes, c.charset), c.utf8) << c.name;
  // The literal is split because a hex escape takes in all hex digits that follow: \x01C would be
  // the one byte 1C. Of "CP866 2" only the name is returned, without the number after it.
  EXPECT_EQ(areatool::CharsetOf("\x01MSGID: 1\x01"
                                "CHRS: CP866 2\x01REPLY: x"),
            "CP866");
  EXPECT_EQ(areatool::CharsetOf("\x01MSGID: 1"), "");
}

}  // namespace
