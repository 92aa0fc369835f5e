#pragma once
// This module contains the permissions request models for the Google Drive plugin: the bodies
// of the permission routes (routes/permissions.h), in the order of their routes, and the two
// enumerations of a Drive permission. Text fields, expiration times included, keep the
// caller's text.
#include <cstdint>
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_server_plugins/handler/model.h"

namespace vaxo_server_plugins::google_drive::requests {

// Enum for permission roles.
enum class RoleEnum { READER, COMMENTER, WRITER, FILE_ORGANIZER, ORGANIZER, OWNER };
VAXO_ENUM(RoleEnum, "Enum for permission roles.", {RoleEnum::READER, "reader"}, {RoleEnum::COMMENTER, "commenter"},
          {RoleEnum::WRITER, "writer"}, {RoleEnum::FILE_ORGANIZER, "fileOrganizer"},
          {RoleEnum::ORGANIZER, "organizer"}, {RoleEnum::OWNER, "owner"});

// Enum for permission types.
enum class TypeEnum { USER, GROUP, DOMAIN, ANYONE };
VAXO_ENUM(TypeEnum, "Enum for permission types.", {TypeEnum::USER, "user"}, {TypeEnum::GROUP, "group"},
          {TypeEnum::DOMAIN, "domain"}, {TypeEnum::ANYONE, "anyone"});

// The date-valued fields of a create or update request ("expiration_time"): each must be empty
// or an ISO 8601 date or date-time (google_docs/requests/comments.h validate_date_format).
// Throws vaxo_model::ValueError("Invalid date format for expiration_time: Date must be in RFC
// 3339 format") otherwise. The text is kept as sent.
void validate_dates(const std::optional<std::string>& expiration_time);

// Base class for permission requests: the fields every permission request carries, after the
// two response-shaping fields of BaseRequestModel. DeletePermissionRequest, a plain record,
// declares the same three itself.
struct BasePermissionRequest : handler::BaseRequestModel {
  std::string file_id;
  std::optional<bool> supports_all_drives;
  std::optional<bool> use_domain_admin_access;

  VAXO_RECORD_DECL(BasePermissionRequest, handler::BaseRequestModel, "Base class for permission requests.",
              VAXO_FIELD(file_id).required(), VAXO_FIELD(supports_all_drives),
              VAXO_FIELD(use_domain_admin_access));
};

// POST /create_permission. No e-mail check here: the create operation refuses a missing
// address for user, group and domain grants.
struct CreatePermissionRequest : BasePermissionRequest {
  RoleEnum role{};
  TypeEnum type{};
  std::optional<std::string> email_address;
  std::optional<std::string> expiration_time;
  std::optional<bool> allow_file_discovery;
  std::optional<std::string> view;
  std::optional<std::string> email_message;
  std::optional<bool> move_to_new_owners_root;
  std::optional<bool> send_notification_email;
  std::optional<bool> transfer_ownership;

  // Validate date format.
  void validate_after() const { validate_dates(expiration_time); }

  VAXO_RECORD_DECL(CreatePermissionRequest, BasePermissionRequest, "Create permission request model.",
              VAXO_FIELD(role, "The role of the permission.             "
        "Example: reader | commenter | writer | organizer | fileOrganizer | owner").required(),
              VAXO_FIELD(type, "The type of the permission. example: user | group | domain | anyone").required(),
              VAXO_FIELD(email_address, "The email address of the user or group to which this permission refers."),
              VAXO_FIELD(expiration_time, kExpirationTimeDescription),
              VAXO_FIELD(allow_file_discovery,
                         "Whether the permission allows the file to be discovered through search.             "
        "This is only applicable for permissions of type `domain` or `anyone`."),
              VAXO_FIELD(view,
                         "Indicates the view for this permission.             "
        "Only populated for permissions that belong to a view.             "
        "published and metadata are the only supported values.             "
        "- published: The permission's role is published_reader.             "
        "- metadata: The item is only visible to the metadata view because                 "
        "the item has limited access and the scope has at least read access to the parent.             "
        "Note: The metadata view is currently only supported on folders."),
              VAXO_FIELD(email_message, "A plain text custom message to include in the notification email."),
              VAXO_FIELD(move_to_new_owners_root,
                         "This parameter will only take effect if the item is not in a shared drive             "
        "and the request is attempting to transfer the ownership of the item.             "
        "If set to `true`, the item will be moved to the new owner's My Drive root folder                 "
        "and all prior parents removed.             "
        "If set to `false`, parents are not changed."),
              VAXO_FIELD(send_notification_email,
                         "Whether to send a notification email when sharing to users or groups.             "
        "This defaults to true for users and groups, and is not allowed for other requests.             "
        "It must not be disabled for ownership transfers."),
              VAXO_FIELD(transfer_ownership,
                         "Whether to transfer ownership to the specified user and downgrade the current owner to a writer.             "
        "This parameter is required as an acknowledgement of the side effect."));

  static constexpr const char* kExpirationTimeDescription =
      "The time at which this permission will expire (RFC 3339 date-time).             "
        "Expiration times have the following restrictions:             "
        "- They can only be set on user and group permissions             "
        "- The time must be in the future             "
        "- The time cannot be more than a year in the future.";
};

// POST /list_permissions. `page_size` has no bounds here; Drive judges it.
struct ListPermissionRequest : BasePermissionRequest {
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;

  VAXO_RECORD_DECL(ListPermissionRequest, BasePermissionRequest, "List permission request model.",
              VAXO_FIELD(include_permissions_for_view,
                         "Specifies which additional view's permissions to include in the response.             "
        "Only 'published' is supported."),
              VAXO_FIELD(page_size,
                         "The maximum number of permissions to return per page.             "
        "When not set for files in a shared drive, at most 100 results will be returned.             "
        "When not set for files that are not in a shared drive, the entire list will be returned."),
              VAXO_FIELD(page_token,
                         "The token for continuing a previous list request on the next page.             "
        "This should be set to the value of 'nextPageToken' from the previous response."));
};

// POST /get_permission.
struct GetPermissionRequest : BasePermissionRequest {
  std::string permission_id;

  VAXO_RECORD_DECL(GetPermissionRequest, BasePermissionRequest, "Get permission request model.",
              VAXO_FIELD(permission_id, "The ID of the permission to retrieve.").required());
};

// POST /update_permission.
struct UpdatePermissionRequest : BasePermissionRequest {
  std::string permission_id;
  std::optional<RoleEnum> role;
  std::optional<std::string> expiration_time;
  std::optional<bool> remove_expiration;
  std::optional<bool> transfer_ownership;
  std::optional<bool> enforce_expensive_access;

  // Validate date format.
  void validate_after() const { validate_dates(expiration_time); }

  VAXO_RECORD_DECL(UpdatePermissionRequest, BasePermissionRequest, "Update permission request model.",
              VAXO_FIELD(permission_id, "The ID of the permission to update.").required(),
              VAXO_FIELD(role,
                         "The role granted by this permission.             "
        "While new values may be supported in the future,             "
        "the following are currently allowed:                 "
        "- `owner`                 "
        "- `organizer`                 "
        "- `fileOrganizer`                 "
        "- `writer`                 "
        "- `commenter`                 "
        "- `reader`."),
              VAXO_FIELD(expiration_time, CreatePermissionRequest::kExpirationTimeDescription),
              VAXO_FIELD(remove_expiration, "Indicates whether to remove the expiration time of the permission."),
              VAXO_FIELD(transfer_ownership,
                         "Indicates whether to transfer ownership to the specified user             "
        "and downgrade the current owner to a writer.             "
        "This parameter is required as an acknowledgement of the side effect."),
              VAXO_FIELD(enforce_expensive_access, "Indicates whether to enforce expensive access."));
};

// POST /delete_permission. A plain record: its answer is never narrowed by response_fields or
// response_filters.
struct DeletePermissionRequest : vaxo_model::Record {
  std::string file_id;
  std::optional<bool> supports_all_drives;
  std::optional<bool> use_domain_admin_access;
  std::string permission_id;
  std::optional<bool> enforce_expensive_access;

  VAXO_RECORD_DECL(DeletePermissionRequest, vaxo_model::Record, "Delete permission request model.",
              VAXO_FIELD(file_id, "The ID of the file to which the permission belongs.").required(),
              VAXO_FIELD(supports_all_drives), VAXO_FIELD(use_domain_admin_access),
              VAXO_FIELD(permission_id, "The ID of the permission to delete.").required(),
              VAXO_FIELD(enforce_expensive_access,
                         "Indicates whether the request should enforce expensive access rules."));
};

}  // namespace vaxo_server_plugins::google_drive::requests
