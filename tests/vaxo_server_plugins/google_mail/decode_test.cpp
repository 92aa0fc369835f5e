// Message body decoding: the lenient base64url decoding of one value and decode_email_body on
// Gmail answers of format "full" and "raw" and on drafts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/google_mail/helper/common.h"

namespace {

using vaxo_core::Json;
using vaxo_server_plugins::google_mail::helper::decode_base64url_text;
using vaxo_server_plugins::google_mail::helper::decode_email_body;

std::string b64url(const std::string& bytes) { return vaxo_core::base64url_encode(bytes, true); }

TEST(GoogleMailDecodeTest, OneValue) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"padded", "SGVsbG8=", "Hello"},
      {"two pads", "SGk=", "Hi"},
      {"no pads needed", "SGVsbG8h", "Hello!"},
      {"empty", "", ""},
      {"url-safe digits", b64url("\xc3\xbf\xef\xbf\xbe?"), "\xc3\xbf\xef\xbf\xbe?"},
      {"standard digits too", "w7/vv74/", "\xc3\xbf\xef\xbf\xbe?"},
      {"other characters skipped", "SGVs\nbG8=\r\n", "Hello"},
      {"ends at the first padded group", "SGk=IGlnbm9yZWQ=", "Hi"},
      {"pads before two digits ignored", "S=Gk=", "Hi"},
      {"missing pads", "SGVsbG8", std::nullopt},
      {"missing two pads", "SGk", std::nullopt},
      {"one digit over", "SGVsbG8hS", std::nullopt},
      {"not UTF-8 (ISO-8859-1)", b64url("Gr\xfc\xdf" "e"), std::nullopt},
      {"byte outside ASCII", "SGVsbG8=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url_text(c.text), c.decoded) << c.name;
}

// A format "full" message: an alternative part with a nested text part, an ISO-8859-1 part, an
// attachment, and a top-level "data" and a list of lists that are not decoded.
Json full_message() {
  return Json{
      {"id", "18c"},
      {"labelIds", {"INBOX", "UNREAD"}},
      {"data", b64url("top")},
      {"payload",
       {{"mimeType", "multipart/mixed"},
        {"body", {{"size", 0}}},
        {"parts",
         {{{"mimeType", "multipart/alternative"},
           {"body", {{"size", 0}}},
           {"parts",
            {{{"mimeType", "text/plain"}, {"body", {{"size", 6}, {"data", b64url("Grüße")}}}},
             {{"mimeType", "text/html"}, {"body", {{"size", 9}, {"data", b64url("<b>x</b>")}}}}}}},
          {{"mimeType", "text/plain"}, {"body", {{"size", 5}, {"data", b64url("Gr\xfc\xdf" "e")}}}},
          {{"mimeType", "application/pdf"},
           {"filename", "a.pdf"},
           {"body", {{"attachmentId", "ANGjdJ8"}, {"size", 52000}}}}}},
        {"extra", Json::array({Json::array({Json{{"body", {{"data", b64url("inner")}}}}})})}}},
  };
}

TEST(GoogleMailDecodeTest, FullMessage) {
  const Json message = full_message();
  const Json before = message;
  Json decoded = decode_email_body(message);
  EXPECT_EQ(message, before);  // the argument is left as it was

  const auto& parts = decoded["payload"]["parts"];
  EXPECT_EQ(parts[0]["parts"][0]["body"]["data"], "Grüße");
  EXPECT_EQ(parts[0]["parts"][1]["body"]["data"], "<b>x</b>");
  EXPECT_EQ(parts[0]["parts"][1]["body"]["size"], 9);
  EXPECT_EQ(parts[1]["body"]["data"], message["payload"]["parts"][1]["body"]["data"]);  // not UTF-8: kept
  EXPECT_EQ(parts[2], message["payload"]["parts"][2]);
  EXPECT_EQ(decoded["data"], message["data"]);                                // "data" outside "body"
  EXPECT_EQ(decoded["payload"]["extra"], message["payload"]["extra"]);        // list of lists not walked
  EXPECT_EQ(decoded["labelIds"], message["labelIds"]);

  // Same keys in the same order everywhere.
  std::string keys_before, keys_after;
  for (const auto& [k, v] : message.items()) keys_before += k + ",";
  for (const auto& [k, v] : decoded.items()) keys_after += k + ",";
  EXPECT_EQ(keys_after, keys_before);

  // Decoding again tries the decoded texts again; text that is no base64url stays as it is.
  EXPECT_EQ(decode_email_body(decoded)["payload"]["parts"][0]["parts"][1]["body"]["data"], "<b>x</b>");
}

TEST(GoogleMailDecodeTest, RawMessagesAndDrafts) {
  const std::string mime = "MIME-Version: 1.0\nSubject: Hi\n\nBody ✓\n";
  Json answer = {{"id", "1"}, {"raw", b64url(mime)}};
  EXPECT_EQ(decode_email_body(answer)["raw"], mime);

  Json unpadded = {{"raw", vaxo_core::base64url_encode("Hello", false)}};
  EXPECT_EQ(decode_email_body(unpadded), unpadded);

  Json draft = {{"id", "r-1"}, {"message", {{"id", "m"}, {"raw", b64url(mime)}}}};
  EXPECT_EQ(decode_email_body(draft)["message"]["raw"], mime);

  Json not_text = {{"raw", nullptr}, {"body", {{"data", 5}}}, {"list", {1, "x", nullptr}}};
  EXPECT_EQ(decode_email_body(not_text), not_text);

  Json threads = {{"messages", {{{"raw", b64url("one")}}, {{"raw", b64url("two")}}}}};
  EXPECT_EQ(decode_email_body(threads)["messages"][1]["raw"], "two");
}

}  // namespace
