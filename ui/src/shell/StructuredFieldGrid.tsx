// The container of an editor's structured outline fields.
import type { ReactNode } from "react";

export function StructuredFieldGrid({ className, children }: { className?: string; children?: ReactNode }) {
  const base = "structured-edit-field-grid semantic-textarea-grid-structured";
  return <div className={className ? `${base} ${className}` : base}>{children}</div>;
}
