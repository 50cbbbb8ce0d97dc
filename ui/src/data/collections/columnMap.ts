// Interface field names ↔ database column names, with the fields stored as JSON text (J) or 1/0 (B).
import type { Row } from "../row";

type Kind = "J" | "B" | undefined;
interface TableColumns {
  toColumn: Map<string, string>;
  kinds: Map<string, Kind>; // by interface field name
  byColumn: Map<string, { field: string; kind: Kind }>; // both answers of a column in one look-up
}

// One line per table: field[=column][(J|B)], comma separated. createdAt/updatedAt/deletedAt are common.
const TABLES: Record<string, string> = {
  milestones: "id,projectId=project_id,title,description,timeScale=time_scale,startDate=start_date,endDate=end_date,expectedOutput=expected_output,status,progress",
  tasks: "id,projectId=project_id,milestoneId=milestone_id,title,description,taskType=task_type,priority,status,startDate=start_date,dueDate=due_date,estimatedHours=estimated_hours,actualHours=actual_hours,acceptanceCriteria=acceptance_criteria,blocker,review",
  experiments: "id,projectId=project_id,routeId=route_id,taskId=task_id,title,purposeAndQuestion=purpose_and_question,conditionSummary=condition_summary,methodSummary=method_summary,conclusionAndNextSteps=conclusion_and_next_steps,other,status,rating,tags(J),usableForPaper=usable_for_paper(B),usableForReport=usable_for_report(B),usableForPatent=usable_for_patent(B),schemaVersion=schema_version,source,conditionItems=condition_items(J),methodSteps=method_steps(J),variables(J),materials(J),customFields=custom_fields(J),legacy(J),migratedFromLegacy=migrated_from_legacy(B),experimentName=experiment_name,machineObject=machine_object,faultType=fault_type,speed,load,sensorConfig=sensor_config,dataPath=data_path,samplingRate=sampling_rate,duration,resultSummary=result_summary,problemNotes=problem_notes,nextAction=next_action,createdLocalDate=created_local_date,createdLocalTime=created_local_time,workspaceTitleIdentity=workspace_title_identity",
  experiment_runs: "id,experimentId=experiment_id,projectId=project_id,routeId=route_id,taskId=task_id,title,runLabel=run_label,status,startedAt=started_at,completedAt=completed_at,conditionSummary=condition_summary,variableParameterSummary=variable_parameter_summary,methodSummary=method_summary,resultSummary=result_summary,conclusion,summaryOther=summary_other,rating,tags(J),schemaVersion=schema_version,source,conditionItems=condition_items(J),methodSteps=method_steps(J),variables(J),materials(J),customFields=custom_fields(J),legacy(J),createdLocalDate=created_local_date,createdLocalTime=created_local_time,workspaceTitleIdentity=workspace_title_identity",
  result_metrics: "id,runId=run_id,experimentId=experiment_id,name,value,unit,description,metricGroup=metric_group,higherIsBetter=higher_is_better(B),valueType=value_type,baselineValue=baseline_value,targetValue=target_value,orderIndex=order_index,tags(J),schemaVersion=schema_version,source,customFields=custom_fields(J)",
  file_refs: "id,ownerType=owner_type,ownerId=owner_id,manuscriptChannel=manuscript_channel,resourceKind=resource_kind,fileRole=file_role,locationMode=location_mode,fileType=file_type,path,pathIdentityKey=path_identity_key,title,description,candidateRequestId=candidate_request_id,candidateOccurredAt=candidate_occurred_at,schemaVersion=schema_version,source,customFields=custom_fields(J)",
  // usableForPaper is written as 1/0 but read back as the stored number, so it is not a B field.
  outputs: "id,projectId=project_id,taskId=task_id,experimentId=experiment_id,outputName=output_name,outputType=output_type,status,structuredSummary=structured_summary(J),usableForPaper=usable_for_paper,description,provenance(J)",
  result_items: "id,projectId=project_id,routeId=route_id,taskId=task_id,experimentId=experiment_id,experimentRunId=experiment_run_id,sourceType=source_type,sourceId=source_id,title,resultType=result_type,status,structuredSummary=structured_summary(J),summary,value=value_json(J),unit,fileRefId=file_ref_id,tags(J),isAsset=is_asset(B),assetMarkedAt=asset_marked_at,assetReason=asset_reason,assetQuality=asset_quality,usableFor=usable_for(J),schemaVersion=schema_version,customFields=custom_fields(J)",
  findings: "id,projectId=project_id,routeId=route_id,taskId=task_id,experimentId=experiment_id,title,summary,status,structuredSummary=structured_summary(J),findingType=finding_type,confidence,maturity,tags(J),schemaVersion=schema_version,customFields=custom_fields(J)",
  output_candidates: "id,projectId=project_id,routeId=route_id,taskId=task_id,title,description,candidateType=candidate_type,status,structuredSummary=structured_summary(J),maturity,priority,tags(J),schemaVersion=schema_version,customFields=custom_fields(J)",
  output_gaps: "id,projectId=project_id,title,description,gapType=gap_type,status,structuredSummary=structured_summary(J),priority,relatedTaskId=related_task_id,relatedRouteNodeId=related_route_node_id,resolvedAt=resolved_at,schemaVersion=schema_version,customFields=custom_fields(J)",
  output_gap_feedback_cards: "id,projectId=project_id,outputGapId=output_gap_id,type=card_type,title,description,status,priority,archivedAt=archived_at",
  output_conversion_relations: "id,projectId=project_id,sourceType=source_type,sourceId=source_id,targetType=target_type,targetId=target_id,relationType=relation_type,note,schemaVersion=schema_version",
  output_source_links: "id,projectId=project_id,ownerType=owner_type,ownerId=owner_id,sourceType=source_type,sourceId=source_id,sourceTitleSnapshot=source_title_snapshot,sourceSummarySnapshot=source_summary_snapshot,sourceNote=source_note,relationType=relation_type,orderIndex=order_index,schemaVersion=schema_version",
  literatures: "id,title,authors(J),year,venue,publicationType=publication_type,abstract,keywords(J),doi,url,pdfPath=pdf_path,localFilePath=local_file_path,bibtexKey=bibtex_key,citationKey=citation_key,externalIds=external_ids(J),readingStatus=reading_status,importance,primaryProjectId=primary_project_id,tags(J),isArchived=is_archived(B),archivedAt=archived_at,schemaVersion=schema_version,source,customFields=custom_fields(J),aiMetadata=ai_metadata(J)",
  literature_links: "id,literatureId=literature_id,targetType=target_type,targetId=target_id,projectId=project_id,relationType=relation_type,role,description,note,strength,confidence,schemaVersion=schema_version,tags(J),customFields=custom_fields(J),aiMetadata=ai_metadata(J)",
  operation_logs: "id,operationType=operation_type,source,module,status,riskLevel=risk_level,target(J),summary,relatedEntities=related_entities(J),impactSummary=impact_summary(J),confirmation(J),feedback(J),warnings(J),errors(J),skipped(J),isRecoverable=is_recoverable(B),recycleEntryId=recycle_entry_id,actorId=actor_id,actorLabel=actor_label,refreshKeys=refresh_keys(J),schemaVersion=schema_version,lifecycleActionId=lifecycle_action_id,effectType=effect_type",
  recycle_entries: "id,entityType=entity_type,entityId=entity_id,title,summary,module,entityDeletedAt=entity_deleted_at,deletedBy=deleted_by,operationLogId=operation_log_id,canRestore=can_restore(B),cannotRestoreReason=cannot_restore_reason,knownImpactSummary=known_impact_summary(J),restoreStatus=restore_status,refreshKeys=refresh_keys(J),schemaVersion=schema_version,createdByLifecycleActionId=created_by_lifecycle_action_id,terminalLifecycleActionId=terminal_lifecycle_action_id",
  manuscript_bindings: "ownerType=owner_type,ownerId=owner_id,manuscriptChannel=manuscript_channel,defaultFolderFileRefId=default_folder_file_ref_id,defaultManuscriptFileRefId=default_manuscript_file_ref_id,currentFileRefId=current_file_ref_id,schemaVersion=schema_version",
  research_trace_event_preferences: "projectId=project_id,targetType=target_type,targetId=target_id",
};

const COMMON = "createdAt=created_at,updatedAt=updated_at,deletedAt=deleted_at";

function parse(spec: string): TableColumns {
  const table: TableColumns = { toColumn: new Map(), kinds: new Map(), byColumn: new Map() };
  for (const entry of `${spec},${COMMON}`.split(",").filter((item) => item !== "")) {
    const match = /^(\w+)(?:=(\w+))?(?:\((J|B)\))?$/.exec(entry);
    if (!match) throw new Error(`bad column entry ${entry}`);
    const field = match[1] as string;
    const column = match[2] ?? field;
    table.toColumn.set(field, column);
    table.kinds.set(field, match[3] as Kind);
    table.byColumn.set(column, { field, kind: match[3] as Kind });
  }
  return table;
}

const parsed = new Map(Object.entries(TABLES).map(([name, spec]) => [name, parse(spec)]));
const EMPTY: TableColumns = parse("");

const columnsOf = (tableName: string): TableColumns => parsed.get(tableName) ?? EMPTY;

/** The column of an interface field. */
export const columnOf = (tableName: string, field: string): string => columnsOf(tableName).toColumn.get(field) ?? field;

/** An interface record as a database row: mapped names, undefined → null, J fields and lists as JSON, booleans as 1/0. */
export function toDatabaseRow(tableName: string, record: Row): Row {
  const table = columnsOf(tableName);
  const row: Row = {};
  for (const [field, value] of Object.entries(record)) {
    const column = table.toColumn.get(field) ?? field;
    if (value === undefined) row[column] = null;
    else if ((table.kinds.get(field) === "J" && value !== null) || Array.isArray(value)) row[column] = JSON.stringify(value);
    else if (typeof value === "boolean") row[column] = value ? 1 : 0;
    else row[column] = value;
  }
  return row;
}

/** A database row as an interface record: J texts parsed (raw text kept when not JSON), B as booleans, nulls dropped. */
export function fromDatabaseRow(tableName: string, row: Row): Row {
  const { byColumn } = columnsOf(tableName);
  const record: Row = {};
  // Runs once per row of every list a page reads (tens of thousands a load): one look-up per column.
  for (const column in row) {
    if (!Object.hasOwn(row, column)) continue;
    const value = row[column];
    if (value === null || value === undefined) continue;
    const mapped = byColumn.get(column);
    const field = mapped?.field ?? column;
    const kind = mapped?.kind;
    if (kind === "J" && typeof value === "string") record[field] = parseJsonText(value);
    else if (kind === "B") record[field] = value === true || value === 1 || value === "1";
    else record[field] = value;
  }
  return record;
}

// Most stored lists and maps are empty; those need no parser.
function parseJsonText(text: string): unknown {
  if (text === "[]") return [];
  if (text === "{}") return {};
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}
