import "./styles.css";
import { createRoot } from "react-dom/client";

const root = document.getElementById("root");
if (root) createRoot(root).render(<div className="app-container">Marlune</div>);
void import("./shell/window");
void import("./manuscript/ManuscriptSegmentEditorWindow");
