// Markdown templates: three built-in ones in the interface's language and the user's own, kept in
// local storage (written only when the disk has room). A damaged or missing store reads as no user templates.
import { setItemWithRoom } from "../../data/planning/diskRoom";

export const TEMPLATE_STORAGE_KEY = "vorlix.markdownTemplates.v1";
export const TEMPLATE_SCOPES = [
  "experimentRecord", "experimentRunRecord", "literatureRecord", "literatureOutline", "literatureProjectNotes", "reviewRecord", "outputRecord", "common",
] as const;
export type TemplateScope = (typeof TEMPLATE_SCOPES)[number];

export interface MarkdownTemplateRecord {
  id: string;
  scope: TemplateScope;
  name: string;
  description?: string;
  body: string;
  source: "builtIn" | "user";
  status: "active" | "archived";
  createdAt?: string;
  updatedAt?: string;
}

export class TemplateStoreError extends Error {}

type Locale = "zh-CN" | "en-US";
const headings = (list: string[]): string => list.map((title) => `## ${title}`).join("\n\n");

function builtIns(locale: Locale): MarkdownTemplateRecord[] {
  const en = locale === "en-US";
  return [
    {
      id: "built-in-experiment-record", scope: "experimentRecord", name: "实验记录模板", description: "用于记录实验目的、条件、方法、过程和结论。", source: "builtIn", status: "active",
      body: headings(en ? ["Purpose", "Conditions", "Methods", "Process", "Issues", "Results", "Conclusions", "Notes"] : ["目的", "条件", "方法", "过程", "异常", "结果", "结论", "备注"]),
    },
    {
      id: "built-in-experiment-run-record", scope: "experimentRunRecord", name: "Run 记录模板", description: "用于记录 Run 条件、变量、执行过程和结果。", source: "builtIn", status: "active",
      body: headings(en ? ["Run conditions", "Variables and parameters", "Execution process", "Issues", "Results", "Conclusions", "Notes"] : ["运行条件", "变量与参数", "执行过程", "异常记录", "结果", "结论", "补充说明"]),
    },
    {
      id: "built-in-common-record", scope: "common", name: "通用记录模板", description: "用于记录通用背景、过程、结论和下一步。", source: "builtIn", status: "active",
      body: headings(en ? ["Background", "Key points", "Evidence", "Conclusions", "Next steps"] : ["背景", "要点", "证据", "结论", "下一步"]),
    },
  ];
}

export const templateScopeOf = (ownerType: string): TemplateScope =>
  ({ experiment: "experimentRecord", experimentRun: "experimentRunRecord", literature: "literatureRecord", review: "reviewRecord" } as Record<string, TemplateScope>)[ownerType] ?? "outputRecord";

const storage = (): Storage | undefined => {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
};

const isText = (value: unknown): value is string => typeof value === "string";

export function readUserTemplates(store: Storage | undefined = storage()): MarkdownTemplateRecord[] {
  if (!store) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(store.getItem(TEMPLATE_STORAGE_KEY) ?? "null");
  } catch {
    return [];
  }
  const list = (parsed as { templates?: unknown } | null)?.templates;
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry): MarkdownTemplateRecord[] => {
    const e = entry as Record<string, unknown> | null;
    if (!e || !isText(e.id) || !isText(e.scope) || !isText(e.name) || !isText(e.body) || e.source !== "user" || !(TEMPLATE_SCOPES as readonly string[]).includes(e.scope)) return [];
    return [{
      id: e.id, scope: e.scope as TemplateScope, name: e.name, body: e.body, source: "user", status: e.status === "archived" ? "archived" : "active",
      ...(isText(e.description) ? { description: e.description } : {}), ...(isText(e.createdAt) ? { createdAt: e.createdAt } : {}), ...(isText(e.updatedAt) ? { updatedAt: e.updatedAt } : {}),
    }];
  });
}

const applies = (template: MarkdownTemplateRecord, scope: TemplateScope): boolean =>
  template.status === "active" && (template.scope === scope || (template.scope === "common" && scope !== "literatureOutline" && scope !== "literatureProjectNotes"));

export class MarkdownTemplateStore {
  constructor(private readonly locale: () => Locale, private readonly store: () => Storage | undefined = storage) {}

  /** Built-in, extra and user templates of a scope; the first of an id wins. */
  list(scope: TemplateScope, extra: MarkdownTemplateRecord[] = []): MarkdownTemplateRecord[] {
    const seen = new Set<string>();
    return [...builtIns(this.locale()), ...extra, ...readUserTemplates(this.store())].filter((t) => applies(t, scope) && !seen.has(t.id) && !!seen.add(t.id));
  }

  async create(input: { scope: TemplateScope; name: string; body: string; description?: string }): Promise<MarkdownTemplateRecord> {
    const name = input.name.trim();
    const body = input.body.trim();
    if (!name || !body) throw new TemplateStoreError("Markdown template name and body are required.");
    const at = new Date().toISOString();
    const description = input.description?.trim();
    const record: MarkdownTemplateRecord = {
      id: `user-md-template-${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`, scope: input.scope, name, body, source: "user", status: "active",
      ...(description ? { description } : {}), createdAt: at, updatedAt: at,
    };
    await this.write([...this.users(), record]);
    return record;
  }

  async update(id: string, patch: Partial<Pick<MarkdownTemplateRecord, "scope" | "status" | "name" | "body" | "description">>): Promise<MarkdownTemplateRecord> {
    const users = this.users();
    const found = users.find((t) => t.id === id);
    if (!found) throw new TemplateStoreError("Markdown template not found.");
    if (patch.scope) found.scope = patch.scope;
    if (patch.status) found.status = patch.status;
    if (patch.name?.trim()) found.name = patch.name.trim();
    if (patch.body?.trim()) found.body = patch.body.trim();
    if (patch.description !== undefined) {
      const description = patch.description.trim();
      if (description) found.description = description;
      else delete found.description;
    }
    found.updatedAt = new Date().toISOString();
    await this.write(users);
    return found;
  }

  delete(id: string, scope?: TemplateScope): Promise<void> {
    return this.write(this.users().filter((t) => t.id !== id || (scope !== undefined && t.scope !== scope)));
  }

  reset(scope?: TemplateScope): Promise<void> {
    return this.write(scope === undefined ? [] : this.users().filter((t) => t.scope !== scope));
  }

  copy(template: MarkdownTemplateRecord, scope: TemplateScope, suffix: string): Promise<MarkdownTemplateRecord> {
    return this.create({ scope, name: `${template.name} ${suffix}`, body: template.body, ...(template.description ? { description: template.description } : {}) });
  }

  private users(): MarkdownTemplateRecord[] {
    return readUserTemplates(this.store());
  }

  private async write(templates: MarkdownTemplateRecord[]): Promise<void> {
    const store = this.store();
    if (!store) throw new TemplateStoreError("Markdown template storage is unavailable.");
    await setItemWithRoom(store, TEMPLATE_STORAGE_KEY, JSON.stringify({ version: 1, templates }));
  }
}
