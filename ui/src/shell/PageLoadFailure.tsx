// A page load that failed, told the same way on every page: what failed and a button that loads
// again. The button stays disabled while the load it started is out, so one click is one load.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";

export interface PageLoadFailureProps {
  /** The page's own failure text; the shared one when not given. */
  title?: string;
  /** What went wrong, as the load reported it. */
  detail?: string;
  onRetry: () => Promise<unknown> | void;
}

export function PageLoadFailure({ title, detail, onRetry }: PageLoadFailureProps) {
  const { t } = useI18n();
  const [retrying, setRetrying] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);
  const retry = () => {
    setRetrying(true);
    void Promise.resolve()
      .then(onRetry)
      .catch(() => undefined)
      .finally(() => mounted.current && setRetrying(false));
  };
  return (
    <div className="page-notice page-load-failure" role="alert" data-testid="page-load-failure">
      <strong>{title ?? t("pageLoadFailed")}</strong>
      {detail && <p>{detail}</p>}
      <div className="button-row">
        <button type="button" className="secondary-button" data-testid="page-load-retry" disabled={retrying} onClick={retry}>{t("pageLoadRetry")}</button>
      </div>
    </div>
  );
}
