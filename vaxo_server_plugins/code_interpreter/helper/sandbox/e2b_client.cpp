/*
 * Creates a sandbox over the control API and then works inside it through two servers: one for
 * directories, watchers, commands and files, one that runs code. create makes the client with the
 * id and token that later requests carry, and kill goes back to the control API to end the
 * sandbox. Plain calls parse a whole answer, while run_command and run_code read a stream piece by
 * piece and hold only a bounded part of it. Apart from download, which hands back any status,
 * refusals become E2BError, and outside text is scrubbed with the secret set filled in the
 * constructor.
 */
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/e2b_client.h"

#include <algorithm>
#include <utility>

#include "vaxo_core/crypto.h"
#include "vaxo_http/errors.h"
#include "vaxo_http/url.h"
#include "vaxo_json/parse.h"
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/connect.h"

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

using vaxo_core::Json;

namespace {

// Gives a missing or non-text member, or a value that is no object, as an empty string, so callers
// test only for emptiness. The reference points into `object` or at the static, so `object` has to
// outlive it.
const std::string& string_member(const Json& object, const char* key) {
  static const std::string empty;
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

// Whether the start of a message says "type": "error" (any blanks around the colon).
bool names_error_type(std::string_view message) {
  // In {"type" : "error"} the search finds the key, steps 6 characters past it, skips blanks and
  // colon, and compares 7 characters. Quotes inside a JSON string arrive escaped (\"type\"), so
  // output that merely prints these words does not match.
  for (auto at = message.find("\"type\""); at != std::string_view::npos; at = message.find("\"type\"", at + 1)) {
    std::size_t i = at + 6;
    while (i < message.size() && (message[i] == ' ' || message[i] == ':')) ++i;
    if (message.substr(i, 7) == "\"error\"") return true;
  }
  return false;
}

}  // namespace

// Without a '?' find gives npos, and the whole URL is returned.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

std::string envd_user_authorization() { return vaxo_http::basic_auth(kSandboxUser, ""); }

std::unique_ptr<E2BSandboxClient> E2BSandboxClient::create(const E2BSettings& settings) {
  vaxo_http::Client http;
  vaxo_http::Options opts;
  opts.timeout = kE2bCallTimeout;
  opts.header("X-API-Key", settings.api_key);
  // Without "timeout" E2B ends the sandbox 15 s after it starts.
  const Json body = {{"templateID", settings.template_id}, {"timeout", settings.sandbox_timeout.count()}};
  const auto response = http.post(settings.api_url + "/sandboxes", body, opts);
  // The client that quotes needs the settings; a refusal is quoted the same way.
  const E2BSandboxClient quoting(settings, {}, {});
  if (!response.ok()) throw E2BError("Failed to create sandbox: " + quoting.refusal(response));
  const Json answer = vaxo_json::parse_or_discarded(response.body);
  const std::string& id = string_member(answer, "sandboxID");
  // An answer that is not JSON ends here too, as string_member gives an empty id for it.
  if (id.empty()) throw E2BError("Failed to create sandbox: the answer names no sandbox");
  // A missing token is no failure: it stays empty, and options then sends no X-Access-Token.
  return std::make_unique<E2BSandboxClient>(settings, id, string_member(answer, "envdAccessToken"));
}

E2BSandboxClient::E2BSandboxClient(E2BSettings settings, std::string sandbox_id, std::string access_token)
    : settings_(std::move(settings)), sandbox_id_(std::move(sandbox_id)), access_token_(std::move(access_token)) {
  // The parameters were moved from in the initializer list, so the members are read here.
  secrets_.add(settings_.api_key);
  secrets_.add(access_token_);
}

std::string E2BSandboxClient::quote(std::string text) const {
  // The HTTP client scrubs refusals already; this also covers what came in 2xx answers (a
  // command's output, a stream's error) and texts decoded from an answer, in every encoded form.
  return vaxo_http::quoted_outside_text(std::move(text), &secrets_);
}

// Gives a text such as "status 404: not found"; a body that is no JSON object, or has no message,
// leaves just "status 404".
std::string E2BSandboxClient::refusal(const vaxo_http::Response& response) const {
  const Json body = vaxo_json::parse_or_discarded(response.body);
  std::string text = "status " + std::to_string(response.status);
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      text += ": " + quote(it->get<std::string>());
    }
  }
  return text;
}

std::string E2BSandboxClient::base_url(int port) const {
  // With sandbox_url set, one address serves both ports and options names the sandbox and port in
  // headers. Otherwise the host name carries them: for envd and a sandbox id abc it starts with
  // 49983-abc, followed by the domain.
  if (settings_.sandbox_url) return *settings_.sandbox_url;
  return "https://" + std::to_string(port) + "-" + vaxo_http::url_encode(sandbox_id_) + "." + settings_.domain;
}

vaxo_http::Options E2BSandboxClient::options(int port, std::chrono::milliseconds timeout) const {
  vaxo_http::Options opts;
  opts.timeout = timeout;
  if (!access_token_.empty()) opts.header("X-Access-Token", access_token_);
  if (settings_.sandbox_url) {
    opts.header("E2b-Sandbox-Id", sandbox_id_);
    opts.header("E2b-Sandbox-Port", std::to_string(port));
  }
  return opts;
}

// A refusal throws, but an unreadable body does not: it comes back as a value that is no object,
// so callers that need a member check for it themselves.
Json E2BSandboxClient::call_envd(const std::string& method, const Json& body) const {
  auto opts = options(kEnvdPort, kE2bCallTimeout);
  opts.header("Connect-Protocol-Version", "1");
  opts.header("Authorization", envd_user_authorization());
  const auto response = http_.post(base_url(kEnvdPort) + "/" + method, body, opts);
  if (!response.ok()) throw E2BError(method + " failed: " + refusal(response));
  return vaxo_json::parse_or_discarded(response.body);
}

void E2BSandboxClient::make_dir(const std::string& path) const {
  call_envd("filesystem.Filesystem/MakeDir", Json{{"path", path}});
}

std::string E2BSandboxClient::create_watcher(const std::string& path, bool recursive) const {
  const Json answer = call_envd("filesystem.Filesystem/CreateWatcher", Json{{"path", path}, {"recursive", recursive}});
  const std::string& id = string_member(answer, "watcherId");
  if (id.empty()) throw E2BError("CreateWatcher answered no watcher id");
  return id;
}

std::vector<FilesystemEvent> E2BSandboxClient::get_watcher_events(const std::string& watcher_id) const {
  const Json answer = call_envd("filesystem.Filesystem/GetWatcherEvents", Json{{"watcherId", watcher_id}});
  std::vector<FilesystemEvent> events;
  if (!answer.is_object()) return events;
  auto it = answer.find("events");
  if (it == answer.end() || !it->is_array()) return events;
  for (const auto& e : *it) {
    // An event lacking a name or type is still passed on with that field unset, so the caller has
    // to test both.
    FilesystemEvent event;
    if (const std::string& name = string_member(e, "name"); !name.empty()) event.name = name;
    if (const std::string& type = string_member(e, "type"); !type.empty()) event.type = type;
    events.push_back(std::move(event));
  }
  return events;
}

void E2BSandboxClient::remove_watcher(const std::string& watcher_id) const {
  call_envd("filesystem.Filesystem/RemoveWatcher", Json{{"watcherId", watcher_id}});
}

CommandOutput E2BSandboxClient::run_command(const std::string& command, std::chrono::seconds timeout) const {
  vaxo_http::Request request;
  // Assigning the Options part replaces all of it, so this comes before the headers are added.
  static_cast<vaxo_http::Options&>(request) = options(kEnvdPort, timeout);
  request.header("Connect-Protocol-Version", "1");
  request.header("Authorization", envd_user_authorization());
  request.header("Connect-Timeout-Ms", std::to_string(std::chrono::milliseconds(timeout).count()));
  request.method = "POST";
  request.url = base_url(kEnvdPort) + "/process.Process/Start";
  // bash parses the command as shell text, so a caller has to quote paths in it. -l makes it a
  // login shell, which reads the profile files first.
  const Json start = {{"process", {{"cmd", "/bin/bash"}, {"args", Json::array({"-l", "-c", command})}}}};
  request.body = vaxo_http::Body::raw(connect_envelope(start.dump()), "application/connect+json");

  // Stays unset until an end event arrives, which tells a finished command from a stream that
  // broke off.
  std::optional<long long> exit_code;
  std::string end_error;
  std::string stream_error;
  CommandOutput output;
  ConnectFrameReader reader([&](std::uint8_t flags, std::string_view payload) {
    const Json message = vaxo_json::parse_or_discarded(payload);
    if ((flags & kConnectEndStreamFlag) != 0) {
      if (message.is_object() && message.contains("error")) {
        // A Connect stream reports its failure in the last frame, under HTTP status 200, so
        // response.ok() alone would miss it. The text is kept here and thrown once the stream is
        // over.
        stream_error = string_member(message["error"], "message");
        if (stream_error.empty()) stream_error = string_member(message["error"], "code");
      }
      return;
    }
    if (!message.is_object() || !message.contains("event") || !message["event"].is_object()) return;
    const Json& event = message["event"];
    if (auto data = event.find("data"); data != event.end() && data->is_object()) {
      if (const std::string& piece = string_member(*data, "stderr"); !piece.empty()) {
        // Past the cap a piece is only counted (by its decoded length), never decoded.
        const std::size_t room = kMaxCommandStderrBytes - output.stderr_text.size();
        if (room == 0) {
          // Four base64 digits carry three bytes: "QUI=" has 3 digits without its padding, and 3 *
          // 3 / 4 gives 2 bytes.
          const std::size_t digits = piece.size() - (piece.ends_with("==") ? 2 : piece.ends_with('=') ? 1 : 0);
          output.stderr_dropped_bytes += digits * 3 / 4;
        } else {
          const std::string text = vaxo_core::base64_decode(piece);
          // At most room bytes are appended, so the text never passes the cap and the subtraction
          // that gives room cannot wrap.
          output.stderr_text.append(text, 0, std::min(room, text.size()));
          output.stderr_dropped_bytes += text.size() - std::min(room, text.size());
        }
      }
    }
    if (auto end = event.find("end"); end != event.end() && end->is_object()) {
      auto code = end->find("exitCode");
      // The JSON form of protobuf may leave out zero values, so an end event without exitCode
      // counts as 0.
      exit_code = code != end->end() && code->is_number_integer() ? code->get<long long>() : 0;
      end_error = string_member(*end, "error");
    }
  });
  vaxo_http::Response response;
  try {
    response = http_.stream(request, [&](std::string_view chunk) { reader.feed(chunk); });
  } catch (const vaxo_http::TimeoutError&) {
    throw E2BError("Command timed out after " + std::to_string(timeout.count()) + " seconds");
  }
  if (!response.ok()) throw E2BError("Command failed: " + refusal(response));
  // Checked before the exit status, so a failed stream gives its own reason rather than the
  // missing status.
  if (!stream_error.empty()) throw E2BError("Command failed: " + quote(stream_error));
  if (!exit_code) throw E2BError("Command ended without an exit status");
  if (*exit_code != 0) {
    // The error text of the end event comes first; stderr is quoted only when that is empty.
    const std::string& detail = !end_error.empty() ? end_error : output.stderr_text;
    throw E2BError("Command exited with code " + std::to_string(*exit_code) + (detail.empty() ? "" : ": " + quote(detail)));
  }
  return output;
}

void E2BSandboxClient::write_file(const std::string& path, const std::string& data) const {
  auto opts = options(kEnvdPort, kE2bCallTimeout);
  opts.param("path", path).param("username", kSandboxUser);
  // "/home/user/data.csv" is sent under the file name "data.csv"; a path without a slash is its
  // own name.
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto response = http_.post(base_url(kEnvdPort) + "/files",
                                   vaxo_http::Body::multipart({{.name = "file", .data = data, .filename = name,
                                                                .content_type = "application/octet-stream"}}),
                                   opts);
  if (!response.ok()) throw E2BError("Upload failed: " + refusal(response));
}

CodeExecution E2BSandboxClient::run_code(const std::string& code, std::chrono::seconds timeout,
                                         std::size_t max_output_bytes) const {
  vaxo_http::Request request;
  static_cast<vaxo_http::Options&>(request) = options(kCodeInterpreterPort, timeout);
  request.method = "POST";
  request.url = base_url(kCodeInterpreterPort) + "/execute";
  request.body = vaxo_http::Body::json(Json{{"code", code}});

  CodeExecution execution;
  // Output beyond the cap is counted, not kept; a line (one JSON message) longer than any
  // message worth keeping is skipped up to its end without being held. A stream's text is held
  // up to kSecretLookaheadBytes past the cap, so that a credential the cap would cut in two is
  // found whole when the text is scrubbed, before it is cut to the cap.
  const std::size_t max_line_bytes = max_output_bytes + kMaxMessageOverhead;
  const std::size_t max_held_bytes = max_output_bytes + kSecretLookaheadBytes;
  std::string pending;
  bool skipping = false;
  // kept and dropped count against the cap, while output may run on into the look-ahead. With a
  // cap of 100, pieces of 60 and 70 bytes give kept 100 and dropped 30, yet output holds all 130
  // until the final cut.
  auto keep = [&](std::string& output, std::size_t& kept, std::size_t& dropped, const std::string& text) {
    const std::size_t room = max_output_bytes - std::min(kept, max_output_bytes);
    const std::size_t taken = std::min(room, text.size());
    kept += taken;
    dropped += text.size() - taken;
    output.append(text, 0, std::min(text.size(), max_held_bytes - std::min(output.size(), max_held_bytes)));
  };
  // Blank or unreadable lines and messages of other types are ignored, since their type matches
  // none of the three.
  auto take_line = [&](std::string_view line) {
    const Json message = vaxo_json::parse_or_discarded(line);
    const std::string& type = string_member(message, "type");
    if (type == "stdout") {
      keep(execution.stdout_text, execution.stdout_bytes, execution.stdout_dropped_bytes, string_member(message, "text"));
    } else if (type == "stderr") {
      keep(execution.stderr_text, execution.stderr_bytes, execution.stderr_dropped_bytes, string_member(message, "text"));
    } else if (type == "error") {
      std::string error = string_member(message, "name") + ": " + string_member(message, "value");
      // Scrubbed before the cut, as a credential split by the cut would no longer match.
      secrets_.scrub(error);
      if (error.size() > max_output_bytes) error.resize(max_output_bytes);
      // Set even when name and value are both empty (": "), so a raised error still shows; a later
      // one replaces it.
      execution.error = std::move(error);
    }
  };
  vaxo_http::Response response;
  try {
    // A line can be split over chunks and a chunk can hold several lines: {"type":"st waits in
    // pending until the rest and its newline arrive.
    response = http_.stream(request, [&](std::string_view chunk) {
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        // Without a newline nl is npos, and head is the whole rest of the chunk.
        const std::string_view head = chunk.substr(0, nl);
        if (!skipping) {
          if (pending.size() + head.size() > max_line_bytes) {
            // An error must not pass for success: its kind shows near the message's start.
            pending.append(head.substr(0, std::min(head.size(), kMaxMessageOverhead)));
            if (names_error_type(pending)) {
              execution.error = "Error: the code raised an error whose message is longer than " +
                                std::to_string(max_output_bytes) + " bytes";
            }
            pending.clear();
            skipping = true;
            ++execution.dropped_messages;
          } else {
            pending.append(head);
          }
        }
        // The line goes on in the next chunk, so pending and skipping keep their state.
        if (nl == std::string_view::npos) break;
        if (!skipping) take_line(pending);
        pending.clear();
        // The newline ends an overlong line as well, so reading resumes with the next one.
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    });
  } catch (const vaxo_http::TimeoutError&) {
    throw E2BError("Execution timed out after " + std::to_string(timeout.count()) + " seconds");
  }
  if (!response.ok()) throw E2BError("Execution failed: " + refusal(response));
  // Reads a last line that came without a newline.
  if (!pending.empty() && !skipping) take_line(pending);
  // The code runs inside the sandbox, which knows its own access token, and may print it or the
  // key: what it wrote is relayed without them, in any form, as E2B's own words are.
  for (std::string* text : {&execution.stdout_text, &execution.stderr_text}) {
    secrets_.scrub(*text);
    // The cut follows the scrubbing, which still needs the look-ahead bytes. stdout_bytes and
    // stderr_bytes keep the counts taken before scrubbing.
    if (text->size() > max_output_bytes) text->resize(max_output_bytes);
  }
  return execution;
}

std::string E2BSandboxClient::download_url(const std::string& path) const {
  return vaxo_http::build_url(base_url(kEnvdPort), "/files", {{"path", path}, {"username", kSandboxUser}});
}

vaxo_http::Response E2BSandboxClient::download(const std::string& url, std::chrono::milliseconds timeout,
                                              std::optional<std::size_t> max_bytes) const {
  // These headers name this sandbox, so url should be one that download_url of the same client
  // built.
  auto opts = options(kEnvdPort, timeout);
  if (max_bytes) opts.max_response_bytes = *max_bytes;
  return http_.get(url, opts);
}

void E2BSandboxClient::kill(std::chrono::milliseconds timeout) const {
  // options() is not used here: the control API takes the API key, not the sandbox's token and
  // port.
  vaxo_http::Options opts;
  opts.timeout = timeout;
  opts.header("X-API-Key", settings_.api_key);
  const auto response = http_.delete_(settings_.api_url + "/sandboxes/" + vaxo_http::url_encode(sandbox_id_), opts);
  // A caller that kills the sandbox while handling another failure has to catch this, or it takes
  // that failure's place.
  if (!response.ok()) throw E2BError("Failed to kill sandbox: " + refusal(response));
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
