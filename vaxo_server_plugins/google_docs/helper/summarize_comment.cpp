#include "vaxo_server_plugins/google_docs/helper/summarize_comment.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "vaxo_core/exceptions.h"
#include "vaxo_server_plugins/google/services/user_info.h"
#include "vaxo_server_plugins/google_docs/common/mimetype.h"
#include "vaxo_server_plugins/google_drive/services/comments.h"
#include "vaxo_server_plugins/google_drive/services/files.h"

namespace vaxo_server_plugins::google_docs::helper {

using vaxo_core::Json;

namespace {

// Counts per label, in order of first insertion.
class OrderedCounter {
 public:
  void add(const std::string& label) {
    auto [it, inserted] = index_.try_emplace(label, entries_.size());
    if (inserted) entries_.emplace_back(label, 0);
    ++entries_[it->second].second;
  }
  Json to_list(const char* label_key) const {
    Json out = Json::array();
    for (const auto& [label, count] : entries_) out.push_back(Json{{label_key, label}, {"count", count}});
    return out;
  }

 private:
  std::vector<std::pair<std::string, long long>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The labels of one thread, each once, in order of first appearance.
class ThreadSet {
 public:
  void add(std::string label) {
    for (const auto& seen : labels_) {
      if (seen == label) return;
    }
    labels_.push_back(std::move(label));
  }
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  std::vector<std::string> labels_;
};

void _prevent_from_accessing_not_google_docs_file(const std::string& file_id,
                                                  const google_drive::services::GoogleDriveFileService& file_service) {
  const Json file = file_service.get_file(Json{{"fileId", file_id}});
  const Json* mime_type = nullptr;
  if (file.is_object()) {
    if (auto it = file.find("mimeType"); it != file.end()) mime_type = &*it;
  }
  if (mime_type == nullptr || !mime_type->is_string() ||
      !common::is_supported_mime_type(mime_type->get_ref<const std::string&>())) {
    throw std::invalid_argument(kUnsupportedFileTypeMessage);
  }
}

std::string _get_requester_email(const google::services::GoogleUserInfoService& user_info_service) {
  const Json info = user_info_service.get_user_info();
  if (info.is_object()) {
    if (auto it = info.find("email"); it != info.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  throw vaxo_core::VaxoException(kMissingRequesterEmailMessage, 502);
}

std::string text_or_empty(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The author's address ("Hidden" without one) and display name (required).
void add_author(const Json& item, ThreadSet& emails, ThreadSet& names) {
  const Json& author = item.at("author");
  auto email = author.find("emailAddress");
  emails.add(email != author.end() && email->is_string() ? email->get<std::string>() : std::string("Hidden"));
  names.add(author.at("displayName").get<std::string>());
}

}  // namespace

bool _is_mentioned_email_inside_the_comment_content(std::string_view email, std::string_view comment_content) {
  const std::string mention = "@" + std::string(email);
  return comment_content.find(mention) != std::string_view::npos;
}

Json summarize_comment(const requests::SummarizeCommentsRequest& request,
                       const google_drive::services::GoogleDriveCommentsService& comment_service,
                       const google_drive::services::GoogleDriveFileService& file_service,
                       const google::services::GoogleUserInfoService& user_info_service) {
  _prevent_from_accessing_not_google_docs_file(request.document_id, file_service);
  const std::string requester_email = _get_requester_email(user_info_service);

  long long all_resolved = 0, all_unresolved = 0, for_you_resolved = 0, for_you_unresolved = 0;
  OrderedCounter summarize_by_email, summarize_by_name;

  auto pages = comment_service.list_comments_iterate(
      Json{{"fileId", request.document_id}, {"pageSize", kSummaryPageSize}, {"fields", "*"}});
  while (auto page = pages.next()) {
    auto comments = page->find("comments");
    if (comments == page->end() || !comments->is_array()) continue;
    for (const Json& comment : *comments) {
      ThreadSet emails, names;
      auto resolved_it = comment.find("resolved");
      const bool resolved = resolved_it != comment.end() && resolved_it->is_boolean() && resolved_it->get<bool>();
      ++(resolved ? all_resolved : all_unresolved);
      bool mentioned = _is_mentioned_email_inside_the_comment_content(requester_email, text_or_empty(comment, "content"));
      add_author(comment, emails, names);
      if (auto replies = comment.find("replies"); replies != comment.end() && replies->is_array()) {
        for (const Json& reply : *replies) {
          add_author(reply, emails, names);
          if (!mentioned) {
            mentioned = _is_mentioned_email_inside_the_comment_content(requester_email, text_or_empty(reply, "content"));
          }
        }
      }
      for (const auto& email : emails.labels()) summarize_by_email.add(email);
      for (const auto& name : names.labels()) summarize_by_name.add(name);
      if (mentioned) ++(resolved ? for_you_resolved : for_you_unresolved);
    }
  }

  Json summary = Json::object();
  summary["all_comments"] = Json{{"resolved", all_resolved}, {"unresolved", all_unresolved}};
  summary["for_you_comments"] = Json{{"resolved", for_you_resolved}, {"unresolved", for_you_unresolved}};
  summary["summarized_contributors"] =
      Json{{"by_email", summarize_by_email.to_list("email")}, {"by_name", summarize_by_name.to_list("name")}};
  return summary;
}

}  // namespace vaxo_server_plugins::google_docs::helper
