// A description list of label and value pairs, each pair in its own group.
export function TermList({ rows }: { rows: readonly (readonly [string, string])[] }) {
  return (
    <dl className="page-dl">
      {rows.map(([term, value]) => (
        <div key={term}>
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
