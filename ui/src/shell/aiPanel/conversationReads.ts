// Reads of the selected conversation carry a sequence number: only the reply to the latest read of
// the conversation still selected is applied, so a slow earlier reply never shows another conversation.
export interface ReadTicket { readonly sequence: number; readonly conversationId: string }

export class ConversationReads {
  private sequence = 0;
  private selected: string | null = null;

  /** Starts a read of `conversationId` and makes it the selected conversation. */
  begin(conversationId: string): ReadTicket {
    this.sequence += 1;
    this.selected = conversationId;
    return { sequence: this.sequence, conversationId };
  }

  /** True only for the latest read, and only while its conversation is still the selected one. */
  isCurrent(ticket: ReadTicket): boolean {
    return ticket.sequence === this.sequence && ticket.conversationId === this.selected;
  }

  /** Drops every reply still on its way (the panel closed or the selection was cleared). */
  reset(): void {
    this.sequence += 1;
    this.selected = null;
  }
}
