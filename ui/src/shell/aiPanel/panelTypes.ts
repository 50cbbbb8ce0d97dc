// The AI panel's own vocabulary, shared by the panel's session, its controller and the views.
export type Workspace = "chat" | "context-preview" | "context-edit" | "context-builder" | "operations";
export interface PanelError { title: string; message: string }
