// A read-only view of structured outline fields: one section per field, its lines as bullets.
export interface StructuredSummaryField {
  key: string;
  label: string;
  content: string | readonly string[] | null | undefined;
}

function summaryLines(content: StructuredSummaryField["content"]): string[] {
  const texts = typeof content === "string" ? [content] : Array.isArray(content) ? content : [];
  return texts
    .flatMap((text) => (typeof text === "string" ? text.split(/\r\n|\r|\n/) : []))
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

export function StructuredSummaryDisplay({ fields, emptyText, className }: { fields: readonly StructuredSummaryField[]; emptyText: string; className?: string }) {
  return (
    <div className={className ? `structured-summary-display ${className}` : "structured-summary-display"}>
      {fields.map((field) => {
        const lines = summaryLines(field.content);
        return (
          <section key={field.key} className="structured-summary-section">
            <h3 className="structured-summary-section__title">{field.label}</h3>
            {lines.length > 0 ? (
              <ul className="structured-summary-list">{lines.map((line, index) => <li key={index}>{line}</li>)}</ul>
            ) : (
              <ul className="structured-summary-empty"><li>{emptyText}</li></ul>
            )}
          </section>
        );
      })}
    </div>
  );
}
