// The representative runs of an experiment: the runs it singles out, in an order the user sets.
//
// Each command opens its own connection and closes it before it returns. The two reads take no
// transaction (a writer holding the lock does not stop them); each change holds one immediate
// transaction from its first check to its COMMIT, so it applies wholly or not at all. Rejections
// are JSON strings: a bare REPRESENTATIVE_* code, "REPRESENTATIVE_RUN_DATABASE_ERROR: {step}:
// {message}", the open error of the database, or an unmapped text of the record store's run check.
// Typed `input` records that cannot be read are refused with the bridge's "invalid args" text
// before anything runs.
#pragma once
#include "shell/command.h"

namespace db::experiments {

// experimentId -> the experiment's relations by position (runs soft-deleted since are listed).
shell::Reply db_list_representative_runs(shell::CommandCall& call);

// input {relationId, experimentId, runId, occurredAt} -> the new relation, appended at the end.
shell::Reply db_add_representative_run(shell::CommandCall& call);

// input {experimentId, runId, occurredAt} -> the removed relation as it was; the ones behind it
// move up and every remaining relation is stamped with occurredAt.
shell::Reply db_remove_representative_run(shell::CommandCall& call);

// input {experimentId, orderedRunIds, occurredAt} -> {representativeRuns, changed}; the list
// must name every representative run of the experiment exactly once.
shell::Reply db_set_representative_run_order(shell::CommandCall& call);

// experimentId -> {experimentId, representativeRunCount, representativeRuns}: the live runs in
// representative order with trimmed title, rating and structured outline; stored positions kept.
shell::Reply db_get_representative_run_aggregate(shell::CommandCall& call);

// input {ownerType: "experiment" | "experimentRun", ownerId, occurredAt} -> {removedCount,
// relationIds, experimentIds, runIds}: deletes every relation of the owner (live, deleted or
// missing) and renumbers the experiments that lost one.
shell::Reply db_cleanup_representative_run_relations(shell::CommandCall& call);

}  // namespace db::experiments
