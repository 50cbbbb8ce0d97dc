import { describe, expect, it } from "vitest";
import { acquireOwnerLock } from "../data/ownerLocks";
import { createEntityLink, ensureEntityLink, removeEntityLink, resolveEntityReference, type EntityLinkPorts } from "./entityLinkService";

type Row = Record<string, unknown>;

function ports(planning: Record<string, Row[]>, collections: Record<string, Row[]> = {}) {
  const links: Row[] = [...(planning.entityLinks ?? [])];
  const p: EntityLinkPorts = {
    readPlanning: async () => ({ ...planning, entityLinks: links }),
    readCollection: async (name, id) => (collections[name] ?? []).find((row) => row.id === id),
    createLink: async (input) => {
      const row = { ...input, id: `link-${links.length + 1}`, deletedAt: null };
      links.push(row);
      return row;
    },
    deleteLink: async (id) => links.splice(links.findIndex((row) => row.id === id), 1),
  };
  return { p, links };
}

describe("entity reference resolver", () => {
  it.each([
    [{ targetType: "route", targetId: "r-1" }, "valid", "routeNode"],
    [{ targetType: "researchOutput", targetId: "o-1" }, "valid", "output"],
    [{ targetType: "task", targetId: "gone" }, "missing", undefined],
    [{ targetType: "task", targetId: "  " }, "invalid_id", undefined],
    [{ targetType: "planet", targetId: "x" }, "unsupported_type", undefined],
  ])("%o resolves as %s", async (input, status, type) => {
    const { p } = ports({ routeNodes: [{ id: "r-1", title: "Route" }], tasks: [{ id: "gone", deletedAt: "2026-01-01" }] }, { outputs: [{ id: "o-1", outputName: "Paper" }] });
    const resolved = await resolveEntityReference(input, p);
    expect(resolved.status).toBe(status);
    expect(resolved.resolution?.type).toBe(type);
  });
});

describe("entity links", () => {
  const input = { sourceType: "resultItem", sourceId: "ri-1", targetType: "experiment", targetId: "e-1", relationType: "derived_from" };

  it("reuses an identical link and refuses a deleted target with every issue and no write", async () => {
    const { p, links } = ports({}, { resultItems: [{ id: "ri-1", title: "R" }], experiments: [{ id: "e-1", title: "E" }, { id: "e-2", deletedAt: "x" }] });
    expect((await createEntityLink(input, p)).relation).toBe("created");
    expect(await ensureEntityLink({ ...input, sourceId: " ri-1 " }, p)).toMatchObject({ relation: "reused", feedback: { skipped: ["entity_link_already_exists"] } });
    await expect(createEntityLink({ ...input, targetId: "e-2", relationType: "owns" }, p)).rejects.toThrow(
      "EntityLink validation failed: invalid_relation_type: EntityLink relationType is not supported: owns; invalid_target: Entity reference target not found: experiment/e-2",
    );
    expect(links).toHaveLength(1);
  });

  it("refuses while an experiment end is being hard-deleted and releases the locks it took", async () => {
    const { p } = ports({}, { resultItems: [{ id: "ri-1" }], experiments: [{ id: "e-1" }] });
    const release = acquireOwnerLock("experiment", "e-1", "hardMetadataDelete");
    await expect(createEntityLink(input, p)).rejects.toThrow("LIFECYCLE_SESSION_SAVING: EntityLink owner hard delete is active.");
    release?.();
    await createEntityLink(input, p);
    const exclusive = acquireOwnerLock("experiment", "e-1", "hardMetadataDelete");
    expect(exclusive).toBeDefined();
    exclusive?.();
  });

  it("removes a link once and skips an unknown one", async () => {
    const { p, links } = ports({ entityLinks: [{ id: "l-1", ...input, deletedAt: null }] });
    expect((await removeEntityLink("l-1", p)).relation).toBe("deleted");
    expect(links).toHaveLength(0);
    expect((await removeEntityLink("l-1", p)).status).toBe("skipped");
  });
});
