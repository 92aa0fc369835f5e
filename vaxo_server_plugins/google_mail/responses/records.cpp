// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/google_mail/responses/attachments.h"
#include "vaxo_server_plugins/google_mail/responses/drafts.h"
#include "vaxo_server_plugins/google_mail/responses/emails.h"
#include "vaxo_server_plugins/google_mail/responses/labels.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Attachments)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::DraftResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::ListDraftResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::SendDraftResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::GetDraftResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::ModifyDraftResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::SimpleEmailResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Header)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Body)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Part)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Payload)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::Emails)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::ListEmailsResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::GetEmailResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::ModifyEmailResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::DeleteEmailResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::TrashEmailResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_mail::responses::LabelStatsResponse)
