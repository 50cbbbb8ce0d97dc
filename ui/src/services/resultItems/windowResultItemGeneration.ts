// The window's result-item generation: the output conversion services and collections behind its ports.
import { applyOutputWrites, newResultItem, relateToSourceExperiment } from "../outputConversionService";
import { countResultItemsUsingSource, newOutputSourceLink } from "../outputSourceLinkService";
import type { PrimaryLinkedItemPorts } from "./primaryLinkedItem";
import { createResultItemGenerationService } from "./resultItemGeneration";

/** A generated item with its source link, through the same checks and announcements as each made alone. */
export const primaryLinkedItemPorts: PrimaryLinkedItemPorts = {
  newResultItem,
  newSourceLink: newOutputSourceLink,
  applyWrites: applyOutputWrites,
  itemStored: (item) => relateToSourceExperiment(item),
};

export const resultItemGenerationService = createResultItemGenerationService({ ...primaryLinkedItemPorts, countResultItemsUsingSource });
