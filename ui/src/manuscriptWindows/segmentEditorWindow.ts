// The segmented manuscript editor window is loaded lazily, only when a page opens it; pages reach
// the loader through this context.
import { createContext } from "react";

export const loadSegmentEditorWindow = () => import("./ManuscriptSegmentEditorWindow");
export const SegmentEditorWindowLoader = createContext(loadSegmentEditorWindow);
