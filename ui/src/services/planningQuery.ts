// The filter of the planning queries, shared by the planning service and its review part.
export interface QueryFilter {
  includeDeleted?: boolean; includeArchived?: boolean; projectId?: string; routeNodeId?: string; routeNodeIds?: string[]; taskId?: string; taskIds?: string[];
  parentNodeId?: string; status?: string; priority?: string; search?: string; directionId?: string; timeBucket?: string;
  projectIds?: string[]; includeGlobal?: boolean; frequency?: string; targetType?: string; isActive?: boolean; routineId?: string; routineIds?: string[]; periodKey?: string;
}
