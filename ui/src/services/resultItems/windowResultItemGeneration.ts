// The window's result-item generation: the output conversion services and collections behind its ports.
import { collectionRepository } from "../../data/collections/repository";
import { createResultItem, discardOutputRecord } from "../outputConversionService";
import { countResultItemsUsingSource, createOutputSourceLink, removeOutputSourceLink } from "../outputSourceLinkService";
import { createResultItemGenerationService } from "./resultItemGeneration";

export const resultItemGenerationService = createResultItemGenerationService({
  countResultItemsUsingSource,
  createResultItem,
  createSourceLink: createOutputSourceLink,
  discardResultItem: (id) => discardOutputRecord("resultItem", id),
  discardSourceLink: removeOutputSourceLink,
  getResultItem: (id) => collectionRepository("resultItems").getById(id),
  getSourceLink: (id) => collectionRepository("outputSourceLinks").getById(id),
});
