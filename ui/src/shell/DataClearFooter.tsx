// The footer of editor forms: a collapsible region with the clear and delete actions beside the
// form's own buttons. The actions stay inert until the region is opened, so a stray click or tab
// never empties or deletes a record.
import { useState, type ReactNode } from "react";

export interface DataClearFooterProps {
  /** Another record opened in the same form: the region starts collapsed again. */
  contextKey: string;
  label: string;
  className?: string;
  clearLabel?: string;
  onClear?: () => void;
  clearDisabled?: boolean;
  deleteLabel?: string;
  onDelete?: () => void;
  deleteDisabled?: boolean;
  /** Prefix of the toggle's and actions' test ids ("-data-clear", "-clear", "-delete"). */
  testId?: string;
  /** The form's own action buttons. */
  children?: ReactNode;
}

export function DataClearFooter({ contextKey, className, children, ...region }: DataClearFooterProps) {
  return (
    <div className={className ? `${className} data-clear-footer-row` : "data-clear-footer-row"}>
      <DataClearRegion key={contextKey} {...region} />
      {children !== undefined && <div className="button-row data-clear-footer-actions">{children}</div>}
    </div>
  );
}

function DataClearRegion(props: Omit<DataClearFooterProps, "contextKey" | "className" | "children">) {
  const [expanded, setExpanded] = useState(false);
  const inert = { "aria-hidden": expanded ? undefined : true, tabIndex: expanded ? undefined : -1 } as const;
  const testId = (suffix: string) => (props.testId ? `${props.testId}-${suffix}` : undefined);
  return (
    <div className="data-clear-region">
      <button type="button" className="data-clear-toggle" data-testid={testId("data-clear")} aria-expanded={expanded} onClick={() => setExpanded((open) => !open)}>
        <span className="data-clear-arrow" aria-hidden="true">{expanded ? "▶" : "▼"}</span>
        {props.label}
      </button>
      {props.onClear && props.clearLabel && (
        <button type="button" className="secondary-button data-clear-action" data-testid={testId("clear")} disabled={!expanded || props.clearDisabled} onClick={props.onClear} {...inert}>
          {props.clearLabel}
        </button>
      )}
      {props.onDelete && props.deleteLabel && (
        <button type="button" className="danger-button data-clear-action" data-testid={testId("delete")} disabled={!expanded || props.deleteDisabled} onClick={props.onDelete} {...inert}>
          {props.deleteLabel}
        </button>
      )}
    </div>
  );
}
