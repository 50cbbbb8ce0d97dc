// Reads of the selected conversation: only the reply to the latest read of the conversation still
// selected is applied, so a slow earlier reply never shows another conversation.
import { latestLoad } from "../useLatestLoad";

export interface ReadTicket { readonly isLatest: () => boolean; readonly conversationId: string }

export class ConversationReads {
  private readonly loads = latestLoad();
  private selected: string | null = null;

  /** Starts a read of `conversationId` and makes it the selected conversation. */
  begin(conversationId: string): ReadTicket {
    this.selected = conversationId;
    return { isLatest: this.loads.begin(), conversationId };
  }

  /** True only for the latest read, and only while its conversation is still the selected one. */
  isCurrent(ticket: ReadTicket): boolean {
    return ticket.isLatest() && ticket.conversationId === this.selected;
  }

  /** Drops every reply still on its way (the panel closed or the selection was cleared). */
  reset(): void {
    this.loads.drop();
    this.selected = null;
  }
}
