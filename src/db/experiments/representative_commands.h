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
shell::Command db_list_representative_runs;

// input {relationId, experimentId, runId, occurredAt} -> the new relation, appended at the end.
shell::Command db_add_representative_run;

// input {experimentId, runId, occurredAt} -> the removed relation as it was; the ones behind it
// move up and every remaining relation is stamped with occurredAt.
shell::Command db_remove_representative_run;

// input {experimentId, orderedRunIds, occurredAt} -> {representativeRuns, changed}; the list
// must name every representative run of the experiment exactly once.
shell::Command db_set_representative_run_order;

// experimentId -> {experimentId, representativeRunCount, representativeRuns}: the live runs in
// representative order with trimmed title, rating and structured outline; stored positions kept.
shell::Command db_get_representative_run_aggregate;

// input {ownerType: "experiment" | "experimentRun", ownerId, occurredAt} -> {removedCount,
// relationIds, experimentIds, runIds}: deletes every relation of the owner (live, deleted or
// missing) and renumbers the experiments that lost one.
shell::Command db_cleanup_representative_run_relations;

}  // namespace db::experiments
