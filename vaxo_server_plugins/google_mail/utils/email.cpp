#include "vaxo_server_plugins/google_mail/utils/email.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <gmime/gmime.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "vaxo_core/crypto.h"
#include "vaxo_server_plugins/google_mail/utils/mime_types.h"
#include "vaxo_server_plugins/utils/email.h"

namespace vaxo_server_plugins::google_mail::utils {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";
constexpr std::size_t kReadChunk = 64 * 1024;

void ensure_libraries() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GObject references held for the length of a scope.
template <typename T>
struct Ref {
  T* ptr;
  explicit Ref(T* p) : ptr(p) {}
  ~Ref() {
    if (ptr) g_object_unref(ptr);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* release() {
    T* p = ptr;
    ptr = nullptr;
    return p;
  }
};

struct GFreeString {
  char* ptr;
  explicit GFreeString(char* p) : ptr(p) {}
  ~GFreeString() { g_free(ptr); }
  GFreeString(const GFreeString&) = delete;
  GFreeString& operator=(const GFreeString&) = delete;
};

bool has_line_break(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

void refuse_line_break(std::string_view name, std::string_view value) {
  if (has_line_break(value))
    throw std::invalid_argument("Header value of " + std::string(name) + " must not contain CR or LF");
}

void refuse_file_name_line_breaks(const std::optional<std::vector<handler::InputFile>>& attachments) {
  if (!attachments) return;
  for (const auto& file : *attachments)
    if (has_line_break(file.filename)) throw std::invalid_argument("Attachment file name must not contain CR or LF");
}

GMimeHeader* last_header(GMimeObject* object) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  return g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
}

// Sets the header's raw value to GMime's unstructured form of `value`: RFC 2047 words (UTF-8)
// for non-ASCII text, folded, ending in a line feed.
void format_unstructured(GMimeHeader* header, const std::string& value) {
  GFreeString raw(g_mime_header_format_default(header, nullptr, value.c_str(), "utf-8"));
  g_mime_header_set_raw_value(header, raw.ptr);
}

// A header whose value GMime writes as free text (Subject, In-Reply-To, References). GMime reads
// In-Reply-To and References as message-id lists and would drop a value that is not one; the
// caller's text is kept as given.
void append_text_header(GMimeObject* object, const char* name, const std::string& value) {
  g_mime_object_append_header(object, name, value.c_str(), "utf-8");
  format_unstructured(last_header(object), value);
}

// An address header (To, From, Cc, Bcc), laid out by GMime's address formatter. That formatter
// writes nothing at all, not even the line end, for an empty value or one it cannot read as
// addresses; such a value is written as free text instead.
void append_address_header(GMimeObject* object, const char* name, const std::string& value) {
  g_mime_object_append_header(object, name, value.c_str(), "utf-8");
  GMimeHeader* header = last_header(object);
  const char* raw = g_mime_header_get_raw_value(header);
  std::string_view formatted = raw ? raw : "";
  bool written = !formatted.empty() && formatted.back() == '\n' &&
                 formatted.find_first_not_of(" \t\n") != std::string_view::npos;
  if (!written) format_unstructured(header, value);
}

GMimeDataWrapper* wrap_stream(GMimeStream* stream) {
  GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_object_unref(stream);
  return wrapper;
}

// The upload's bytes as a GMime stream: a spooled upload is read from its file when the message
// is written; one held in memory is copied once.
GMimeStream* upload_stream(const handler::InputFile& file) {
  if (!file.in_memory()) {
    auto path = file.spooled_path();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error("Cannot read attachment " + file.filename + ": " + std::strerror(errno));
    return g_mime_stream_fs_new(fd);
  }
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(file.size));
  auto in = file.open();
  std::string chunk(kReadChunk, '\0');
  while (*in) {
    in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = in->gcount();
    if (got <= 0) break;
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(chunk.data()), static_cast<guint>(got));
  }
  if (in->bad()) {
    g_byte_array_unref(bytes);
    throw std::runtime_error("Cannot read attachment " + file.filename);
  }
  return g_mime_stream_mem_new_with_byte_array(bytes);
}

// GMime leaves a file name made of token characters unquoted (filename=report.pdf); the name
// goes between double quotes all the same, as mail clients commonly expect.
void quote_plain_file_name(GMimeObject* part, const std::string& name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(part);
  GMimeHeader* header = g_mime_header_list_get_header(list, "Content-Disposition");
  if (!header) return;
  const char* raw = g_mime_header_get_raw_value(header);
  if (!raw) return;
  std::string value = raw;
  const std::string bare = "filename=" + name + "\n";
  if (value.size() >= bare.size() && value.compare(value.size() - bare.size(), bare.size(), bare) == 0) {
    value.replace(value.size() - bare.size(), bare.size(), "filename=\"" + name + "\"\n");
    g_mime_header_set_raw_value(header, value.c_str());
  }
}

GMimeObject* attachment_part(const handler::InputFile& file) {
  std::string type = guess_type(file.filename).value_or(kOctetStream);
  auto slash = type.find('/');
  std::string main_type = slash == std::string::npos ? type : type.substr(0, slash);
  std::string sub_type = slash == std::string::npos ? "" : type.substr(slash + 1);

  Ref<GMimePart> part(g_mime_part_new_with_type(main_type.c_str(), sub_type.c_str()));
  Ref<GMimeDataWrapper> content(wrap_stream(upload_stream(file)));
  g_mime_part_set_content(part.ptr, content.ptr);
  g_mime_part_set_content_encoding(part.ptr, GMIME_CONTENT_ENCODING_BASE64);

  Ref<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.ptr, GMIME_DISPOSITION_ATTACHMENT);
  g_mime_content_disposition_set_parameter(disposition.ptr, "filename", file.filename.c_str());
  GMimeParam* param =
      g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(disposition.ptr), "filename");
  // Non-ASCII names as an RFC 2047 word inside the quotes.
  g_mime_param_set_charset(param, "utf-8");
  g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2047);
  g_mime_object_set_content_disposition(GMIME_OBJECT(part.ptr), disposition.ptr);
  quote_plain_file_name(GMIME_OBJECT(part.ptr), file.filename);
  return GMIME_OBJECT(part.release());
}

GMimeObject* html_part(const std::string& html) {
  Ref<GMimeTextPart> part(g_mime_text_part_new_with_subtype("html"));
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(html.data(), html.size());
  Ref<GMimeDataWrapper> content(wrap_stream(stream));
  g_mime_part_set_content(GMIME_PART(part.ptr), content.ptr);
  g_mime_text_part_set_charset(part.ptr, "utf-8");
  // 7bit when the text allows it (GMime answers "default" then), else quoted-printable or
  // base64, whichever is shorter; the header is written either way.
  GMimeContentEncoding encoding =
      g_mime_part_get_best_content_encoding(GMIME_PART(part.ptr), GMIME_ENCODING_CONSTRAINT_7BIT);
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) encoding = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(GMIME_PART(part.ptr), encoding);
  return GMIME_OBJECT(part.release());
}

// Bytes of content below `object`, to size the output buffer once.
std::size_t content_bytes(GMimeObject* object) {
  if (GMIME_IS_MULTIPART(object)) {
    std::size_t total = 0;
    auto* multipart = GMIME_MULTIPART(object);
    for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
      total += content_bytes(g_mime_multipart_get_part(multipart, i));
    return total;
  }
  if (!GMIME_IS_PART(object)) return 0;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content) return 0;
  gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Serialised size of the message: base64 grows content by 4/3 plus a line feed every 76
// characters; headers and boundaries take a few kilobytes at most.
std::size_t serialised_estimate(GMimeObject* object) {
  std::size_t content = content_bytes(object);
  return content / 57 * 78 + content / 3 + 8192;
}

// The serialised message in a byte array owned by the caller (g_byte_array_unref).
GByteArray* serialise(GMimeObject* object) {
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(serialised_estimate(object)));
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.ptr), FALSE);
  if (g_mime_object_write_to_stream(object, nullptr, stream.ptr) < 0) {
    g_byte_array_unref(bytes);
    throw std::runtime_error("The message could not be written: an attachment could not be read");
  }
  return bytes;
}

// A text of many megabytes is written into fresh pages of its own mapping; asking for huge pages
// there spares one page fault per 4 KiB (where transparent huge pages are enabled on request).
void back_with_huge_pages(std::string& text) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (text.capacity() < 4 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends `bytes` in padded URL-safe base64; only the last call may pass a length that is not a
// multiple of 3.
void append_base64url(std::string& out, const unsigned char* bytes, std::size_t len) {
  vaxo_core::base64url_append(out, std::string_view(reinterpret_cast<const char*>(bytes), len), true);
}

// A write-only GMime stream that encodes what the message writer gives it straight into Gmail's
// "raw" text, so the serialised message is never held whole beside its encoding.
struct RawSink {
  GMimeStream parent;
  std::string* out;
  unsigned char pending[3];
  std::size_t pending_len;
};
struct RawSinkClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(RawSink, raw_sink, GMIME_TYPE_STREAM)

ssize_t raw_sink_write(GMimeStream* stream, const char* buf, std::size_t len) {
  auto* sink = reinterpret_cast<RawSink*>(stream);
  const auto* in = reinterpret_cast<const unsigned char*>(buf);
  std::size_t left = len;
  try {
    if (sink->pending_len > 0) {
      while (sink->pending_len < 3 && left > 0) {
        sink->pending[sink->pending_len++] = *in++;
        --left;
      }
      if (sink->pending_len < 3) return static_cast<ssize_t>(len);
      append_base64url(*sink->out, sink->pending, 3);
      sink->pending_len = 0;
    }
    std::size_t whole = left / 3 * 3;
    append_base64url(*sink->out, in, whole);
    for (in += whole, left -= whole; left > 0; --left) sink->pending[sink->pending_len++] = *in++;
  } catch (...) {
    return -1;
  }
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

int raw_sink_nothing(GMimeStream*) { return 0; }
gboolean raw_sink_eos(GMimeStream*) { return FALSE; }
gint64 raw_sink_tell(GMimeStream* stream) { return stream->position; }
gint64 raw_sink_length(GMimeStream*) { return -1; }

void raw_sink_class_init(RawSinkClass* klass) {
  GMimeStreamClass* stream = GMIME_STREAM_CLASS(klass);
  stream->write = raw_sink_write;
  stream->flush = raw_sink_nothing;
  stream->close = raw_sink_nothing;
  stream->eos = raw_sink_eos;
  stream->tell = raw_sink_tell;
  stream->length = raw_sink_length;
}

void raw_sink_init(RawSink* sink) {
  sink->out = nullptr;
  sink->pending_len = 0;
}

}  // namespace

EmailMessage::EmailMessage(_GMimeObject* object) noexcept : object_(object) {}

EmailMessage::~EmailMessage() {
  if (object_) g_object_unref(object_);
}

EmailMessage::EmailMessage(EmailMessage&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

EmailMessage& EmailMessage::operator=(EmailMessage&& other) noexcept {
  if (this != &other) {
    if (object_) g_object_unref(object_);
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

bool EmailMessage::is_multipart() const noexcept { return object_ && GMIME_IS_MULTIPART(object_); }

std::string EmailMessage::as_bytes() const {
  GByteArray* bytes = serialise(object_);
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_byte_array_unref(bytes);
  return out;
}

std::string EmailMessage::as_raw() const {
  std::string out;
  out.reserve((serialised_estimate(object_) + 2) / 3 * 4);
  back_with_huge_pages(out);
  Ref<GMimeStream> sink(GMIME_STREAM(g_object_new(raw_sink_get_type(), nullptr)));
  g_mime_stream_construct(sink.ptr, 0, -1);
  auto* raw = reinterpret_cast<RawSink*>(sink.ptr);
  raw->out = &out;
  if (g_mime_object_write_to_stream(object_, nullptr, sink.ptr) < 0)
    throw std::runtime_error("The message could not be written: an attachment could not be read");
  append_base64url(out, raw->pending, raw->pending_len);
  return out;
}

std::string convert_email_to_str(const std::vector<std::string>& mail_to) {
  std::string out;
  for (const auto& address : mail_to) {
    if (!vaxo_server_plugins::utils::is_valid_email_format(address))
      throw std::invalid_argument("Invalid email address: " + address);
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

std::string convert_email_to_str(const std::optional<std::vector<std::string>>& mail_to) {
  return mail_to ? convert_email_to_str(*mail_to) : std::string();
}

EmailMessage set_email_message(const EmailMessageFields& fields) {
  ensure_libraries();
  const std::string subject = fields.mail_subject.value_or("");
  const std::string in_reply_to = fields.in_reply_to.value_or("");
  const std::string references = fields.references.value_or("");
  refuse_line_break("To", fields.mail_to);
  refuse_line_break("From", fields.mail_from);
  refuse_line_break("Subject", subject);
  refuse_line_break("Cc", fields.mail_cc);
  refuse_line_break("Bcc", fields.mail_bcc);
  refuse_line_break("In-Reply-To", in_reply_to);
  refuse_line_break("References", references);
  refuse_file_name_line_breaks(fields.mail_attachments);

  const std::string html = vaxo_server_plugins::utils::render_html_template(fields.mail_body.value_or(""));
  const bool multipart = fields.mail_attachments && !fields.mail_attachments->empty();
  EmailMessage message(nullptr);
  if (multipart) {
    message = EmailMessage(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
    GMimeObject* body = html_part(html);
    g_mime_multipart_add(GMIME_MULTIPART(message.gmime_object()), body);
    g_object_unref(body);
    _attach_files_to_message(message, fields.mail_attachments);
  } else {
    message = EmailMessage(html_part(html));
  }

  GMimeObject* top = message.gmime_object();
  g_mime_object_prepend_header(top, "MIME-Version", "1.0", nullptr);
  append_address_header(top, "To", fields.mail_to);
  append_address_header(top, "From", fields.mail_from);
  append_text_header(top, "Subject", subject);
  append_address_header(top, "Cc", fields.mail_cc);
  append_address_header(top, "Bcc", fields.mail_bcc);
  if (!in_reply_to.empty()) append_text_header(top, "In-Reply-To", in_reply_to);
  if (!references.empty()) append_text_header(top, "References", references);
  return message;
}

void _attach_files_to_message(EmailMessage& message, const std::optional<std::vector<handler::InputFile>>& attachments) {
  ensure_libraries();
  if (!message.is_multipart()) throw std::invalid_argument("Attachments need a multipart message");
  refuse_file_name_line_breaks(attachments);
  if (!attachments) return;
  auto* multipart = GMIME_MULTIPART(message.gmime_object());
  for (const auto& file : *attachments) {
    GMimeObject* part = attachment_part(file);
    g_mime_multipart_add(multipart, part);
    g_object_unref(part);
  }
}

}  // namespace vaxo_server_plugins::google_mail::utils
