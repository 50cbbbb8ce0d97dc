import { describe, expect, it } from "vitest";
import { buildReviewFileRefCreateInput } from "../../services/reviews/reviewFileRefService";
import { pathSaveOf } from "./ReviewPathRecords";

const form = (over: Partial<Parameters<typeof pathSaveOf>[0]>) => ({ originalPath: "", title: "", path: "", description: "", fileType: "", ...over });

describe("saving a path record", () => {
  it.each([
    ["a blank path writes nothing", form({ path: "  " }), undefined],
    ["a new record is created with the review material type", form({ path: " /data/a.csv ", title: " A " }), { kind: "create", input: { path: "/data/a.csv", title: "A", fileType: "review_material", description: "" } }],
    ["a changed path replaces the path", form({ id: "f1", originalPath: "/data/a.csv", path: "/data/b.csv", fileType: "other" }), { kind: "replace", id: "f1", patch: { path: "/data/b.csv", title: "", fileType: "other", description: "", resourceKind: "file" } }],
    ["the same path only updates the metadata", form({ id: "f1", originalPath: "/data/a.csv", path: "/data/a.csv ", description: " note " }), { kind: "update", id: "f1", patch: { title: "", fileType: "review_material", description: "note" } }],
  ])("%s", (_name, input, expected) => {
    expect(pathSaveOf(input)).toEqual(expected);
  });

  it("registers a file record re-pointed at a folder as a folder, as a new folder record is", () => {
    const picked = form({ id: "f1", originalPath: "/data/a.csv", path: "/data/set", fileType: "data_folder" });
    expect(pathSaveOf(picked)).toMatchObject({ kind: "replace", patch: { fileType: "data_folder", resourceKind: "folder" } });
    expect(buildReviewFileRefCreateInput("r1", { path: "/data/set", fileType: "data_folder" }).resourceKind).toBe("folder");
  });
});
