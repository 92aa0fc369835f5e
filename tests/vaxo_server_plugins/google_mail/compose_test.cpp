// Outgoing mail composition: messages built by set_email_message, serialised and parsed back
// with GMime; recipient lists; refused line breaks; the MIME type table.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/google_mail/utils/email.h"
#include "vaxo_server_plugins/google_mail/utils/mime_types.h"
#include "vaxo_web/form.h"

namespace {

namespace mail = vaxo_server_plugins::google_mail::utils;
using vaxo_server_plugins::handler::InputFile;

// A message parsed back from its bytes.
class Parsed {
 public:
  // The memory stream takes a copy of the bytes, so a temporary string may be passed in. The
  // parser and the stream are released here, and only the message is kept.
  explicit Parsed(const std::string& bytes) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message_ = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    if (message_) g_object_unref(message_);
  }
  // The object owns one reference to the message, and a copied pointer would be released twice.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  bool ok() const { return message_ != nullptr; }
  // Borrowed from the message: callers must not unref it or use it after this object is gone. Call
  // it only when ok() holds, and the same goes for header().
  GMimeObject* body() const { return g_mime_message_get_mime_part(message_); }
  // A top-level header, decoded; nothing when absent.
  std::optional<std::string> header(const char* name) const {
    // GMime may keep a content header on the body part instead of on the message, so the part is
    // asked second. The decoded text is allocated by GLib and must be copied out before g_free.
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message_), name);
    if (!value) value = g_mime_object_get_header(body(), name);
    if (!value) return std::nullopt;
    char* decoded = g_mime_utils_header_decode_text(nullptr, value);
    std::string out = decoded;
    g_free(decoded);
    return out;
  }

 private:
  GMimeMessage* message_ = nullptr;
};

// Media type and subtype only; parameters such as charset are left out and are checked separately.
std::string content_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return std::string(g_mime_content_type_get_media_type(type)) + "/" + g_mime_content_type_get_media_subtype(type);
}

// The decoded content of a leaf part.
std::string content_of(GMimeObject* object) {
  // The object must be a leaf, as a multipart has no content of its own. Writing the wrapper to a
  // stream undoes the transfer encoding, so base64 parts come out as their original bytes.
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
  GByteArray* bytes = g_byte_array_new();
  GMimeStream* out = g_mime_stream_mem_new_with_byte_array(bytes);
  // The stream must not own the array, because the array is read below and released on its own at
  // the end.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(out), FALSE);
  g_mime_data_wrapper_write_to_stream(wrapper, out);
  // Built with an explicit length, so NUL bytes in the content are kept.
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  g_byte_array_unref(bytes);
  return text;
}

// Names of the top-level header fields, in order.
std::vector<std::string> header_names(const std::string& bytes) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // A line that begins with its own line feed is the blank line after the headers, where the scan
  // stops. This relies on LF line ends; with CRLF the blank line would begin with a carriage
  // return.
  while (at < bytes.size() && bytes[at] != '\n') {
    auto end = bytes.find('\n', at);
    std::string line = bytes.substr(at, end - at);
    // A line that begins with a space or tab continues a folded header and gives no name of its
    // own.
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    at = end + 1;
  }
  return names;
}

// The text before the first blank line, without the line feed that ends the last header.
std::string header_block(const std::string& bytes) { return bytes.substr(0, bytes.find("\n\n")); }

// The length is passed because the text has a NUL after its first 8 bytes, where a plain C string
// would end: 8 + 4 control and high bytes + 7 + 2 + 5 = 26. The CR LF inside shows whether line
// ends in an attachment survive unchanged.
const std::string kBinary("%PDF-1.4\0\xff\xfe\x01 binary\r\n tail", 26);

TEST(GoogleMailComposeTest, SinglePartMessage) {
  // No list and an empty list must both give a single-part message.
  for (const auto& attachments :
       {std::optional<std::vector<InputFile>>{}, std::optional<std::vector<InputFile>>{std::vector<InputFile>{}}}) {
    auto message = mail::set_email_message({.mail_to = "a@example.com, b@example.org",
                                            .mail_from = "me",
                                            .mail_subject = "Hello",
                                            .mail_body = "<p>Hello</p>",
                                            .mail_attachments = attachments});
    std::string bytes = message.as_bytes();
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    // Cc and Bcc were not given, yet their headers are written. The order is part of what is
    // checked.
    EXPECT_EQ(header_names(bytes), (std::vector<std::string>{"MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                                             "To", "From", "Subject", "Cc", "Bcc"}));
    Parsed parsed(bytes);
    ASSERT_TRUE(parsed.ok());
    ASSERT_FALSE(GMIME_IS_MULTIPART(parsed.body()));
    EXPECT_EQ(content_type(parsed.body()), "text/html");
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(parsed.body(), "charset"), "utf-8");
    // The composer puts a line feed before and after the body text.
    EXPECT_EQ(content_of(parsed.body()), "\n<p>Hello</p>\n");
    EXPECT_EQ(parsed.header("To"), "a@example.com, b@example.org");
    EXPECT_EQ(parsed.header("From"), "me");
    EXPECT_EQ(parsed.header("Cc"), "");
    EXPECT_EQ(parsed.header("Bcc"), "");
  }
}

TEST(GoogleMailComposeTest, EmptyFieldsStillWriteTheirHeaders) {
  auto message = mail::set_email_message({});
  std::string bytes = message.as_bytes();
  EXPECT_EQ(header_names(bytes), (std::vector<std::string>{"MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                                           "To", "From", "Subject", "Cc", "Bcc"}));
  // Each on a line of its own: an empty value never runs into the next header.
  EXPECT_NE(header_block(bytes).find("\nTo: \nFrom: \nSubject: \nCc: \nBcc: "), std::string::npos) << bytes;
  Parsed parsed(bytes);
  ASSERT_TRUE(parsed.ok());
  // With an empty body only the two line feeds around it remain.
  EXPECT_EQ(content_of(parsed.body()), "\n\n");
}

// The suffix is matched without regard to case, and logs.tar.gz gets the type of the archive
// inside, not that of the compression. A missing or unknown suffix falls back to
// application/octet-stream.
TEST(GoogleMailComposeTest, AttachmentsTypedByFileName) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"PHOTO.JPG", "image/jpeg"},
      {"logs.tar.gz", "application/x-tar"},
      {"notes", "application/octet-stream"},
      {"data.nosuchsuffix", "application/octet-stream"},
      {"my report (v2).pdf", "application/pdf"},
  };
  std::vector<InputFile> files;
  // Each file's content ends with its own name, so parts that were swapped or repeated would fail
  // the content check below.
  for (const auto& c : cases) files.push_back(InputFile::from_bytes(kBinary + c.name, c.name));

  auto message = mail::set_email_message(
      {.mail_to = "a@example.com", .mail_from = "me", .mail_body = "Hi", .mail_attachments = files});
  ASSERT_TRUE(message.is_multipart());
  std::string bytes = message.as_bytes();
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  // Content-Transfer-Encoding is not at the top level here, unlike in a single-part message; the
  // encoding is checked on the parts instead.
  EXPECT_EQ(header_names(bytes),
            (std::vector<std::string>{"MIME-Version", "Content-Type", "To", "From", "Subject", "Cc", "Bcc"}));
  EXPECT_NE(bytes.find("Content-Disposition: attachment; filename=\"report.pdf\"\n"), std::string::npos);
  EXPECT_NE(bytes.find("Content-Disposition: attachment; filename=\"PHOTO.JPG\"\n"), std::string::npos);

  Parsed parsed(bytes);
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(GMIME_IS_MULTIPART(parsed.body()));
  EXPECT_EQ(content_type(parsed.body()), "multipart/mixed");
  auto* multipart = GMIME_MULTIPART(parsed.body());
  // The body is always part 0, so attachment i of the table is part i + 1.
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 1 + static_cast<int>(std::size(cases)));
  GMimeObject* body = g_mime_multipart_get_part(multipart, 0);
  EXPECT_EQ(content_type(body), "text/html");
  EXPECT_EQ(content_of(body), "\nHi\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    GMimeObject* part = g_mime_multipart_get_part(multipart, static_cast<int>(i + 1));
    EXPECT_EQ(content_type(part), cases[i].type);
    EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_BASE64);
    EXPECT_STREQ(g_mime_object_get_disposition(part), "attachment");
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), cases[i].name);
    EXPECT_EQ(content_of(part), kBinary + cases[i].name);
  }
}

TEST(GoogleMailComposeTest, SpooledUploadIsStreamedFromItsFile) {
  std::string payload(300000, '\0');
  // The bytes run 0, 7, 14 and so on, wrapping at 251: index 36 gives 252 % 251 = 1. The pattern
  // repeats only every 251 bytes, so a block lost or read twice is likely to show. A 13 is
  // followed by 20, never by 10, so the payload cannot contain the CR LF that starts a boundary.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + payload +
                     "\r\n--b--\r\n";
  vaxo_web::FormOptions options;
  // A threshold of 0 sends the upload to a file on disk; the assertion on in_memory() below makes
  // sure that this path is the one tested.
  options.spool_threshold = 0;
  auto parsed_form = vaxo_web::parse_multipart(form, "b", options);
  InputFile spooled(parsed_form.files.at(0).second);
  ASSERT_FALSE(spooled.in_memory());

  auto message = mail::set_email_message({.mail_attachments = std::vector<InputFile>{spooled}});
  std::string first = message.as_bytes();
  EXPECT_EQ(message.as_bytes(), first);  // written again from the start of the file
  // as_raw must give the same bytes again, so it too has to read the file from its start.
  EXPECT_EQ(message.as_raw(), vaxo_core::base64url_encode(first, true));
  Parsed parsed(first);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(content_of(g_mime_multipart_get_part(GMIME_MULTIPART(parsed.body()), 1)), payload);
}

TEST(GoogleMailComposeTest, UnreadableUploadFailsTheComposition) {
  std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"gone.pdf\"\r\n\r\nabc\r\n--b--\r\n";
  vaxo_web::FormOptions options;
  options.spool_threshold = 0;
  auto parsed_form = vaxo_web::parse_multipart(form, "b", options);
  InputFile gone(parsed_form.files.at(0).second);
  // The upload object still names its file, but the file is gone. The error is expected from
  // set_email_message itself, not later when the message is serialised.
  std::filesystem::remove(gone.spooled_path());
  EXPECT_THROW(mail::set_email_message({.mail_attachments = std::vector<InputFile>{gone}}), std::runtime_error);
}

// The two reply headers are added after the usual ones, In-Reply-To before References.
TEST(GoogleMailComposeTest, ReplyHeadersFollowBcc) {
  auto message = mail::set_email_message({.mail_to = "a@example.com",
                                          .mail_from = "me",
                                          .mail_subject = "Re: plans",
                                          .in_reply_to = "<CAB1=x@mail.gmail.com>",
                                          .references = "<first@x.com> <CAB1=x@mail.gmail.com>"});
  std::string bytes = message.as_bytes();
  EXPECT_EQ(header_names(bytes), (std::vector<std::string>{"MIME-Version", "Content-Type", "Content-Transfer-Encoding",
                                                           "To", "From", "Subject", "Cc", "Bcc", "In-Reply-To",
                                                           "References"}));
  Parsed parsed(bytes);
  EXPECT_EQ(parsed.header("In-Reply-To"), "<CAB1=x@mail.gmail.com>");
  EXPECT_EQ(parsed.header("References"), "<first@x.com> <CAB1=x@mail.gmail.com>");

  // A value that is not a message id in angle brackets is still written as given.
  auto loose = mail::set_email_message({.in_reply_to = "abc@x.com", .references = "abc@x.com"});
  Parsed loose_parsed(loose.as_bytes());
  EXPECT_EQ(loose_parsed.header("In-Reply-To"), "abc@x.com");

  // For reply headers, absent and empty both mean that no header is written, so Bcc stays last. Cc
  // and Bcc differ: they are written even when empty.
  for (const auto& empty : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto none = mail::set_email_message({.in_reply_to = empty, .references = empty});
    auto names = header_names(none.as_bytes());
    EXPECT_EQ(names.back(), "Bcc");
  }
}

TEST(GoogleMailComposeTest, NonAsciiHeadersAndBody) {
  const std::string subject = "Grüße aus Köln – 東京";
  const std::string body = "<p>Ünïcödé body ✓</p>";
  auto message = mail::set_email_message({.mail_to = "a@example.com",
                                          .mail_from = "Jürgen Groß <j@example.com>",
                                          .mail_subject = subject,
                                          .mail_body = body,
                                          .mail_attachments = std::vector<InputFile>{
                                              InputFile::from_bytes("x", "Prüfung \"final\".pdf")}});
  std::string bytes = message.as_bytes();
  std::string headers = header_block(bytes);
  // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char c : headers) ASSERT_LT(c, 0x80) << headers;  // encoded words only
  EXPECT_NE(headers.find("Subject: =?"), std::string::npos);

  Parsed parsed(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.header("Subject"), subject);
  EXPECT_EQ(parsed.header("From"), "Jürgen Groß <j@example.com>");
  auto* multipart = GMIME_MULTIPART(parsed.body());
  GMimeObject* html = g_mime_multipart_get_part(multipart, 0);
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(html, "charset"), "utf-8");
  EXPECT_EQ(content_of(html), "\n" + body + "\n");
  GMimeObject* file = g_mime_multipart_get_part(multipart, 1);
  // The quotes inside the file name must survive along with the umlaut, and the .pdf suffix must
  // still be found, as the type check below shows.
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(file)), "Prüfung \"final\".pdf");
  EXPECT_EQ(content_type(file), "application/pdf");
}

TEST(GoogleMailComposeTest, RawIsPaddedUrlSafeBase64OfTheBytes) {
  // Bodies of three lengths in a row give serialised sizes of every remainder modulo 3.
  bool padded = false;
  for (std::string body : {"a", "ab", "abc"}) {
    auto message = mail::set_email_message(
        {.mail_subject = "?>?>", .mail_body = body + "\xff\xfe", .mail_attachments = std::vector<InputFile>{
                                                                     InputFile::from_bytes("\xfb\xff\xbf", "x.bin")}});
    std::string bytes = message.as_bytes();
    std::string raw = message.as_raw();
    EXPECT_EQ(raw.size() % 4, 0u);
    // The URL-safe alphabet uses - and _ in place of + and /, and the text is one line without
    // breaks.
    EXPECT_EQ(raw.find_first_of("+/\n"), std::string::npos);
    EXPECT_EQ(vaxo_core::base64url_decode(raw), bytes);
    EXPECT_EQ(raw, vaxo_core::base64url_encode(bytes, true));
    // Base64 needs = only when the size is not a multiple of 3, so padding is not expected of
    // every message, just of at least one of the three.
    padded = padded || raw.back() == '=';
  }
  EXPECT_TRUE(padded);
}

TEST(GoogleMailComposeTest, ComposesOnManyThreadsAtOnce) {
  // Route handlers compose on several worker threads; GMime's charset tables are shared.
  std::vector<std::thread> threads;
  // The threads only count failures, and the total is checked after the join. The count is atomic
  // because all four threads may raise it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 40; ++i) {
        // The subject is unique to the thread and round, so text mixed up between two messages
        // composed at the same time would be seen.
        std::string subject = "Grüße " + std::to_string(t) + "-" + std::to_string(i);
        auto message = mail::set_email_message(
            {.mail_to = "a@example.com",
             .mail_from = "Jürgen <j@example.com>",
             .mail_subject = subject,
             .mail_body = "Ünïcödé",
             .mail_attachments = std::vector<InputFile>{InputFile::from_bytes(kBinary, "Prüfung.pdf")}});
        Parsed parsed(message.as_bytes());
        // ok() is tested first because header() reads the message without a null check.
        if (!parsed.ok() || parsed.header("Subject") != subject) ++failures;
      }
    });
  }
  // The lambdas hold a reference to the local counter, so the threads must end before it is read
  // and before the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Written unchanged, "Hi\nBcc: ..." would end the subject line and begin a header of its own. LF
// alone, CR alone and both together are refused, in attachment names as well as in header fields,
// and composition throws instead of stripping them.
TEST(GoogleMailComposeTest, LineBreaksInHeaderValuesAreRefused) {
  using Fields = mail::EmailMessageFields;
  const struct {
    const char* name;
    Fields fields;
  } cases[] = {
      {"subject LF", Fields{.mail_subject = "Hi\nBcc: victim@example.com"}},
      {"subject CR", Fields{.mail_subject = "Hi\rBcc: victim@example.com"}},
      {"sender", Fields{.mail_from = "me\r\nBcc: victim@example.com"}},
      {"in-reply-to", Fields{.in_reply_to = "<a@x>\nX-Evil: 1"}},
      {"references", Fields{.references = "<a@x>\r\nX-Evil: 1"}},
      {"file name", Fields{.mail_attachments = std::vector<InputFile>{InputFile::from_bytes("x", "a\r\nX-Evil: 1.pdf")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(mail::set_email_message(c.fields), std::invalid_argument);
  }
}

TEST(GoogleMailComposeTest, RecipientListToHeaderText) {
  using List = std::optional<std::vector<std::string>>;
  // Addresses are joined with a comma and a space. An empty list and an absent one both give empty
  // text, which the composer accepts for a recipient header.
  EXPECT_EQ(mail::convert_email_to_str(List{{"a@example.com", "b.c+d@mail.example.org"}}),
            "a@example.com, b.c+d@mail.example.org");
  EXPECT_EQ(mail::convert_email_to_str(List{std::vector<std::string>{}}), "");
  EXPECT_EQ(mail::convert_email_to_str(List{}), "");

  // In turn: no @ sign, a leading space that is not trimmed, a last label of one letter, and a
  // line break after a valid address.
  for (const std::string bad : {"not-an-address", " a@example.com", "a@example.c", "a@example.com\r\nBcc: x@y.com"}) {
    try {
      // The bad address stands second, after a good one: one bad entry refuses the whole list, and
      // the error text quotes that entry unchanged.
      mail::convert_email_to_str(List{{"ok@example.com", bad}});
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid email address: " + bad);
    }
  }
}

// A single-part message has no container to add files to, so attaching throws instead of
// converting it.
TEST(GoogleMailComposeTest, AttachingNeedsAMultipartMessage) {
  auto single = mail::set_email_message({});
  EXPECT_THROW(mail::_attach_files_to_message(single, std::vector<InputFile>{InputFile::from_bytes("x", "a.txt")}),
               std::invalid_argument);

  auto multi = mail::set_email_message({.mail_attachments = std::vector<InputFile>{InputFile::from_bytes("1", "a.txt")}});
  // An absent list is accepted and adds nothing. The next call appends, so the three parts are the
  // body, a.txt and b.csv, and index 2 is the file added last.
  mail::_attach_files_to_message(multi, std::nullopt);
  mail::_attach_files_to_message(multi, std::vector<InputFile>{InputFile::from_bytes("2", "b.csv")});
  Parsed parsed(multi.as_bytes());
  auto* multipart = GMIME_MULTIPART(parsed.body());
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 3);
  EXPECT_EQ(content_type(g_mime_multipart_get_part(multipart, 2)), "text/csv");
}

// A compression suffix is set aside and the one before it decides: dump.sql.xz is typed by .sql,
// while archive.gz has nothing left and gives no type. A dot in a directory name or at the start
// of a file name does not begin a suffix. No type is returned as nullopt here; the octet-stream
// fallback seen on attachments is not part of guess_type.
TEST(GoogleMailMimeTypesTest, TypesBySuffixAndSuffixesByType) {
  const struct {
    const char* name;
    std::optional<std::string> type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"PHOTO.JPG", "image/jpeg"},
      {"logs.tar.gz", "application/x-tar"},
      {"LOGS.TAR.GZ", "application/x-tar"},
      {"dump.sql.xz", "application/sql"},
      {"archive.gz", std::nullopt},
      {"dir.v2/README", std::nullopt},
      {".profile", std::nullopt},
      {"file.nosuchsuffix", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::guess_type(c.name), c.type) << c.name;

  // The suffix comes back with its dot, and the type is matched without regard to case.
  EXPECT_EQ(mail::guess_extension("application/pdf"), ".pdf");
  EXPECT_EQ(mail::guess_extension("IMAGE/PNG"), ".png");
  EXPECT_EQ(mail::guess_extension("application/x-no-such-type"), std::nullopt);
}

}  // namespace
