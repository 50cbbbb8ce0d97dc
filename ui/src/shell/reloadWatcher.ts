// Page reloads driven by refresh events: reloads never overlap, and events that arrive during a
// reload collapse into one pending slot holding the latest.
import { refreshEventMatches, subscribeRefreshEvents, type RefreshEvent } from "../data/refreshEvents";

export interface ReloadWatcherOptions {
  page: string;
  keys: readonly string[];
  reload: (event: RefreshEvent) => Promise<unknown>;
  onMatched?: (event: RefreshEvent) => void;
  onRefreshFeedback?: (event: RefreshEvent) => void;
  onReloadError?: (error: unknown, event: RefreshEvent) => void;
}

export class ReloadWatcher {
  private running = false;
  private pending: RefreshEvent | undefined;
  private stopped = false;
  private readonly subscription: { unsubscribe: () => void };

  constructor(private readonly options: ReloadWatcherOptions, subscribe = subscribeRefreshEvents) {
    this.subscription = subscribe((event) => this.receive(event));
  }

  receive(event: RefreshEvent): void {
    if (this.stopped || !refreshEventMatches(event, this.options.keys)) return;
    this.options.onMatched?.(event);
    this.options.onRefreshFeedback?.(event);
    this.pending = event;
    if (!this.running) void this.loop();
  }

  stop(): void {
    this.stopped = true;
    this.pending = undefined;
    this.subscription.unsubscribe();
  }

  private async loop(): Promise<void> {
    this.running = true;
    while (this.pending && !this.stopped) {
      const event = this.pending;
      this.pending = undefined;
      try {
        await this.options.reload(event);
      } catch (error) {
        console.warn(`Refresh reload failed for ${this.options.page}.`, error);
        this.options.onReloadError?.(error, event);
      }
    }
    this.running = false;
  }
}
