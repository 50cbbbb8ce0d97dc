// A record update against a real marlune-headless process while another writer deletes the record
// between the update's read and its write. Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../bridge/headlessBridge.testkit";
import { COLLECTIONS } from "./descriptors";
import { EntityCollectionRepository } from "./repository";

type Invoke = (cmd: string, payload?: Record<string, unknown>) => Promise<unknown>;
const bridge = () => (window as unknown as { __MARLUNE__: { invoke: Invoke } }).__MARLUNE__;

let backend: HeadlessBridge | undefined;

describe.skipIf(!existsSync(headlessBinary))("an update racing a delete, against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-repository-headless-");
  });
  afterAll(() => backend?.stop());

  const softDelete = { cmd: "db_soft_delete_record", args: { updatedAt: "2027-03-01T00:00:00.000Z", deletedAt: "2027-03-01T00:00:00.000Z" } };
  const purge = { cmd: "db_hard_delete_record", args: {} };
  it.each([
    ["a delete", [softDelete], { title: "before", deletedAt: softDelete.args.deletedAt }],
    ["a delete and its permanent delete", [softDelete, purge], undefined],
  ])("keeps %s landing between the read and the write, and answers the record as gone", async (_, deletes, inTheBin) => {
    const findings = new EntityCollectionRepository(COLLECTIONS.findings);
    const created = await findings.create({ projectId: "p1", title: "before", summary: "s" });
    const real = bridge().invoke;
    let deleted = false;
    bridge().invoke = async (cmd, payload = {}) => {
      // The other writer's delete lands after the update has read the live row.
      if (!deleted && (cmd === "db_update_record" || cmd === "db_save_record")) {
        deleted = true;
        for (const { cmd: command, args } of deletes) await real(command, { tableName: "findings", id: created.id, ...args });
      }
      return real(cmd, payload);
    };
    try {
      expect(await findings.update(created.id, { title: "after" })).toBeUndefined();
    } finally {
      bridge().invoke = real;
    }
    expect(deleted).toBe(true);
    expect(await findings.getById(created.id)).toBeUndefined();
    const kept = await findings.getDeletedById(created.id);
    if (inTheBin) expect(kept).toMatchObject(inTheBin);
    else expect(kept).toBeUndefined();
  });
});
