#pragma once
// Github Entities Module: the REST record types of the commit, contributor, issue, release and
// user modules under one include. It offers, in this order:
//   Commit, CommitDetails, CommitParent, CommitStats, DiffEntry, FileStatus, TreeInfo,
//   Verification (commit); Issue, Label, LicenseSimple, Milestone, PullRequest, Repository
//   (issue); Collaborator, GitUser, Permissions, SimpleUser (user); Release, ReleaseAsset,
//   ReleaseAssetUploader, ReleaseReaction (release); Contributor, ContributorWeek (contributor).
// GithubAPIResponse (entities/response.h), the commit-search records (entities/commit.h) and the
// Project records (entities/project.h) are taken from their own modules.
#include "vaxo_server_plugins/github/entities/commit.h"
#include "vaxo_server_plugins/github/entities/contributor.h"
#include "vaxo_server_plugins/github/entities/issue.h"
#include "vaxo_server_plugins/github/entities/release.h"
#include "vaxo_server_plugins/github/entities/user.h"
