#pragma once
// Outgoing mail composition: the MIME message of every mail sent and every draft written, and the
// header text of a recipient list. Built with GMime 3; nothing here keeps state, calls a service
// or reads a setting.
//
//   auto message = set_email_message({.mail_to = convert_email_to_str(request.mail_to),
//                                     .mail_from = "me", .mail_subject = request.mail_subject,
//                                     .mail_body = body, .mail_attachments = request.mail_attachments});
//   Json send_body{{"raw", message.as_raw()}};
//
// The message's top-level headers come in this order: MIME-Version, Content-Type (and, for a
// single part, Content-Transfer-Encoding), then To, From, Subject, Cc and Bcc (always written,
// empty values included), then In-Reply-To and References (only when given and not empty).
// The body is always text/html in UTF-8: the body between two line feeds (HTML_TEMPLATE). With
// attachments the message is multipart/mixed: the body part first, then one base64 part per
// file in list order, typed from its file name (mime_types.h) and carrying
// `Content-Disposition: attachment; filename="<name>"`. Non-ASCII header values and file names
// are written as RFC 2047 encoded words; lines end in a single line feed.
#include <optional>
#include <string>
#include <vector>

#include "vaxo_server_plugins/handler/input.h"

struct _GMimeObject;

namespace vaxo_server_plugins::google_mail::utils {

// A composed message; owns its GMime object tree. Move-only.
class EmailMessage {
 public:
  // Takes over one reference of `object`.
  explicit EmailMessage(_GMimeObject* object) noexcept;
  ~EmailMessage();
  EmailMessage(EmailMessage&& other) noexcept;
  EmailMessage& operator=(EmailMessage&& other) noexcept;
  EmailMessage(const EmailMessage&) = delete;
  EmailMessage& operator=(const EmailMessage&) = delete;

  // The top-level entity: a text/html part or a multipart/mixed.
  _GMimeObject* gmime_object() const noexcept { return object_; }
  bool is_multipart() const noexcept;

  // The whole message, headers and body, lines ending in a single line feed. Attachment bytes
  // are read and encoded here; a file that cannot be read throws std::runtime_error.
  std::string as_bytes() const;
  // as_bytes() in URL-safe base64 (RFC 4648 section 5) with its "=" pads: Gmail's "raw".
  std::string as_raw() const;

 private:
  _GMimeObject* object_ = nullptr;
};

// The fields of an outgoing mail, by name; each may be left out.
struct EmailMessageFields {
  std::string mail_to;   // "To": an address list as convert_email_to_str writes it
  std::string mail_cc;   // "Cc", same form
  std::string mail_bcc;  // "Bcc", same form
  std::string mail_from;  // "From"
  std::optional<std::string> mail_subject;  // "Subject"; absent: an empty header
  std::optional<std::string> mail_body;     // plain text or HTML; absent: the empty text
  std::optional<std::vector<handler::InputFile>> mail_attachments;
  std::optional<std::string> in_reply_to;  // "In-Reply-To" when not empty
  std::optional<std::string> references;   // "References" when not empty
};

// Composes the message (see the top of this file). A header value or attachment file name that
// holds a carriage return or a line feed throws std::invalid_argument before anything is built,
// so caller text can never start a header of its own.
EmailMessage set_email_message(const EmailMessageFields& fields);

// The header text of a recipient list: the addresses in order joined by ", ". An absent or
// empty list gives the empty text; a list holding an address that fails the address check
// (vaxo_server_plugins::utils::is_valid_email_format, whole text, no trimming) throws
// std::invalid_argument "Invalid email address: " + that address.
std::string convert_email_to_str(const std::vector<std::string>& mail_to);
std::string convert_email_to_str(const std::optional<std::vector<std::string>>& mail_to);

// Appends one attachment part per file to the multipart `message`, in list order (none when
// absent). The content is the upload's bytes; a spooled upload is streamed from its file when
// the message is serialised rather than copied into memory. Throws std::invalid_argument for a
// message that is not multipart or a file name holding CR or LF.
void _attach_files_to_message(EmailMessage& message, const std::optional<std::vector<handler::InputFile>>& attachments);

}  // namespace vaxo_server_plugins::google_mail::utils
