export default function ManuscriptSegmentEditorWindow() { return null; }
