/*
 * Checks how the dashboard settings file is written and read back, and how strings are escaped for
 * JSON. The file tests first pin the exact encoded text, then send settings through save and load,
 * then feed handwritten texts to the loader. Loads go through a real file in a TempRoot, so each
 * test works in a directory of its own. Whole DashboardConfig values are compared, so a field that
 * should have kept its default is checked together with those that were set.
 */
#include "ops/dashboard_config.hpp"

#include <gtest/gtest.h>

#include "commands/temp_root.hpp"
#include "util/json_text.hpp"

namespace tc {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DashboardConfig and outside the unnamed one below. The brackets make empty strings and trailing
// blanks visible in a failure message.
void PrintTo(const DashboardConfig& c, std::ostream* os) {
  *os << "{" << c.Enabled << ", [" << c.APIUrl << "], [" << c.APIKey << "], [" << c.InstanceID
      << "]}";
}

namespace {

using testing::TempRoot;

// The three strings share a type, so swapping two of them at a call still compiles; the order is
// URL, key, instance.
DashboardConfig config(bool enabled, std::string url, std::string key, std::string id) {
  return DashboardConfig{enabled, std::move(url), std::move(key), std::move(id)};
}

TEST(DashboardFile, EncodesIndentedWithSafeEscapes) {
  EXPECT_EQ(encodeDashboardFile(
                config(true, "https://d.test/a?x=1&y=<z>", "s3cr\"t\\", "edge\u2028one\u2029\n")),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"api_url\": \"https://d.test/a?x=1\\u0026y=\\u003cz\\u003e\",\n"
            "  \"api_key\": \"s3cr\\\"t\\\\\",\n"
            "  \"instance_id\": \"edge\\u2028one\\u2029\\n\"\n"
            "}");
  // Default settings still write all four members, with empty strings rather than left out.
  EXPECT_EQ(encodeDashboardFile(DashboardConfig{}),
            "{\n  \"enabled\": false,\n  \"api_url\": \"\",\n  \"api_key\": \"\",\n"
            "  \"instance_id\": \"\"\n}");
}

TEST(DashboardFile, SavedFileReadsBackTheSameSettings) {
  const TempRoot root;
  const std::string path = root.path() + "/dashboard.json";
  // Mixes characters the encoder escapes with plain multi-byte text, so an escape that the decoder
  // fails to undo shows up as a difference.
  const DashboardConfig written =
      config(true, "https://d.test/?a=1&b=2", "k<>&\t\x01", "ünï\u2028cødé 🌐");
  // An empty result means the save succeeded; without that there is nothing to load, so the test
  // stops here.
  ASSERT_EQ(saveDashboardConfig(path, written), "");
  EXPECT_EQ(loadDashboardConfig(path), written);
}

TEST(DashboardFile, DecoderRules) {
  const TempRoot root;
  const std::string path = root.path() + "/dashboard.json";
  struct Case {
    std::string text;
    DashboardConfig expected;
  };
  // In the malformed texts a valid "enabled":true often comes before the error, yet defaults are
  // expected: nothing may be applied until the whole text has parsed. A wrong type is milder. With
  // "enabled":true followed by "enabled":1, the number is passed over and the earlier true stays.
  // In the last case 1e999 exceeds a double and the arrays nest deeply, but both sit under unknown
  // keys and do not stop enabled from being taken.
  const Case cases[] = {
      {R"({"enabled":true,"api_url":"u","api_key":"k","instance_id":"i"})",
       config(true, "u", "k", "i")},
      // Keys match up to letter case; unknown keys and nested members are ignored.
      {R"({"ENABLED":true,"Api_Url":"u","API_KEY":"k","Instance_ID":"i","extra":{"api_url":"x"}})",
       config(true, "u", "k", "i")},
      {R"({"apiurl":"u","api-key":"k","instance_id ":"i","enabled ":true})", DashboardConfig{}},
      // A long s folds to S, so it matches "s" regardless of case.
      {"{\"in\xC5\xBFtance_id\":\"i\"}", config(false, "", "", "i")},
      // Members apply in document order: the last one naming a field wins.
      {R"({"api_url":"a","API_URL":"b"})", config(false, "b", "", "")},
      {R"({"API_URL":"b","api_url":"a"})", config(false, "a", "", "")},
      {R"({"api_url":"a","API_URL":"b","api_url":"c"})", config(false, "c", "", "")},
      // A value of the wrong type leaves its field alone; the others are still taken.
      {R"({"enabled":"true","api_url":7,"api_key":["k"],"instance_id":"i"})",
       config(false, "", "", "i")},
      {R"({"enabled":true,"api_url":"u","enabled":1,"api_url":null,"api_key":{"a":"b"}})",
       config(true, "u", "", "")},
      {R"({"enabled":false,"instance_id":"\u00e9\ud83c\udf10\u0026"})",
       config(false, "", "", "é🌐&")},
      // Bytes that are not UTF-8 become U+FFFD.
      {"{\"api_key\":\"a\xFF"
       "b\"}",
       config(false, "",
              "a\xEF\xBF\xBD"
              "b",
              "")},
      {" \n{\"enabled\":true}\n\n", config(true, "", "", "")},
      // Anything but a whole, well-formed object changes nothing.
      {"", DashboardConfig{}},
      {"null", DashboardConfig{}},
      {R"(["enabled",true])", DashboardConfig{}},
      {R"("enabled")", DashboardConfig{}},
      {R"({"enabled":true,"api_url":"u"} x)", DashboardConfig{}},
      {R"({"enabled":true,"api_url":"u",})", DashboardConfig{}},
      {R"({"enabled":true,"api_url":"u")", DashboardConfig{}},
      {R"({"enabled":true /* on */})", DashboardConfig{}},
      {R"({"enabled":True})", DashboardConfig{}},
      {"{\"enabled\":true,\"api_url\":\"a\nb\"}", DashboardConfig{}},
      {R"({"enabled":true,"n":1e999,"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       config(true, "", "", "")},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so nothing of the previous text is left to influence the
    // load.
    TempRoot::write(path, c.text);
    EXPECT_EQ(loadDashboardConfig(path), c.expected) << "file: " << c.text;
  }
  // A file that does not exist gives the same defaults as a malformed one.
  EXPECT_EQ(loadDashboardConfig(root.path() + "/missing.json"), DashboardConfig{});
}

TEST(JsonText, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text/ä🌐", "\"plain text/ä🌐\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      // Each byte outside well-formed UTF-8 becomes one replacement character.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves what was there
    // alone.
    std::string out = "prefix:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace tc
