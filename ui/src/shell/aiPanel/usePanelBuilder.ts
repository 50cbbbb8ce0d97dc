// The AI panel's context builder: the research objects of the project in scope (read once the
// builder is shown), the chosen objects, and building the context from them.
import { useCallback, useEffect, useMemo, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { AssociatedDocuments } from "./contextBuilder";
import { OBJECT_CATEGORIES, SELECTION_LIMIT, toggleObject, type ObjectCategory } from "./objectSelection";
import type { ProjectObjects } from "./panelObjects";
import type { AiPanelPorts } from "./panelPorts";
import { OTHER_SCOPE } from "./projectScope";
import type { AiBuiltContext, AiContextDetail, AiSelectedObject } from "./slotContract";
import { useLatestLoad } from "../useLatestLoad";
import type { PanelError, Workspace } from "./panelTypes";

type Setter<T> = Dispatch<SetStateAction<T>>;

/** The panel state the builder reads and the parts of it a build or a failed read changes. */
export interface BuilderDeps {
  ports: AiPanelPorts;
  mounted: RefObject<boolean>;
  workspace: Workspace;
  setWorkspace: Setter<Workspace>;
  conversationId: string | null;
  scope: string;
  projectId: string | null;
  projectTitle: string;
  contextDetail: AiContextDetail;
  associatedDocuments: AssociatedDocuments;
  selection: AiSelectedObject[];
  setSelection: Setter<AiSelectedObject[]>;
  building: boolean;
  setBuilding: Setter<boolean>;
  setBuiltContext: Setter<AiBuiltContext | null>;
  setAssociated: Setter<{ included: number; missing: number } | null>;
  setError: Setter<PanelError | null>;
  discardBuilt(): void;
}

export function usePanelBuilder(deps: BuilderDeps) {
  const { t } = useI18n();
  const {
    ports, mounted, workspace, setWorkspace, conversationId, scope, projectId, projectTitle, contextDetail, associatedDocuments, selection, setSelection, building, setBuilding,
    setBuiltContext, setAssociated, setError, discardBuilt,
  } = deps;
  const [category, setCategory] = useState<ObjectCategory>("route");
  const [objects, setObjects] = useState<ProjectObjects | null>(null);
  const [objectsLoading, setObjectsLoading] = useState(false);
  const objectReads = useLatestLoad();

  // The research objects of the project in scope, read once the builder shows them: reading every
  // collection while the panel opens would hold up the history and the thread.
  const [objectsWanted, setObjectsWanted] = useState(false);
  if (workspace === "context-builder" && !objectsWanted) {
    setObjectsWanted(true);
    if (projectId) setObjectsLoading(true);
  }
  useEffect(() => {
    const isLatest = objectReads.begin();
    setObjects(null);
    if (!projectId || !objectsWanted) {
      setObjectsLoading(false);
      return;
    }
    setObjectsLoading(true);
    ports.listObjects(projectId).then(
      (list) => {
        if (!isLatest()) return;
        setObjects(list);
        setObjectsLoading(false);
      },
      () => {
        if (!isLatest()) return;
        setObjectsLoading(false);
        setSelection([]);
        setBuiltContext(null);
        setError({ title: "研究对象暂不可用", message: "暂时无法读取当前课题的研究对象，请稍后重试。" });
      },
    );
  }, [ports, projectId, objectsWanted]);

  const toggleSelected = useCallback((object: AiSelectedObject) => {
    const result = toggleObject(selection, object);
    if (result.kind === "limit") {
      setError({ title: "已达到选择上限", message: `每次最多选择 ${SELECTION_LIMIT} 个研究对象。` });
      return;
    }
    setSelection(result.selection);
    discardBuilt();
  }, [selection, discardBuilt]);

  const buildContext = useCallback(async () => {
    if (!conversationId) {
      setError({ title: "请先选择对话", message: "新建或选择一个对话后再构建上下文。" });
      return;
    }
    if (scope === OTHER_SCOPE) {
      setError({ title: t("aiOtherScopeTitle"), message: t("aiOtherScopeMessage") });
      return;
    }
    if (!projectId) {
      setError({ title: t("aiMissingProjectTitle"), message: t("aiMissingProjectMessage") });
      return;
    }
    if (building) return;
    setBuilding(true);
    const request = { projectTitle, contextDetail, associatedDocuments, objects: selection };
    try {
      const result = await ports.buildContext(request);
      if (!mounted.current) return;
      setBuiltContext(result.context);
      setAssociated(result.associated);
      setError(null);
      setWorkspace("context-preview");
    } catch {
      if (mounted.current) setError({ title: t("aiContextBuildFailed"), message: t("aiContextBuildFailedMessage") });
    } finally {
      if (mounted.current) setBuilding(false);
    }
  }, [conversationId, scope, projectId, projectTitle, building, contextDetail, associatedDocuments, selection, ports, t]);

  const categoryCounts = useMemo(() => {
    const counts = {} as Record<ObjectCategory, number>;
    for (const { id } of OBJECT_CATEGORIES) counts[id] = objects?.[id].length ?? 0;
    return counts;
  }, [objects]);

  return { category, setCategory, objects, objectsLoading, categoryCounts, toggleSelected, buildContext };
}
