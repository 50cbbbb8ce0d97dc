// The window's result-item generation: the output conversion services and collections behind its ports.
import { applyRecordWrites } from "../../data/collections/recordWrites";
import { newResultItem, resultItemStored } from "../outputConversionService";
import { announceOutputSourceLinkCreated, countResultItemsUsingSource, newOutputSourceLink, type OutputSourceLink } from "../outputSourceLinkService";
import type { PrimaryLinkedItemPorts } from "./primaryLinkedItem";
import { createResultItemGenerationService } from "./resultItemGeneration";

/** A generated item with its source link, through the same checks and announcements as each made alone. */
export const primaryLinkedItemPorts: PrimaryLinkedItemPorts = {
  newResultItem,
  newSourceLink: newOutputSourceLink,
  applyWrites: applyRecordWrites,
  itemStored: async (item, link) => {
    announceOutputSourceLinkCreated(link as OutputSourceLink);
    await resultItemStored(item);
  },
};

export const resultItemGenerationService = createResultItemGenerationService({ ...primaryLinkedItemPorts, countResultItemsUsingSource });
