// The request handle of the operation confirmation dialog: one open request at a time; a newer
// request, leaving the page or closing answers the older one.

export interface OperationPreviewItem {
  entityType: string;
  entityId: string;
  title: string;
  description?: string;
  severity?: string;
}

export interface OperationPreview {
  operation: string;
  target: { title: string };
  summary?: string;
  affectedEntityCount?: number;
  affectedItems?: OperationPreviewItem[];
  warnings?: string[];
  blockingReasons?: string[];
  canProceed: boolean;
  confirmLabel?: string;
  cancelLabel?: string;
}

export class ConfirmationRequests {
  private current: { preview: OperationPreview; answer: (value: boolean) => void } | undefined;
  private readonly listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  get preview(): OperationPreview | undefined {
    return this.current?.preview;
  }

  requestConfirmation(preview: OperationPreview): Promise<boolean> {
    this.settle(false, false);
    return new Promise<boolean>((answer) => {
      this.current = { preview, answer };
      this.notify();
    });
  }

  confirm = (): void => this.settle(true);
  cancel = (): void => this.settle(false);
  /** The page went away: an open request is answered false. */
  dispose = (): void => this.settle(false);

  private settle(value: boolean, notify = true): void {
    const open = this.current;
    this.current = undefined;
    open?.answer(value);
    if (open && notify) this.notify();
  }

  private notify(): void {
    this.listeners.forEach((listener) => listener());
  }
}
