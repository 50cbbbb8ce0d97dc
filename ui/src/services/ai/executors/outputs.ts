// Records of the five output layers proposed by the assistant, written through the output services
// the output pages use. The readback names the suggestion and the claim it was applied under.
import { trimWhiteSpace } from "../../../data/paths/text";
import { structuredSummaryList, type OutputLayer } from "../../outputLayers";
import { NoEffectError, type StandardResultExecutor } from "../standardResults";
import { failureCode, proposalFields, receiptOf, runCreate, runUpdate, targetOf, writtenRecord } from "./kit";
import type { Row } from "../../../data/row";

type Create = (input: Row) => Promise<Row>;
type Update = (id: string, patch: Row) => Promise<Row | undefined>;
type Read = (id: string) => Promise<Row | undefined>;

export interface OutputLayerWrites {
  create: Create;
  update: Update;
  read: Read;
}

export type OutputWrites = Readonly<Record<OutputLayer, OutputLayerWrites>>;

interface LayerRules {
  service: { CREATE: string; UPDATE: string };
  titleField: string;
  briefField: string;
  /** Fixed input a create of the layer needs beyond the proposal. */
  createDefaults?: Row;
}

const RULES: Readonly<Record<OutputLayer, LayerRules>> = {
  resultItem: { service: { CREATE: "outputConversionService.createResultItem", UPDATE: "outputConversionService.updateResultItem" }, titleField: "title", briefField: "summary" },
  finding: { service: { CREATE: "outputConversionService.createFinding", UPDATE: "outputConversionService.updateFinding" }, titleField: "title", briefField: "summary" },
  outputCandidate: {
    service: { CREATE: "outputConversionService.createOutputCandidate", UPDATE: "outputConversionService.updateOutputCandidate" }, titleField: "title", briefField: "description",
  },
  // Confirming the suggestion is the user's confirmation the gap service asks for.
  outputGap: {
    service: { CREATE: "outputConversionService.createOutputGapForDeposition", UPDATE: "outputConversionService.updateOutputGap" }, titleField: "title", briefField: "description",
    createDefaults: { confirmedByUser: true },
  },
  researchOutput: { service: { CREATE: "outputService.create", UPDATE: "outputService.update" }, titleField: "outputName", briefField: "description" },
};

const TITLE_LIMIT = 800;
const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

/** Failures the output services raise once the record is stored. */
const storedButUnread = (error: unknown): boolean => /not readable from the current persistence source/.test(error instanceof Error ? error.message : "");
// A result item from an experiment is linked to it after it is stored; only its checks come first.
const RESULT_ITEM_REFUSALS = /^(ResultMetric cannot be used|ResultItem experiment source link target is invalid|title is required)/;
const afterWrite = (layer: OutputLayer) => (error: unknown): boolean =>
  storedButUnread(error) || (layer === "resultItem" && !RESULT_ITEM_REFUSALS.test(error instanceof Error ? error.message : ""));

function readback(layer: OutputLayer, record: Row & { id: string }, result: { id: string }, claim: { authorizationId: string; fingerprint: string }): Row {
  const rules = RULES[layer];
  return {
    id: record.id, projectId: record.projectId ?? null, resultId: result.id, authorizationId: claim.authorizationId, confirmedPayloadFingerprint: claim.fingerprint,
    title: record[rules.titleField] ?? "", brief: typeof record[rules.briefField] === "string" ? record[rules.briefField] : "",
    structuredSummary: structuredSummaryList(layer, record), updatedAt: record.updatedAt ?? "",
  };
}

export function outputExecutor(layer: OutputLayer, action: "CREATE" | "UPDATE", writes: OutputLayerWrites): StandardResultExecutor {
  const rules = RULES[layer];
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode(layer, action);
    const fields = proposalFields(result, payload, target);
    // The settlement accepts a non-blank title of at most 800 bytes: any other is refused before writing.
    if (rules.titleField in fields) {
      const title = fields[rules.titleField];
      if (typeof title !== "string" || trimWhiteSpace(title) === "") throw new NoEffectError(code, `${rules.titleField} is required.`);
      if (utf8Length(title) > TITLE_LIMIT) throw new NoEffectError(code, `The ${rules.titleField} is longer than ${TITLE_LIMIT} bytes.`);
    }
    let record: Row | undefined;
    if (action === "CREATE") {
      record = await runCreate(code, () => writes.create({ ...fields, ...rules.createDefaults, projectId: target.projectId }), afterWrite(layer));
    } else {
      const id = target.entityId!;
      record = await runUpdate(code, target, () => writes.read(id), () => writes.update(id, fields));
    }
    const written = writtenRecord(code, record);
    return receiptOf({ module: layer, entityType: layer, operation: action, service: rules.service[action] }, written.id, readback(layer, written, result, claim));
  };
}
