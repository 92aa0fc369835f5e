/*
 * Turns form request bodies into fields and uploaded files. A multipart body runs through an
 * incremental state machine: feed() appends each piece to a buffer, advances as far as the
 * buffered bytes decide, and leaves the undecided tail for the next call. begin_part(), emit() and
 * end_part() build the current part, whose file content starts in memory and moves to a temporary
 * file once it outgrows the threshold. finish() comes after the last feed() and gives up the
 * collected form. Malformed input raises FormParseError, a failing file operation
 * std::system_error.
 */
#include "vaxo_web/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vaxo_web {

// Holds an upload's content either in memory or, once path is set, in the file there, which is
// removed when this object is destroyed.
struct UploadFile::Storage {
  std::string memory;
  std::filesystem::path path;  // set when spooled to disk
  ~Storage() {
    if (!path.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again; a short
      // write instead moves p forward by what was taken.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write upload file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string UploadFile::read() const {
  if (!storage) return {};
  if (storage->path.empty()) return storage->memory;
  std::ifstream in(storage->path, std::ios::binary);
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // Cuts the zero-filled buffer down to what was really read, in case the file is gone or shorter
  // than size.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::unique_ptr<std::istream> UploadFile::open() const {
  if (storage && !storage->path.empty())
    return std::make_unique<std::ifstream>(storage->path, std::ios::binary);
  return std::make_unique<std::istringstream>(storage ? storage->memory : std::string());
}

bool UploadFile::in_memory() const noexcept { return !storage || storage->path.empty(); }

std::filesystem::path UploadFile::spooled_path() const { return storage ? storage->path : std::filesystem::path(); }

// The first of several files with the same name wins; the pointer leads into files and is good
// only while that container is left unchanged.
const UploadFile* FormData::file(std::string_view name) const {
  for (const auto& [n, f] : files)
    if (n == name) return &f;
  return nullptr;
}

std::vector<const UploadFile*> FormData::files_named(std::string_view name) const {
  std::vector<const UploadFile*> out;
  for (const auto& [n, f] : files)
    if (n == name) out.push_back(&f);
  return out;
}

FormData parse_urlencoded(std::string_view body) {
  FormData out;
  out.fields = QueryParams::parse(body);
  return out;
}

// Skips the text before the first ';' and returns the first matching parameter. For form-data;
// name="a;b" asked for name, the quoted branch yields a;b.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // Walk `; key=value` pairs, honouring quoted strings (which may contain ';').
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // A piece without its own '=' is skipped; when no ';' follows either, i becomes npos and the
    // loop ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val += value[j++];
      }
      if (j < value.size()) ++j;  // closing quote
      // The ';' found earlier may lie inside the quotes, so the next separator is looked for again
      // after the closing one.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      val = std::string(trim(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
    }
    if (iequals(key, param)) return val;
    i = semi;
  }
  return std::nullopt;
}

std::string multipart_boundary(std::string_view content_type) {
  auto b = header_param(content_type, "boundary");
  // A missing boundary comes back empty, which the MultipartParser constructor rejects.
  return b ? *b : std::string();
}

FormData parse_multipart(std::string_view body, std::string_view boundary, const FormOptions& options) {
  MultipartParser parser(boundary, options);
  parser.feed(body);
  return parser.finish();
}

MultipartParser::MultipartParser(std::string_view boundary, const FormOptions& options) : options_(options) {
  if (boundary.empty() || boundary.size() > 200) throw FormParseError("missing or invalid boundary");
  delimiter_ = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter: with boundary X, content abc
  // followed by CRLF and --X yields just abc.
  inner_delimiter_ = "\r\n" + delimiter_;
}

MultipartParser::~MultipartParser() { close_file(); }

void MultipartParser::close_file() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets both end_part() and the destructor call this without closing a descriptor
  // twice.
  fd_ = -1;
}

void MultipartParser::feed(std::string_view data) {
  buffer_.append(data);
  std::size_t pos = 0;
  // Drops the bytes handled so far in one erase before feed() waits for more. It invalidates view,
  // so it runs only on return.
  auto consumed = [&] {
    buffer_.erase(0, pos);
    pos = 0;
  };
  for (;;) {
    std::string_view view(buffer_);
    view.remove_prefix(pos);
    switch (state_) {
      case State::Preamble: {
        // The first delimiter: at the very start, or after a preamble line.
        if (at_start_) {
          if (view.size() < delimiter_.size()) {
            // Too few bytes to decide: wait while they still match the delimiter's beginning, else
            // treat them as preamble.
            if (delimiter_.compare(0, view.size(), view) == 0) return consumed();
            at_start_ = false;
            continue;
          }
          at_start_ = false;
          if (view.substr(0, delimiter_.size()) == delimiter_) {
            pos += delimiter_.size();
            state_ = State::AfterDelimiter;
            continue;
          }
        }
        auto found = view.find(inner_delimiter_);
        if (found == std::string_view::npos) {
          if (view.size() > inner_delimiter_.size()) pos += view.size() - inner_delimiter_.size();
          return consumed();
        }
        pos += found + inner_delimiter_.size();
        state_ = State::AfterDelimiter;
        continue;
      }
      case State::AfterDelimiter: {
        std::size_t i = 0;
        while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
        // Two bytes past the padding are needed to tell a closing "--" from the line break that
        // opens a part; the limit of 256 stops endless padding from piling up in the buffer.
        if (view.size() < i + 2) {
          if (i > 256) throw FormParseError("malformed multipart delimiter");
          return consumed();
        }
        if (i == 0 && view.substr(0, 2) == "--") {
          state_ = State::Done;
          buffer_.clear();
          return;
        }
        if (view.substr(i, 2) != "\r\n") throw FormParseError("malformed multipart delimiter");
        pos += i + 2;
        if (++parts_ > options_.max_parts) throw FormParseError("too many multipart parts");
        state_ = State::Headers;
        continue;
      }
      case State::Headers: {
        // A blank line at once means no headers, which begin_part() refuses for want of a
        // Content-Disposition. Without this case the search below would run on into the content.
        if (view.substr(0, 2) == "\r\n") {
          pos += 2;
          begin_part({});
          state_ = State::Content;
          continue;
        }
        auto end = view.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // Checked before the end is found too, so an unfinished header block cannot grow the
          // buffer without bound across pieces.
          if (view.size() > options_.max_part_header_bytes) throw FormParseError("multipart headers too large");
          return consumed();
        }
        if (end > options_.max_part_header_bytes) throw FormParseError("multipart headers too large");
        begin_part(view.substr(0, end));
        pos += end + 4;
        state_ = State::Content;
        continue;
      }
      case State::Content: {
        auto found = view.find(inner_delimiter_);
        if (found == std::string_view::npos) {
          // Keep what could be the start of a delimiter split across pieces.
          std::size_t keep = std::min(view.size(), inner_delimiter_.size() - 1);
          // With boundary X the inner delimiter has 5 bytes, so 4 are held back: of "hello world",
          // "hello w" goes out and "orld" waits.
          emit(view.substr(0, view.size() - keep));
          pos += view.size() - keep;
          return consumed();
        }
        emit(view.substr(0, found));
        // Runs even when emit() had nothing to add, so an empty field or file is still recorded.
        end_part();
        pos += found + inner_delimiter_.size();
        state_ = State::AfterDelimiter;
        continue;
      }
      case State::Done:
        buffer_.clear();  // the epilogue is ignored
        return;
    }
  }
}

void MultipartParser::begin_part(std::string_view header_block) {
  Headers headers;
  while (!header_block.empty()) {
    auto eol = header_block.find("\r\n");
    std::string_view line = header_block.substr(0, eol);
    header_block = eol == std::string_view::npos ? std::string_view{} : header_block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw FormParseError("malformed multipart header");
    headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  auto disposition = headers.get("content-disposition");
  if (!disposition) throw FormParseError("multipart part without Content-Disposition");
  auto name = header_param(*disposition, "name");
  if (!name) throw FormParseError("multipart part without a name");
  name_ = std::move(*name);
  auto filename = header_param(*disposition, "filename");
  // The parameter's presence decides, not its value: filename="" still makes a file part.
  in_file_ = filename.has_value();
  field_value_.clear();
  if (in_file_) {
    file_ = UploadFile();
    file_.filename = std::move(*filename);
    file_.content_type = headers.get_or("content-type", "");
    file_.headers = std::move(headers);
    file_.storage = std::make_shared<UploadFile::Storage>();
  }
}

// Called once or more per part with successive pieces. With a threshold of 10 and 6 bytes held, 4
// more stay in memory; one byte beyond that spools everything.
void MultipartParser::emit(std::string_view content) {
  if (content.empty()) return;
  if (!in_file_) {
    field_value_.append(content);
    return;
  }
  file_.size += content.size();
  auto& storage = *file_.storage;
  if (storage.path.empty()) {
    if (storage.memory.size() + content.size() <= options_.spool_threshold) {
      storage.memory.append(content);
      return;
    }
    // Past the threshold: move to a temporary file and write there from now on.
    std::filesystem::path dir = options_.spool_dir.empty() ? std::filesystem::temp_directory_path() : options_.spool_dir;
    std::string tmpl = (dir / "vaxo-upload-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create upload file");
    // mkstemp has replaced the X's in tmpl with the real name. Storing it before the writes means
    // that the file is removed even if one fails, and sends later pieces straight to fd_.
    storage.path = tmpl;
    std::string held = std::move(storage.memory);
    storage.memory.clear();
    write_all(fd_, held);
  }
  write_all(fd_, content);
}

void MultipartParser::end_part() {
  if (in_file_) {
    // Closed as each file part ends, so a parser holds at most one upload descriptor open.
    close_file();
    form_.files.emplace_back(std::move(name_), std::move(file_));
  } else {
    form_.fields.add(std::move(name_), std::move(field_value_));
  }
  in_file_ = false;
  name_.clear();
  field_value_.clear();
}

FormData MultipartParser::finish() {
  // Only the closing delimiter leads to Done, so a body that stops after a complete part but
  // before the final "--" is refused as well.
  if (state_ != State::Done) throw FormParseError("truncated multipart body");
  return std::move(form_);
}

}  // namespace vaxo_web
