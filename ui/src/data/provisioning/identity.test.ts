import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { writeCanonicalJson, type CanonicalValue } from "../canonicalJson";
import {
  canonicalPlacementIdentityHash,
  canonicalResourceIdentityHash,
  mainlinePathKey,
  parentSharedIdentityHash,
  parentSharedIdentityText,
  placementIdentityText,
  resourceIdentityObject,
  stepEvidenceHash,
  stepEvidenceText,
  type ProvisioningScope,
} from "./identity";

type Case = any;
const vectors = JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/vectors/provisioning_identity.json"), "utf8")) as Record<string, Case[]>;

const codeOf = (run: () => unknown): string => {
  try {
    run();
    return "";
  } catch (error) {
    return (error as { code?: string }).code ?? String(error);
  }
};

describe("shared provisioning identity vectors", () => {
  it.each(vectors.canonicalJson!.filter((c: Case) => !c.backendOnly))("canonical JSON: $name", (c: Case) => {
    let value: CanonicalValue = c.valueText !== undefined ? JSON.parse(c.valueText) : c.value;
    if (c.bigints) value = (value as CanonicalValue[]).map((v, i) => (c.bigints[i] ? BigInt(c.bigints[i]) : v));
    if (c.fails) expect(() => writeCanonicalJson(value)).toThrow();
    else expect(writeCanonicalJson(value)).toBe(c.bytes);
  });

  it("path keys and White_Space trim", () => {
    for (const c of vectors.pathKeys!) {
      if (c.error) expect(codeOf(() => mainlinePathKey(c.input)), c.input).toBe(c.error);
      else expect(mainlinePathKey(c.input), c.input).toBe(c.key);
    }
    for (const c of vectors.whiteSpaceTrim!) {
      if (c.pathKeyError) expect(codeOf(() => mainlinePathKey(c.input)), c.name).toBe(c.pathKeyError);
      else expect(mainlinePathKey(c.input), c.name).toBe(c.pathKey);
    }
  });

  it("resource identities", async () => {
    for (const c of vectors.resourceIdentity!) {
      expect(writeCanonicalJson(resourceIdentityObject(c.scope as ProvisioningScope))).toBe(c.text);
      expect(await canonicalResourceIdentityHash(c.scope)).toBe(c.hash);
    }
  });

  it("placements, with capitals and out-of-order channels", async () => {
    for (const c of vectors.placements!) {
      const args = [c.scopeKind, c.manuscriptChannel, c.directory, c.manuscripts] as const;
      if (c.error) {
        expect(codeOf(() => placementIdentityText(...args)), JSON.stringify(c)).toBe(c.error);
      } else {
        expect(placementIdentityText(...args)).toBe(c.text);
        expect(await canonicalPlacementIdentityHash(...args)).toBe(c.hash);
      }
    }
  });

  it("step evidence, the observed identity being plain text", async () => {
    for (const c of vectors.stepEvidence!) {
      const args = [c.scope, c.stepKind, c.stepScope, c.observedIdentity, c.resourceRecordId] as const;
      expect(stepEvidenceText(...args)).toBe(c.text);
      expect(await stepEvidenceHash(...args)).toBe(c.hash);
    }
  });

  it("parent shared identities", async () => {
    for (const c of vectors.parentIdentity!) {
      expect(parentSharedIdentityText(c.path)).toBe(c.text);
      expect(await parentSharedIdentityHash(c.path)).toBe(c.hash);
    }
  });
});

describe("canonical writer beyond the vectors", () => {
  it("refuses what the backend cannot hash the same way", () => {
    expect(() => writeCanonicalJson(Number.MAX_SAFE_INTEGER + 1)).toThrow();
    expect(() => writeCanonicalJson("\ud800")).toThrow();
    expect(writeCanonicalJson({ z: [{ b: 1, a: "\u007f" }] })).toBe('{"z":[{"a":"\u007f","b":1}]}');
  });
});
