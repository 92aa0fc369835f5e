// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/google_mail/requests/attachments.h"
#include "vaxo_server_plugins/google_mail/requests/auto_reply.h"
#include "vaxo_server_plugins/google_mail/requests/drafts.h"
#include "vaxo_server_plugins/google_mail/requests/emails.h"
#include "vaxo_server_plugins/google_mail/requests/labels.h"
#include "vaxo_server_plugins/google_mail/requests/threads.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::GetAttachmentsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::SetAutoReplySettingsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::BaseEmailRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::CreateDraftRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ListDraftRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::SendDraftRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::GetDraftRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ModifyDraftRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::CreateEmailsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ListEmailsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::GetEmailDetailsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ModifyEmailRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::DeleteEmailRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::TrashEmailRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::UntrashEmailRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::BaseLabelRequestModel)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::GetLabelDetailsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::CreateLabelsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ModifyLabelsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::DeleteLabelRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::TotalEmailPerLabelRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ListThreadsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::GetThreadDetailsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::requests::ModifyThreadLabelsRequest)
